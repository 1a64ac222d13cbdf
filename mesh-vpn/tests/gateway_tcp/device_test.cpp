// The gateway device: its stack's settings, its start, cancellation, the Home path through a
// fake registry, and the kernel's TCP, UDP, DNS and mDNS through a TUN and the device to the
// test home network, and curl's 100 MB download from its HTTP server.

#include "userspace_gateway/device.hpp"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <fstream>

#include "home_lan/dns_wire.hpp"
#include "home_lan/gtest.hpp"
#include "home_lan/http_file.hpp"
#include "home_lan/tcp_echo.hpp"
#include "device_fixtures.hpp"
#include "platform/blake3.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::userspace_gateway::device_tests {

// The connection queue is the ceiling itself up to 512. The socket limit follows from the
// division: 300 / 16 is 18, so 318; 50000 / 16 is 3125, so 53125; for a ceiling of 1 the minimum
// of 16 applies and gives 17. The packet and UDP queues stay at 512 whatever the ceiling.
TEST(GatewayDevice, TheStacksTcpQueueAndSocketLimitFollowTheCeiling) {
  struct Case {
    std::size_t ceiling, queue, limit;
  };
  // The stack holds max(16, ceiling / 16) connections beyond the ceiling: those that wait for a place.
  for (const Case c : {Case{300, 300, 318}, Case{50'000, 512, 53'125}, Case{1, 1, 17}, Case{512, 512, 544}}) {
    const auto settings = gateway_stack_settings(1400, c.ceiling);
    EXPECT_EQ(settings.tcp_queue, c.queue) << c.ceiling;
    EXPECT_EQ(settings.tcp_socket_limit, c.limit) << c.ceiling;
    EXPECT_EQ(settings.packet_queue, 512u);
    EXPECT_EQ(settings.udp_queue, 512u);
    EXPECT_EQ(settings.mtu, 1400);
    // The limit must also reach the builder, not just the settings.
    EXPECT_EQ(gateway_stack_builder(settings).socket_limit(), c.limit);
  }
}

// Each row takes away one thing the device needs and expects the error that names it. In the last
// row UDP and TCP are both on, so the empty buffers are the sole cause.
TEST(GatewayDevice, StartNeedsABuiltStackWithItsRunnerUdpAndTcp) {
  struct Case {
    bool udp, tcp, empty_buffers;
    const char* error;
  };
  const Case cases[] = {
      {false, true, false, "userspace UDP forwarding is unavailable"},
      {true, false, false, "userspace TCP/IP stack runner is unavailable"},
      {true, true, true, "cannot create userspace IP stack: TCP buffer capacity must be nonzero and addressable"},
  };
  for (const auto& c : cases) {
    const std::string error = test_support::run_current_thread([&]() -> rt::Task<std::string> {
      DeviceRig rig;
      auto builder = gateway_stack_builder(gateway_stack_settings(1500, 128));
      builder.enable_udp(c.udp).enable_tcp(c.tcp);
      // Zero capacities make building the stack itself fail, which is why this error carries the
      // "cannot create" prefix.
      if (c.empty_buffers) builder.socket_buffer_capacities(0, 0);
      std::vector<IpAddr> servers(1, IpAddr::v4(192, 168, 77, 2));
      auto started = co_await rig.start(std::move(servers), mdns::system_host_lookup, std::move(builder));
      // "started" equals none of the expected texts, so a start that wrongly succeeds fails the
      // test as well.
      co_return started ? std::string("started") : started.error().text();
    });
    EXPECT_EQ(error, c.error);
  }
}

// Makes a whole IP packet as a client would send it into the device; if the writer refuses, the
// test is marked failed and the packet is empty.
Bytes udp_packet(const WireBytes& payload, const SocketAddr& from, const SocketAddr& to) {
  auto packet = netstack_brastack::udp::WriteHalf::build(payload, from, to);
  EXPECT_TRUE(packet.has_value());
  return packet ? *packet : Bytes{};
}

