// The test device against a Home host on a real mesh: the device's pool and the host's on one
// test relay over loopback QUIC, the host's inbound pump admitting the device's Home request.
// Once admitted, the device's TUN carries the tunnel addresses and the admitted routes; a UDP
// datagram the device's kernel sends to a home address reaches the host as a packet batch, and
// the host's reply batch comes out of the device's socket; the host acknowledges the device's
// renewal.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "../home/home_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_home/home_service_rig.hpp"
#include "mesh/pool.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/inbound/pool_adapters.hpp"
#include "service/inbound/pump.hpp"
#include "test_device/test_device.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::service::inbound {
namespace device_live {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: these wait for events on a loaded machine.
constexpr platform::Duration DEVICE_LIVE_LIMIT = 90s;

// The host's packet delivery: every packet of every batch it accepted, as it arrived.
class RecordingHandlers final : public InboundHandlers {
 public:
  rt::Task<void> pairing_task(std::string, std::vector<std::uint8_t>, mesh::AuthenticatedEndpoint) override {
    co_return;
  }
  rt::Task<void> deliver_batch(const mesh::ReceivedPayload& item, const protocol::PacketViews& packets,
                               admission::ClientLeaseHandle) override {
    std::lock_guard hold(lock_);
    for (platform::ByteView packet : packets) {
      delivered_.push_back({item.sender, std::vector<std::uint8_t>(packet.begin(), packet.end())});
    }
    co_return;
  }
  rt::Task<VpnResult<void>> presence_probe(std::string, control::home::HomePresenceProbe,
                                           mesh::AuthenticatedEndpoint) override {
    co_return VpnResult<void>();
  }
  rt::Task<VpnResult<void>> client_answer(std::string, control::home::HomeMessage,
                                          mesh::AuthenticatedEndpoint) override {
    co_return VpnResult<void>();
  }

  // The first packet from `sender` to `destination`, once one arrived.
  std::optional<std::vector<std::uint8_t>> packet_to(const std::string& sender,
                                                     platform::net::IpAddr destination) {
    std::lock_guard hold(lock_);
    for (const auto& [from, packet] : delivered_) {
      if (from == sender && destination_of(packet) == destination) return packet;
    }
    return std::nullopt;
  }

