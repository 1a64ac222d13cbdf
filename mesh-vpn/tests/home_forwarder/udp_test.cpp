// A Home lease's UDP end to end: the device's datagrams enter its own lease stack through the
// registry, sessions carry them to the test home network (a scripted echo and dnsmasq in their
// own namespace), and every reply leaves through the registry's egress towards that device.
// DNS queries to the virtual resolver are answered exactly once, by the arrangement admitted.

#include "userspace_gateway/home_forwarder/udp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../gateway_egress/egress_fixtures.hpp"
#include "forwarder_fixtures.hpp"
#include "home_lan/gtest.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_forwarder::testing;
using platform::net::IpAddr;
using platform::net::SocketAddr;
using udp_egress_tests::home_echo;

// A home socket that records what reaches it and never answers. Its buffer holds a whole
// burst: on a loaded machine its reading thread can be off the processor while a burst
// arrives, and the kernel drops what the default buffer cannot hold.
std::unique_ptr<home_lan::ScriptedUdpResolver> silent_home_socket(const home_lan::HomeLan& lan) {
  const int fd = udp_egress_tests::home_socket(lan, {lan.lan_ipv4(), 0});
  constexpr int BUFFER_BYTES = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &BUFFER_BYTES, sizeof BUFFER_BYTES) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &BUFFER_BYTES, sizeof BUFFER_BYTES);
  }
  return std::make_unique<home_lan::ScriptedUdpResolver>(
      fd,
      [](const WireBytes&, std::size_t) { return std::vector<home_lan::ScriptedDatagram>{}; });
}

// Whether the log says a flow was refused with `error`'s text.
bool refusal_said(test_support::CapturedLog& log, std::string_view error) {
  const std::string line = "Home UDP flow refused error=service state error: " + std::string(error);
  const auto lines = log.lines();
  return std::ranges::any_of(lines, [&](const std::string& each) { return each.find(line) != std::string::npos; });
}

TEST(HomeForwarderUdp, ALeasesDatagramsReachTheHomeAndOnlyItsRepliesComeBack) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo_v4 = home_echo(*lan, lan->lan_ipv4());
  auto echo_v6 = home_echo(*lan, lan->lan_ipv6());
  ASSERT_TRUE(echo_v4 && echo_v6);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    const ForwarderLease other = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    auto prepared_other = co_await rig.registry->prepare(other);
    CO_ASSERT_TRUE(prepared.has_value() && prepared_other.has_value());
    for (const bool v6 : {false, true}) {
      SCOPED_TRACE(v6);
      const SocketAddr from = RegistryRig::device(lease, 40000, v6);
      const SocketAddr to = v6 ? echo_v6->address() : echo_v4->address();
      for (const char* text : {"first", "second"}) {
        const WireBytes payload = udp_egress_tests::bytes_of(text);
        auto sent = co_await rig.send_udp(lease, from, to, payload);
        CO_ASSERT_TRUE(sent.has_value());
        auto reply = co_await rig.receive_udp(lease);
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->payload, payload);
        EXPECT_EQ(reply->source, to);
        EXPECT_EQ(reply->destination, from);
      }
      // One flow, one host socket.
      const auto senders = (v6 ? echo_v6 : echo_v4)->senders();
      CO_ASSERT_EQ(senders.size(), 2u);
      EXPECT_EQ(senders[0], senders[1]);
    }
    EXPECT_EQ(lease.lease->lease().home && rig.budget.usage().udp_flows == 2, true);

    // Dropped without an answer: another device's source in this lease's stack, and the
    // gateway's own address off port 53.
    const WireBytes probe = udp_egress_tests::bytes_of("probe");
    const SocketAddr foreign = RegistryRig::device(other, 40000);
    const SocketAddr gateway_host{home::policy::VIRTUAL_DNS_IPV4, 123};
    auto foreign_sent = co_await rig.send_udp(lease, foreign, echo_v4->address(), probe);
    auto host_sent = co_await rig.send_udp(lease, RegistryRig::device(lease, 40001), gateway_host, probe);
    EXPECT_TRUE(foreign_sent.has_value() && host_sent.has_value());
    auto nothing = co_await rig.receive(SILENCE);
    EXPECT_FALSE(nothing.has_value());
    EXPECT_EQ(echo_v4->senders().size(), 2u);

    // A retired lease's sessions end with it; the other lease is untouched.
    auto retired = co_await rig.registry->retire(lease.lease);
    EXPECT_TRUE(retired.has_value());
    const SocketAddr other_from = RegistryRig::device(other, 41000);
    auto other_sent = co_await rig.send_udp(other, other_from, echo_v4->address(), probe);
    EXPECT_TRUE(other_sent.has_value());
    auto other_reply = co_await rig.receive_udp(other);
    CO_ASSERT_TRUE(other_reply.has_value());
    EXPECT_EQ(other_reply->destination, other_from);
    EXPECT_EQ(rig.budget.usage().udp_flows, 1u);
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), idle);
  });
}