// Shows that cancellation wins over a waiting packet. The first query proves that the path works
// and the second leaves an answer unread. After the cancellation, both receiving and sending must
// report it.
TEST(GatewayDevice, ACancelledGatewayRefusesBothWaysEvenWithAPacketReady) {
  // Counts the lookups, so the test can tell when the second query has got that far. It is atomic
  // because the lookup may run on another thread than the one polling it.
  std::atomic<int> lookups{0};
  mdns::HostLookup lookup = [&lookups](const std::string&) -> std::expected<std::vector<IpAddr>, std::string> {
    lookups.fetch_add(1);
    return std::vector<IpAddr>{IpAddr::v4(192, 168, 77, 20)};
  };
  const SocketAddr device_port{admission::fixtures::client_ipv4(2), 40000};
  const SocketAddr resolver{IpAddr::v4(10, 77, 0, 1), 53};
  // A ".local" name is answered from the lookup above, so no home network is needed.
  const Bytes query = udp_packet(home_lan::wire_query(1, "printer.local", 1), device_port, resolver);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    DeviceRig rig;
    std::vector<IpAddr> servers(1, IpAddr::v4(192, 168, 77, 2));
    auto started = co_await rig.start(std::move(servers), lookup);
    CO_ASSERT_TRUE(started.has_value(), started.error().text());
    // The .local answer comes back out of the stack.
    auto sent = co_await rig.device->send(query);
    CO_ASSERT_TRUE(sent.has_value());
    auto answer = co_await rig.device->next_packet();
    CO_ASSERT_TRUE(answer.has_value());
    const auto datagram = netstack_brastack::udp::ReadHalf::decode(*answer);
    CO_ASSERT_TRUE(datagram.has_value());
    // The answer must appear to come from the virtual resolver the query was addressed to, or the
    // client would not accept it.
    EXPECT_EQ(datagram->source, resolver);
    // Again, and cancel once the answer is on its way.
    sent = co_await rig.device->send(query);
    CO_ASSERT_TRUE(sent.has_value());
    // Polls for up to 5 s (1000 times 5 ms) until the second lookup has been made.
    for (int i = 0; i < 1000 && lookups.load() < 2; ++i) co_await rt::sleep(5ms);
    // The lookup's result still has to pass through the stack; this gives the answer time to
    // become ready before the cancellation.
    co_await rt::sleep(50ms);
    rig.cancellation.cancel();
    auto after = co_await rig.device->next_packet();
    CO_ASSERT_TRUE(!after.has_value());
    EXPECT_EQ(after.error().text(), "userspace gateway cancelled");
    auto refused = co_await rig.device->send(query);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().text(), "userspace gateway cancelled");
  });
}

// Follows Home packets both ways through the recording registry. A packet is passed on if its
// source is the tunnel address of the authorization it comes with, in either family, and is
// refused otherwise.
TEST(GatewayDevice, HomePacketsGoOnlyToTheirLeasesForwarder) {
  test_support::run_current_thread([&]() -> rt::Task<void> {
    DeviceRig rig;
    std::vector<IpAddr> servers(1, IpAddr::v4(192, 168, 77, 2));
    auto started = co_await rig.start(std::move(servers));
    CO_ASSERT_TRUE(started.has_value());
    // A second identity, apart from the classic lease the rig has admitted.
    auto built = admission::fixtures::home_lease(admission::fixtures::identity(2), rig.admission->address_pool(), 1,
                                                 rig.admission->now_milliseconds());
    CO_ASSERT_TRUE(built.has_value());
    const auto& authorization = built->authorization;
    const IpAddr own = authorization.admission().tunnel_ip;
    const IpAddr own_v6 = authorization.admission().tunnel_ipv6;
    // The refused cases below borrow client 250's address; if this lease happened to own it, they
    // would test nothing.
    CO_ASSERT_TRUE(own != admission::fixtures::client_ipv4(250));
    const SocketAddr home_server{IpAddr::v4(192, 168, 77, 10), 80};
    const SocketAddr home_server_v6{IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x10}), 80};
    struct Case {
      Bytes packet;
      bool owned;
    };
    std::vector<Case> cases;
    cases.push_back({udp_packet(WireBytes(4, 1), {own, 1000}, home_server), true});
    cases.push_back({udp_packet(WireBytes(4, 1), {own_v6, 1000}, home_server_v6), true});
    cases.push_back({udp_packet(WireBytes(4, 1), {admission::fixtures::client_ipv4(250), 1000}, home_server), false});
    cases.push_back({udp_packet(WireBytes(4, 1), {admission::fixtures::client_ipv6(250), 1000}, home_server_v6), false});
    // Ten bytes of 0x45 begin like an IPv4 header but are shorter than its 20 bytes, so there is
    // no source address to compare.
    cases.push_back({Bytes(10, 0x45), false});
    for (auto& c : cases) {
      // The count is taken anew for each case, so the check below shows that an accepted packet
      // reaches the registry once and a refused one not at all.
      const std::size_t before = rig.home->sent.size();
      auto sent = co_await rig.device->send_home(authorization, c.packet);
      EXPECT_EQ(sent.has_value(), c.owned);
      if (!sent) {
        EXPECT_EQ(sent.error().text(), "Home packet source does not match its authorization");
      }
      EXPECT_EQ(rig.home->sent.size(), before + (c.owned ? 1u : 0u));
    }
    // The registry's refusal is the answer; nothing goes to the shared stack instead.
    rig.home->refusal = VpnError::state("Home forwarder is not current");
    // The same packet was accepted as the first case, so the refusal set above is the one thing
    // that has changed.
    auto refused = co_await rig.device->send_home(authorization, cases[0].packet);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().text(), "Home forwarder is not current");
    // A lease stack's packet comes out with its authorization.
    HomeForwarderPaths::Egress egress{Bytes(3, 7), authorization};
    auto queued = co_await rig.home->sender->send(std::move(egress));
    CO_ASSERT_TRUE(queued.has_value());
    auto received = co_await rig.device->receive_packet();
    CO_ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->packet, Bytes(3, 7));
    CO_ASSERT_TRUE(received->authorization.has_value());
    // The authorization must travel with the packet, since it tells the receiver whose lease the
    // packet belongs to.
    EXPECT_TRUE(received->authorization->same_authorization(authorization));
    // A validated Home packet into the shared gateway needs a live authorization.
    authorization.cancel();
    auto lapsed = co_await rig.device->send_validated_home(authorization, cases[0].packet);
    CO_ASSERT_TRUE(!lapsed.has_value());
    // The kind of error is checked as well as the failure: it asks for a new admission.
    EXPECT_EQ(lapsed.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  });
}