  static std::optional<platform::net::IpAddr> destination_of(const std::vector<std::uint8_t>& packet) {
    if (packet.size() >= 20 && packet[0] >> 4 == 4) {
      return platform::net::IpAddr::v4(packet[16], packet[17], packet[18], packet[19]);
    }
    if (packet.size() >= 40 && packet[0] >> 4 == 6) {
      std::array<std::uint8_t, 16> octets{};
      std::copy_n(packet.begin() + 24, 16, octets.begin());
      return platform::net::IpAddr::v6(octets);
    }
    return std::nullopt;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> delivered_;  // under lock_
};

// The reply to a UDP datagram: addresses and ports swapped, which leaves both checksums valid.
std::vector<std::uint8_t> reply_to(std::vector<std::uint8_t> packet) {
  const bool v4 = packet[0] >> 4 == 4;
  const std::size_t address = v4 ? 12 : 8;
  const std::size_t length = v4 ? 4 : 16;
  const std::size_t udp = v4 ? (packet[0] & 0x0f) * 4u : 40;
  std::swap_ranges(packet.begin() + address, packet.begin() + address + length,
                   packet.begin() + address + length);
  std::swap_ranges(packet.begin() + udp, packet.begin() + udp + 2, packet.begin() + udp + 2);
  return packet;
}

sockaddr_storage socket_address(platform::net::IpAddr address, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  const std::string text = platform::net::to_string(address);
  if (address.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

// What one socket of the device receives within the limit; empty when nothing came.
std::string receive_within(int fd, platform::Duration limit) {
  pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&readable, 1,
             static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) <= 0) {
    return {};
  }
  char buffer[2048];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// "correct horse battery" under Argon2id with tiny parameters.
constexpr std::string_view ACCESS_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

// How the host admits the device: its identity is on the host's list (a paired device), or
// it gives the home's access password.
struct AdmissionKind {
  const char* name;
  bool password;
};

TEST(DeviceLive, AnAdmittedDeviceCarriesItsKernelsDatagramsToTheHostAndTheHostsRepliesBack) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn=warn");
  for (const AdmissionKind kind :
       {AdmissionKind{"paired identity", false}, AdmissionKind{"access password", true}}) {
    auto runtime = rt::Runtime::multi_thread({});
    runtime.block_on([&]() -> rt::Task<void> {
      rt::CancellationToken service;
      auto relay = test_relay::TestRelay::start({});
      CO_ASSERT_TRUE(relay.has_value(), relay.error());
      const std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
      auto host_telemetry = telemetry::Telemetry::create(platform::system_clock());
      auto host_starting =
          mesh::MeshPool::start(mesh::testing::live_pool_start(seeds, host_telemetry, service));
      auto host_started = co_await std::move(host_starting);
      CO_ASSERT_TRUE(host_started.has_value(), to_string(host_started.error()));
      auto& [host, host_payloads] = *host_started;

      auto device_starting = test_device::TestDevice::start(
          {.seed_relays = seeds, .adjust_network = mesh::testing::for_test_relays});
      auto device_started = co_await std::move(device_starting);
      CO_ASSERT_TRUE(device_started.has_value(), device_started.error());
      test_device::TestDevice& device = **device_started;

      // The host admits the device (its identity or the access password), with a home network
      // on each side.
      auto access = kind.password ? admission::HomePasswordAccess::create(ACCESS_VERIFIER).value()
                                  : admission::HomePasswordAccess::disabled();
      auto admission = admission::GatewayAdmission::assemble(
          admission::fixtures::gateway_config(kind.password ? std::vector<std::string>{}
                                                            : std::vector<std::string>{device.identity()}),
          false, nullptr, access);
      {
        auto policy = co_await admission->home().host_policy.write();
        *policy = mesh_vpn::home::testing::host_policy();
        (*policy)->approved_networks.push_back(mesh_vpn::home::testing::cidr("fd77:1::/64"));
      }
      const auto answers = home_admission_mesh(host);
      auto handlers = std::make_shared<RecordingHandlers>();
      InboundPump pump;
      pump.role = ServiceRole::HomeHost;
      pump.admission = admission;
      pump.endpoints = host;
      pump.mesh = answers;
      pump.home_services = home::HomeAdmissionServices{
          .device =
              std::make_shared<home::testing::FakeHomeDevice>(std::make_shared<home::testing::Journal>()),
          .admission = admission,
          .mesh = answers,
          .network = std::make_shared<home::testing::PassingNetworkCheck>(),
          .host = nullptr,
      };
      pump.packet_device = true;
      pump.telemetry = host_telemetry;
      pump.handlers = handlers;
      rt::CancellationToken pump_cancel;
      auto pumping = rt::spawn(mesh_to_device(std::move(pump), std::move(host_payloads), pump_cancel));

      auto admitting =
          device.admit(host->identity(),
                       kind.password ? std::optional<std::string>("correct horse battery") : std::nullopt);
      auto admitted = co_await std::move(admitting);
      CO_ASSERT_TRUE(admitted.has_value(), std::string(kind.name) + ": " + admitted.error());
      const mesh_vpn::home::HomeAdmission granted = *device.admission();
      auto looking = admission->by_identity(device.identity());
      const auto lease = co_await std::move(looking);
      CO_ASSERT_TRUE(lease != nullptr && lease->is_home());

      // The TUN has the tunnel addresses and a route for each home network; commands resolve
      // through the host's resolver.
      const auto addresses = device.run(
          "ip -o addr show dev vt0; ip route show dev vt0; ip -6 route show dev vt0; cat /etc/resolv.conf");
      EXPECT_EQ(addresses.status, 0) << addresses.output;
      for (const std::string& expected :
           {platform::net::to_string(granted.tunnel_ip) + "/24",
            platform::net::to_string(granted.tunnel_ipv6) + "/64", std::string("192.168.1.0/24"),
            std::string("fd77:1::/64"),
            std::string("nameserver 10.77.0.1\nnameserver fd3a:51c8:92b4::1\n")}) {
        EXPECT_NE(addresses.output.find(expected), std::string::npos) << expected << " in\n"
                                                                      << addresses.output;
      }

      struct Case {
        platform::net::IpAddr home;
        platform::net::IpAddr tunnel;
        std::size_t header;
      };
      const Case cases[] = {
          {mesh_vpn::home::testing::ip("192.168.1.10"), granted.tunnel_ip, 20},
          {mesh_vpn::home::testing::ip("fd77:1::10"), granted.tunnel_ipv6, 40},
      };
      for (const Case& c : cases) {
        // The case's name goes into the messages: a scoped trace cannot follow the test across
        // the runtime's threads.
        const std::string message = "from the device to " + platform::net::to_string(c.home);
        const int fd = device.open_socket(c.home.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM);
        CO_ASSERT_TRUE(fd >= 0, std::strerror(errno));
        socklen_t length = 0;
        const sockaddr_storage to = socket_address(c.home, 7000, length);
        CO_ASSERT_TRUE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0,
                       std::strerror(errno));
        CO_ASSERT_TRUE(::send(fd, message.data(), message.size(), 0) == static_cast<ssize_t>(message.size()));

        // The kernel's datagram reaches the host whole, from the device's tunnel address.
        std::optional<std::vector<std::uint8_t>> arrived;
        const platform::Instant end = rt::now() + DEVICE_LIVE_LIMIT;
        while (!(arrived = handlers->packet_to(device.identity(), c.home)) && rt::now() < end) {
          co_await rt::sleep(50ms);
        }
        CO_ASSERT_TRUE(arrived.has_value(),
                       "no batch from the device reached the host: " + message + " (" + kind.name + ")");
        CO_ASSERT_EQ(arrived->size(), c.header + 8 + message.size());
        EXPECT_EQ(RecordingHandlers::destination_of(reply_to(*arrived)), c.tunnel) << message;
        EXPECT_EQ(std::string(arrived->end() - message.size(), arrived->end()), message);

        // The host's reply batch comes out of the device's socket.
        const std::vector<std::vector<std::uint8_t>> reply = {reply_to(*arrived)};
        const auto batch = protocol::encode(reply).value();
        for (;;) {
          auto sending = host->send_routed(device.identity(), batch);
          auto sent = co_await std::move(sending);
          if (sent) break;
          CO_ASSERT_TRUE(rt::now() < end, to_string(sent.error()));
          co_await rt::sleep(100ms);
        }
        auto receiving = rt::spawn_blocking([fd] { return receive_within(fd, DEVICE_LIVE_LIMIT); });
        auto received = co_await std::move(receiving);
        CO_ASSERT_TRUE(received.has_value());
        EXPECT_EQ(*received, message) << "the reply to: " << message << " (" << kind.name << ")";
        ::close(fd);
      }

      // The counters follow the writes into the TUN, which the socket may see first.
      const platform::Instant counted = rt::now() + DEVICE_LIVE_LIMIT;
      while (device.counters().packets_received < 2 && rt::now() < counted) co_await rt::sleep(20ms);
      const test_device::DeviceCounters counters = device.counters();
      EXPECT_GE(counters.packets_sent, 2u);
      EXPECT_GE(counters.tun_packets_read, 2u);
      EXPECT_EQ(counters.tun_packets_written, 2u);
      EXPECT_EQ(counters.packets_received, 2u);
      EXPECT_EQ(device.failure(), "");

      // The renewal keeps the admission: the host acknowledges the device's next Renew (a
      // password lease's Renew carries the password again).
      const platform::Instant renewed = rt::now() + DEVICE_LIVE_LIMIT;
      while (device.counters().renewals_acknowledged == 0 && rt::now() < renewed) co_await rt::sleep(50ms);
      EXPECT_GE(device.counters().renewals_acknowledged, 1u) << kind.name;
      EXPECT_EQ(device.failure(), "");

      auto device_stopping = device.stop();
      co_await std::move(device_stopping);
      // Stopped, the device has let go of its TUN, and the kernel removed it.
      EXPECT_NE(device.run("ip link show dev vt0").status, 0) << kind.name;
      pump_cancel.cancel();
      auto ended = co_await std::move(pumping);
      EXPECT_TRUE(ended.has_value() && *ended);
      auto host_stopping = host->shutdown();
      co_await std::move(host_stopping);
    }());
  }
  // The only warnings are the device refusing its kernel's own link-local IPv6 traffic
  // (router solicitations, multicast listener reports), which no home route covers.
  for (const std::string& line : log.lines()) {
    EXPECT_TRUE(line.find("local tunnel packet dropped") != std::string::npos &&
                line.find("ff02::") != std::string::npos)
        << line;
  }
}

}  // namespace device_live
}  // namespace mesh_vpn::service::inbound