// The device's one flow is a live two-way exchange (it spoke again after an answer), so it
// never gives way to the device's new flow.
TEST(HomeForwarderUdp, AnExhaustedFlowShareRefusesNewFlowsWhileExistingOnesGoOn) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_echo(*lan, lan->lan_ipv4());
  auto second_echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(echo && second_echo);
  test_support::CapturedLog log("mesh_vpn::userspace_gateway::home_forwarder::udp=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    // The smallest machine the budget takes: one UDP flow per device.
    rig.budget = home_budget::testing::service_budget(518'657'104);
    rig.registry = std::make_unique<HomeGatewayForwarders>(1500, rig.budget, rig.cancel);
    CO_ASSERT_EQ(rig.budget.udp_flows_per_lease(), 1u);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    const SocketAddr from = RegistryRig::device(lease, 40000);
    for (const SocketAddr& to : {echo->address(), echo->address(), second_echo->address(), echo->address()}) {
      const WireBytes payload = udp_egress_tests::bytes_of("ping");
      auto sent = co_await rig.send_udp(lease, from, to, payload);
      CO_ASSERT_TRUE(sent.has_value());
      const bool refused = to == second_echo->address();
      auto reply = co_await rig.receive_udp(lease, refused ? std::chrono::duration_cast<platform::Duration>(SILENCE) : ARRIVES);
      EXPECT_EQ(reply.has_value(), !refused);
    }
    const auto senders = echo->senders();
    CO_ASSERT_EQ(senders.size(), 3u);
    EXPECT_TRUE(senders[0] == senders[1] && senders[1] == senders[2]);
    EXPECT_EQ(second_echo->senders().size(), 0u);
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), home_budget::testing::idle_usage(rig.budget));
  });
  EXPECT_TRUE(refusal_said(log, "Home device UDP flow share is exhausted"));
}

// A device's datagrams come in bursts: the host's delivery workers hand whole batches of the
// device's packets into its lease stack at once. The dispatcher queues a burst faster than a
// session that took one datagram per wait sends it, and a session's queue holds 64. Here the
// test's thread delivers while one worker runs the lease (its stack, dispatcher and session):
// none of a burst of eight queues' worth may be lost or reordered on its way home.
TEST(HomeForwarderUdp, ABurstOfSeveralQueuesReachesTheHomeWholeAndInOrder) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto sink = silent_home_socket(*lan);
  constexpr std::size_t BURST = 8 * udp::SESSION_QUEUE;
  std::vector<WireBytes> burst;
  for (std::size_t index = 0; index < BURST; ++index) {
    burst.push_back(udp_egress_tests::bytes_of(std::to_string(index) + std::string(1'200, '.')));
  }
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
  runtime.block_on([&]() -> rt::Task<void> {
    RegistryRig rig;
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    const SocketAddr from = RegistryRig::device(lease, 42000);
    for (const WireBytes& payload : burst) {
      auto sent = co_await rig.send_udp(lease, from, sink->address(), payload);
      CO_ASSERT_TRUE(sent.has_value());
    }
    const auto deadline = std::chrono::steady_clock::now() + ARRIVES;
    while (sink->queries().size() < BURST && std::chrono::steady_clock::now() < deadline) {
      co_await rt::sleep(10ms);
    }
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
  }());
  EXPECT_EQ(sink->queries().size(), BURST);
  EXPECT_TRUE(sink->queries() == burst);
}

// Keeps an authorization live across the virtual minutes of a test, as renewals would.
rt::Task<void> keep_renewed(home_authorization::HomeAuthorizationHandle authorization) {
  for (;;) {
    co_await rt::sleep(30s);
    (void)authorization.refresh();
  }
}

TEST(HomeForwarderUdp, ASessionLivesOnTrafficAndEndsAfterAMinuteOfSilence) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  // A home socket that only records who sent to it.
  const int listener = udp_egress_tests::home_socket(*lan, {lan->lan_ipv4(), 0});
  ASSERT_GE(listener, 0);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
  const SocketAddr destination{lan->lan_ipv4(), ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)};
  // The source port of the next datagram that arrives, 0 when none comes within 2 s (real time).
  const auto sender_port = [listener]() -> std::uint16_t {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 2000) != 1) return 0;
    std::uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (::recvfrom(listener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0) return 0;
    return ntohs(from.sin_port);
  };
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    RegistryRig rig;
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    rt::AbortOnDropHandle<void> renewals(rt::spawn(keep_renewed(RegistryRig::authorization(lease))));
    const auto exchange = [&]() -> rt::Task<std::uint16_t> {
      const WireBytes payload = udp_egress_tests::bytes_of("tick");
      auto sent = co_await rig.send_udp(lease, RegistryRig::device(lease, 31000), destination, payload);
      EXPECT_TRUE(sent.has_value());
      co_await rt::sleep(1ms);  // lets the dispatcher and the session run
      co_return sender_port();
    };
    const std::uint16_t first = co_await exchange();
    CO_ASSERT_TRUE(first != 0);
    for (int k = 0; k < 3; ++k) {
      co_await rt::sleep(59s);
      EXPECT_EQ(co_await exchange(), first);
    }
    co_await rt::sleep(61s);
    const std::uint16_t next = co_await exchange();
    EXPECT_NE(next, 0);
    EXPECT_NE(next, first);
    EXPECT_EQ(rig.budget.usage().udp_flows, 1u);
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
  });
  ::close(listener);
}