// Takes real kernel sockets in a separate namespace through a TUN, the pumps and the device to the
// home network, and back. TCP, DNS and multicast DNS run one after the other over the same device.
TEST(GatewayDevice, TheKernelReachesTheHomeNetworkThroughTheDevice) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  auto echo = home_lan::TcpEcho::start(*lan, {lan->lan_ipv4(), 0});
  ASSERT_TRUE(echo);
  ASSERT_TRUE(test_support::run_command("ip route replace 224.0.0.0/4 dev " + lan->host_interface()));
  auto namespace_ = DeviceNamespace::create();
  ASSERT_TRUE(namespace_);
  const int tun_fd = namespace_->open_device();
  if (tun_fd < 0) GTEST_SKIP() << "the machine gives no TUN device";
  const SocketAddr echo_address = echo->address();
  test_support::run_current_thread([&]() -> rt::Task<void> {
    DeviceRig rig;
    std::vector<IpAddr> servers(1, lan->lan_ipv4());
    auto started = co_await rig.start(std::move(servers));
    CO_ASSERT_TRUE(started.has_value(), started.error().text());
    auto adopted = rt::AsyncFd::adopt(tun_fd);
    CO_ASSERT_TRUE(adopted.has_value());
    rt::AsyncFd tun = std::move(*adopted);
    // Both pumps hold plain pointers to the TUN and the device, so these must outlive them; they
    // are declared earlier in this coroutine, and the pumps are aborted before it ends.
    auto inbound = rt::spawn(pump_into_device(&tun, rig.device.get()));
    auto outbound = rt::spawn(pump_out_of_device(rig.device.get(), &tun));
    // TCP, byte-exact.
    const auto bytes = tcp_egress_tests::pattern(4 << 20, 9);
    auto flow = [echo_address, bytes] {
      return tcp_egress_tests::kernel_exchange(tcp_egress_tests::kernel_connect(echo_address), bytes);
    };
    // The socket calls block, so they are handed over and awaited. On this single-thread runtime
    // the pumps can run just while the test waits; a blocking call made here would stop the very
    // packets it waits for.
    auto exchanged = co_await tcp_egress_tests::in_device(*namespace_, std::move(flow));
    EXPECT_TRUE(exchanged.received == bytes) << exchanged.received.size();
    // DNS over UDP to the virtual resolver, answered by dnsmasq.
    const WireBytes query = home_lan::wire_query(0x77, "nas.home.arpa", 1);
    auto ask = [query] { return kernel_udp_exchange({IpAddr::v4(10, 77, 0, 1), 53}, query); };
    auto dns = co_await tcp_egress_tests::in_device(*namespace_, std::move(ask));
    CO_ASSERT_TRUE(dns.has_value());
    home_lan::WireHeader header;
    CO_ASSERT_TRUE(home_lan::read_wire_header(*dns, header));
    EXPECT_EQ(header.id, 0x77);
    EXPECT_EQ(header.ancount, 1);
    // A multicast question, answered by avahi-daemon through the bridge (it may still be
    // announcing its names: ask again until it answers).
    const WireBytes question = home_lan::wire_query(0x99, "printer.local", 1);
    std::optional<Bytes> mdns_answer;
    // An attempt without a reply takes up to the 5 s receive bound, so ten attempts wait at most
    // about 50 s.
    for (int attempt = 0; attempt < 10 && !mdns_answer; ++attempt) {
      auto multicast = [question] { return kernel_udp_exchange({IpAddr::v4(224, 0, 0, 251), 5353}, question); };
      mdns_answer = co_await tcp_egress_tests::in_device(*namespace_, std::move(multicast));
    }
    CO_ASSERT_TRUE(mdns_answer.has_value());
    CO_ASSERT_TRUE(home_lan::read_wire_header(*mdns_answer, header));
    EXPECT_EQ(header.id, 0x99);
    EXPECT_GE(header.ancount, 1);
    // The pumps loop until their TUN or device fails, so they have to be stopped by hand.
    inbound.abort();
    outbound.abort();
  });
  (void)test_support::run_command("ip route del 224.0.0.0/4 dev " + lan->host_interface());
  // The rig is gone by now; the echo server must see each of its connections closed, so none is
  // left behind in the device.
  EXPECT_TRUE(echo->wait_all_closed(10s));
}