TEST(HomeForwarderUdp, EachDnsQueryIsAnsweredOnceByTheAdmittedArrangement) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  // Never answers: a fallback walk that reaches it went too far.
  auto silent = silent_home_socket(*lan);
  const SocketAddr closed{lan->lan_ipv4(), 9};  // nothing listens: the host hears a refusal
  const home::HomeDnsObservedResult io_failure{std::nullopt, true, std::uint8_t{1}};
  const home::HomeDnsObservedResult answered{std::uint16_t{0}, false, std::nullopt};
  struct Case {
    const char* name;
    home::EffectiveHomeDns dns;
    std::vector<IpAddr> virtual_dns;
    bool v6;
    WireBytes query;
    std::optional<std::uint16_t> rcode;  // none: no answer at all
    std::optional<home::HomeDnsObservedResult> observed;
  };
  home_lan::DnsWriter two_questions(0x2222, FLAGS_QUERY);
  two_questions.question(home_lan::wire_name("nas.home.arpa"), 1).question(home_lan::wire_name("media.home.arpa"), 1);
  const std::vector<IpAddr> both = {home::policy::VIRTUAL_DNS_IPV4, home::policy::VIRTUAL_DNS_IPV6};
  const std::vector<Case> cases = {
      {"the home resolver answers", strict_dns(lan->resolver_ipv4()), both, false,
       home_lan::wire_query(0x1111, "nas.home.arpa", 1), 0, answered},
      {"over IPv6 too", strict_dns(lan->resolver_ipv6()), both, true, home_lan::wire_query(0x1112, "nas.home.arpa", 28),
       0, answered},
      {"two questions fail validation and cannot carry a server failure", strict_dns(lan->resolver_ipv4()), both,
       false, two_questions.bytes(), std::nullopt, std::nullopt},
      {"the fallback walk passes a failing resolver and stops at the first answer",
       fallback_dns({closed, lan->resolver_ipv4(), silent->address()}), both, false,
       home_lan::wire_query(0x1113, "media.home.arpa", 1), 0, answered},
      {"every fallback resolver failing gives a server failure and the last error's kind",
       fallback_dns({closed}), both, false, home_lan::wire_query(0x1114, "media.home.arpa", 1), 2, io_failure},
      {"a .local name without a reachable mDNS scope gives a server failure", strict_dns(lan->resolver_ipv4()), both,
       false, home_lan::wire_query(0x1115, "printer.local", 1), 2, std::nullopt},
      {"the current network's DNS is never admitted", current_network_dns(), {}, false,
       home_lan::wire_query(0x1116, "nas.home.arpa", 1), std::nullopt, std::nullopt},
      {"the resolver of a family the session was not admitted for", strict_dns(lan->resolver_ipv4()),
       {home::policy::VIRTUAL_DNS_IPV6}, false, home_lan::wire_query(0x1117, "nas.home.arpa", 1), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_current_thread([&]() -> rt::Task<void> {
      RegistryRig rig;
      const auto idle = home_budget::testing::idle_usage(rig.budget);
      ForwarderLease lease = rig.lease(c.dns, c.virtual_dns);
      if (std::holds_alternative<home::CurrentNetworkDns>(c.dns.kind)) lease.host_policy.reset();
      auto prepared = co_await rig.registry->prepare(lease);
      CO_ASSERT_TRUE(prepared.has_value());
      const SocketAddr from = RegistryRig::device(lease, 5353, c.v6);
      auto sent = co_await rig.send_udp(lease, from, c.v6 ? VIRTUAL_RESOLVER_V6 : VIRTUAL_RESOLVER_V4, c.query);
      CO_ASSERT_TRUE(sent.has_value());
      auto reply = co_await rig.receive_udp(lease, c.rcode ? ARRIVES : std::chrono::duration_cast<platform::Duration>(SILENCE));
      if (!c.rcode) {
        EXPECT_FALSE(reply.has_value());
      } else {
        CO_ASSERT_TRUE(reply.has_value());
        home_lan::WireHeader header;
        CO_ASSERT_TRUE(home_lan::read_wire_header(reply->payload, header));
        home_lan::WireHeader asked;
        CO_ASSERT_TRUE(home_lan::read_wire_header(c.query, asked));
        EXPECT_EQ(header.id, asked.id);
        EXPECT_EQ(header.flags & 0x000f, *c.rcode);
        EXPECT_EQ(reply->source, c.v6 ? VIRTUAL_RESOLVER_V6 : VIRTUAL_RESOLVER_V4);
        EXPECT_EQ(reply->destination, from);
        // Exactly once.
        auto second = co_await rig.receive(SILENCE);
        EXPECT_FALSE(second.has_value());
      }
      auto snapshot = RegistryRig::authorization(lease).dns_observation_snapshot();
      CO_ASSERT_TRUE(snapshot.has_value());
      if (c.observed) {
        CO_ASSERT_TRUE(snapshot->has_value());
        EXPECT_EQ((*snapshot)->result, *c.observed);
      } else {
        EXPECT_FALSE(snapshot->has_value());
      }
      auto shut = co_await rig.registry->shutdown();
      EXPECT_TRUE(shut.has_value());
      EXPECT_EQ(rig.budget.usage(), idle);
    });
  }
  EXPECT_EQ(silent->queries().size(), 0u);
}