// The file's digest and size; nothing when it cannot be read.
std::optional<std::pair<platform::blake3::Hash, std::uint64_t>> file_digest(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  platform::blake3::Hasher hasher;
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t size = 0;
  // The read that meets the end of the file fails but may still deliver bytes, so the count is
  // hashed before the loop looks at the stream again. For a file of exactly 100 chunks, a 101st
  // read delivers 0 bytes and changes neither digest nor size.
  while (file) {
    file.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    hasher.update(platform::ByteView(chunk.data(), got));
    size += got;
  }
  return std::pair{hasher.finalize(), size};
}

// Sends a large download through the device and compares digests, so neither file has to be held
// in memory. The served file lies on the host side and curl runs in the device's namespace.
TEST(GatewayDevice, CurlFetchesAHundredMegabytesFromTheHomeServerByteExact) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan);
  test_support::TemporaryFolder folder;
  const auto served = folder / "served.bin";
  const auto fetched = folder / "fetched.bin";
  {
    // Bytes without a repeating pattern, from an extendable hash output.
    std::ofstream file(served, std::ios::binary);
    const auto source = platform::blake3::Hasher().update(std::string_view("home download"));
    std::vector<std::uint8_t> chunk(1 << 20);
    // Writes 100 chunks of 1 MiB, 104857600 bytes. Each chunk is taken from the hash output at its
    // own offset, so together they form one continuous stream, and a chunk that is lost or moved
    // changes the digest.
    for (std::uint64_t at = 0; at < 100 * chunk.size(); at += chunk.size()) {
      source.finalize_xof(platform::MutableByteView(chunk.data(), chunk.size()), at);
      file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    // Checked here so that a full disk is not mistaken for a faulty transfer later.
    ASSERT_TRUE(file.good());
  }
  auto server = home_lan::HttpFileServer::start(*lan, {lan->lan_ipv4(), 0}, served);
  ASSERT_TRUE(server);
  auto namespace_ = DeviceNamespace::create();
  ASSERT_TRUE(namespace_);
  const int tun_fd = namespace_->open_device();
  if (tun_fd < 0) GTEST_SKIP() << "the machine gives no TUN device";
  const std::string url = "http://" + platform::net::to_string(server->address()) + "/served.bin";
  test_support::run_current_thread([&]() -> rt::Task<void> {
    DeviceRig rig;
    std::vector<IpAddr> servers(1, lan->lan_ipv4());
    auto started = co_await rig.start(std::move(servers));
    CO_ASSERT_TRUE(started.has_value(), started.error().text());
    auto adopted = rt::AsyncFd::adopt(tun_fd);
    CO_ASSERT_TRUE(adopted.has_value());
    rt::AsyncFd tun = std::move(*adopted);
    auto inbound = rt::spawn(pump_into_device(&tun, rig.device.get()));
    auto outbound = rt::spawn(pump_out_of_device(rig.device.get(), &tun));
    // The bound only stops a stalled transfer from holding the suite.
    auto fetch = [url, fetched] {
      // "--fail" turns an HTTP error status into a failed command, so an error page is not taken
      // for the download. The output path needs no mapping, as the file is read back below under
      // the same name.
      return test_support::run_command("curl --silent --show-error --fail --max-time 500 --output " +
                                       fetched.string() + " " + url);
    };
    // Waiting here leaves the runtime free to carry curl's packets through both pumps.
    const bool completed = co_await tcp_egress_tests::in_device(*namespace_, std::move(fetch));
    EXPECT_TRUE(completed);
    inbound.abort();
    outbound.abort();
  });
  const auto expected = file_digest(served);
  const auto got = file_digest(fetched);
  ASSERT_TRUE(expected && got);
  // The sizes are compared before the digests, which tells a short file from a damaged one.
  EXPECT_EQ(got->second, expected->second);
  EXPECT_TRUE(got->first == expected->first);
  EXPECT_TRUE(server->wait_all_closed(10s));
  // One request must cost the server one connection: the device may not open a second one for the
  // same flow.
  EXPECT_EQ(server->accepted(), 1u);
}

}  // namespace mesh_vpn::userspace_gateway::device_tests