// A device that opens a new session for each exchange, 50 a second, many times its share of
// the budget's UDP flows, is answered every time: each new session takes the place of its own
// session of one exchange, oldest first, while its long-lived two-way session beside them loses
// no datagram and keeps its one host socket.
TEST(HomeForwarderUdp, OneExchangeSessionsBeyondTheShareAreAllAnsweredBesideALiveSessionThatLosesNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_echo(*lan, lan->lan_ipv4());
  ASSERT_TRUE(echo);
  // A machine whose budget gives a device 24 UDP flows.
  constexpr std::uint64_t MEMORY = 3'517'584'464;
  constexpr std::size_t SHARE = 24;
  constexpr std::size_t SESSIONS = 12 * SHARE;
  udp_egress_tests::BurstOutcome outcome;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    rig.budget = home_budget::testing::service_budget(MEMORY);
    rig.registry = std::make_unique<HomeGatewayForwarders>(1500, rig.budget, rig.cancel);
    CO_ASSERT_EQ(rig.budget.udp_flows_per_lease(), SHARE);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    auto send = [&rig, &lease](SocketAddr from, SocketAddr to, WireBytes payload) -> rt::Task<void> {
      auto sent = co_await rig.send_udp(lease, from, to, std::move(payload));
      EXPECT_TRUE(sent.has_value());
    };
    auto receive = [&rig, &lease] { return rig.receive_udp(lease); };
    auto device_port = [&lease](std::uint16_t port) { return RegistryRig::device(lease, port); };
    outcome = co_await udp_egress_tests::burst_beside_a_live_session(send, receive, device_port, echo->address(),
                                                                      SESSIONS, SHARE);
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), home_budget::testing::idle_usage(rig.budget));
  });
  EXPECT_EQ(outcome.opened, SESSIONS);
  EXPECT_EQ(outcome.answered.size(), SESSIONS);
  EXPECT_EQ(outcome.live_answered, outcome.live_sent);
  EXPECT_EQ(udp_egress_tests::live_host_ports(*echo).size(), 1u);
}

// The device's sessions fill its share of the budget's UDP flows, each of one request and its
// answer, and other devices' sessions the rest of the budget. The device's new session would
// take the place of its session idle longest, but the budget refuses it: it is refused, said
// with the budget's text, and the session whose place it would have taken lives on, on its own
// host socket: nothing is given up for a session that is not served.
TEST(HomeForwarderUdp, ASessionTheBudgetRefusesEndsNoSessionOfItsDevice) {
  TEST_NEEDS_PRIVATE_NETWORK();
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.local_names = {}});
  auto echo = home_echo(*lan, lan->lan_ipv4());
  auto sink = udp_egress_tests::silent_destination(*lan);
  ASSERT_TRUE(echo && sink);
  // A machine whose budget gives each device 7 of 28 UDP flows, and room for 4 Home leases.
  constexpr std::uint64_t MEMORY = 1'288'490'188;
  constexpr std::uint16_t FIRST_PORT = 20'000;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway::home_forwarder::udp=warn");
  test_support::run_current_thread([&]() -> rt::Task<void> {
    RegistryRig rig;
    rig.budget = home_budget::testing::service_budget(MEMORY);
    rig.registry = std::make_unique<HomeGatewayForwarders>(1500, rig.budget, rig.cancel);
    const std::uint64_t share = rig.budget.udp_flows_per_lease();
    const std::uint64_t limit = rig.budget.udp_flow_limit();
    CO_ASSERT_TRUE(share == 7 && limit == 28);
    const ForwarderLease lease = rig.lease(strict_dns(lan->resolver_ipv4()));
    auto prepared = co_await rig.registry->prepare(lease);
    CO_ASSERT_TRUE(prepared.has_value());
    // The device's share, the first session idle longest.
    for (std::uint16_t k = 0; k < share; ++k) {
      auto sent = co_await rig.send_udp(lease, RegistryRig::device(lease, FIRST_PORT + k), echo->address(),
                                        udp_egress_tests::bytes_of("first"));
      CO_ASSERT_TRUE(sent.has_value());
      auto reply = co_await rig.receive_udp(lease);
      CO_ASSERT_TRUE(reply.has_value());
    }
    const SocketAddr first_host_socket = echo->senders().front();
    // The other devices' sessions take the rest of the budget.
    std::vector<ForwarderLease> others;
    for (std::uint64_t held = share; held < limit;) {
      others.push_back(rig.lease(strict_dns(lan->resolver_ipv4())));
      auto other_prepared = co_await rig.registry->prepare(others.back());
      CO_ASSERT_TRUE(other_prepared.has_value());
      for (std::uint16_t k = 0; k < share && held < limit; ++k, ++held) {
        auto sent = co_await rig.send_udp(others.back(), RegistryRig::device(others.back(), FIRST_PORT + k),
                                          sink->address, udp_egress_tests::bytes_of("hold"));
        CO_ASSERT_TRUE(sent.has_value());
      }
    }
    for (int pass = 0; pass < 2000 && rig.budget.usage().udp_flows < limit; ++pass) co_await rt::sleep(10ms);
    CO_ASSERT_EQ(rig.budget.usage().udp_flows, limit);
    // The device's new session is refused.
    const SocketAddr newcomer = RegistryRig::device(lease, static_cast<std::uint16_t>(FIRST_PORT + share));
    auto sent = co_await rig.send_udp(lease, newcomer, echo->address(), udp_egress_tests::bytes_of("new"));
    CO_ASSERT_TRUE(sent.has_value());
    auto refused = co_await rig.receive_udp(lease, std::chrono::duration_cast<platform::Duration>(SILENCE));
    EXPECT_FALSE(refused.has_value()) << "the new session was served";
    EXPECT_EQ(rig.budget.usage().udp_flows, limit) << "a session ended";
    // The first session answers again, from its own host socket.
    auto again = co_await rig.send_udp(lease, RegistryRig::device(lease, FIRST_PORT), echo->address(),
                                       udp_egress_tests::bytes_of("again"));
    CO_ASSERT_TRUE(again.has_value());
    auto reply = co_await rig.receive_udp(lease);
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(echo->senders().back(), first_host_socket) << "the first session ended; a new one answered";
    auto shut = co_await rig.registry->shutdown();
    EXPECT_TRUE(shut.has_value());
    EXPECT_EQ(rig.budget.usage(), home_budget::testing::idle_usage(rig.budget));
  });
  EXPECT_TRUE(refusal_said(log, "Home forwarding capacity is busy"));
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
