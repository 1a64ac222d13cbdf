// The main road end to end: the host service as the controller runs it (preflight, mesh pool,
// user-space gateway, attached service) with the test home network behind its home link, the
// test relay between it and the test device, and the device's kernel and ordinary programs
// (curl, dig, a UDP socket) in the device's own namespace. The device is paired (confirmed in
// the host's registry) and admitted; then a large download arrives byte-exact, a home name resolves
// through Home DNS and a ".local" name through Home mDNS, UDP echoes; a batch forged by another
// identity is dropped and counted; the road comes back after the relay restarts; and once the
// owner removes the device its traffic is dropped at the host.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../home_mdns/mdns_home.hpp"
#include "../home_runtime/runtime_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_run/run_fixtures.hpp"
#include "controller/service_seam.hpp"
#include "home_lan/gtest.hpp"
#include "home_runtime/preflight/network.hpp"
#include "maker_service/maker_service.hpp"
#include "maker_service/test_ca.hpp"
#include "mesh_vpn/protocol.hpp"
#include "netstack_brastack/udp.hpp"
#include "platform/clock.hpp"
#include "platform/https/client.hpp"
#include "platform/uuid.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "service/attached/run.hpp"
#include "test_device/test_device.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::service {
namespace main_road_test {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: each check waits for its event on a loaded machine.
constexpr platform::Duration ROAD_LIMIT = 90s;
constexpr std::chrono::milliseconds DOWNLOAD_LIMIT = 15min;
constexpr std::size_t DOWNLOAD_BYTES = 100ULL << 20;
constexpr std::uint16_t HTTP_PORT = 8080;
constexpr std::uint16_t ECHO_PORT = 7007;

// The host's preflight on the real home link, except that the resolver probe is taken as
// answered: the home's dnsmasq answers only its own zone, not the probe's name.
class HomeLinkNetwork final : public home_runtime::preflight::network::PreflightNetwork {
 public:
  explicit HomeLinkNetwork(home_setup::SharedHomeInventory& inventory)
      : machine_(home_runtime::preflight::network::system_network(inventory)) {}
  rt::Task<std::expected<home_setup::HomeNetworkSnapshot, home_setup::HomeSetupError>> inspect() override {
    return machine_->inspect();
  }
  rt::Task<std::expected<home_setup::SharedCandidates, home_setup::HomeSetupError>> candidates() override {
    return machine_->candidates();
  }
  std::expected<std::unique_ptr<home_runtime::preflight::network::InterfaceChanges>, home_setup::HomeSetupError>
  subscribe_changes() override {
    return machine_->subscribe_changes();
  }
  rt::Task<std::expected<home_setup::HomeResolverProbe, home_setup::HomeSetupError>> probe(
      home::HostHomePolicy policy, platform::Duration) override {
    co_return home_setup::HomeResolverProbe{policy.strict_resolver, home_setup::HomeResolverOutcome::Answered,
                                            home_setup::HomeResolverOutcome::Answered};
  }

 private:
  std::unique_ptr<home_runtime::preflight::network::PreflightNetwork> machine_;
};

// A server thread inside the home: a socket made there, served until the object goes.
class HomeServer {
 public:
  HomeServer(const home_lan::HomeLan& lan, int type, platform::net::IpAddr address, std::uint16_t port) {
    fd_ = lan.open_home_socket(AF_INET, type);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, platform::net::to_string(address).c_str(), &at.sin_addr);
    ready_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_, 8) == 0) && ::pipe(stop_) == 0;
  }
  virtual ~HomeServer() {
    if (thread_.joinable()) {
      ::close(stop_[1]);
      thread_.join();
      ::close(stop_[0]);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }

 protected:
  void serve() {
    thread_ = std::thread([this] {
      for (;;) {
        std::array<pollfd, 2> wait{pollfd{fd_, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
        if (::poll(wait.data(), wait.size(), -1) < 0 || wait[1].revents != 0) return;
        if (wait[0].revents != 0) handle(fd_);
      }
    });
  }
  virtual void handle(int fd) = 0;

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
  std::thread thread_;
};

// Every datagram goes back to its sender; what arrived is kept.
class UdpEcho final : public HomeServer {
 public:
  UdpEcho(const home_lan::HomeLan& lan, platform::net::IpAddr address) : HomeServer(lan, SOCK_DGRAM, address, ECHO_PORT) {
    serve();
  }
  ~UdpEcho() override = default;
  bool heard(const std::string& message) {
    std::lock_guard hold(lock_);
    return std::find(heard_.begin(), heard_.end(), message) != heard_.end();
  }

 private:
  void handle(int fd) override {
    char buffer[2048];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return;
    {
      std::lock_guard hold(lock_);
      heard_.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    ::sendto(fd, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&from), length);
  }

  std::mutex lock_;
  std::vector<std::string> heard_;
};

// One file for every GET, one connection at a time.
class FileServer final : public HomeServer {
 public:
  FileServer(const home_lan::HomeLan& lan, platform::net::IpAddr address, std::filesystem::path file)
      : HomeServer(lan, SOCK_STREAM, address, HTTP_PORT), file_(std::move(file)) {
    serve();
  }
  ~FileServer() override = default;

 private:
  void handle(int listening) override {
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::uintmax_t size = std::filesystem::file_size(file_);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                             "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    const int source = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) && source >= 0) {
      off_t offset = 0;
      while (static_cast<std::uintmax_t>(offset) < size) {
        if (::sendfile(fd, source, &offset, size - static_cast<std::uintmax_t>(offset)) <= 0) break;
      }
    }
    if (source >= 0) ::close(source);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  std::filesystem::path file_;
};

// A file of pseudo-random bytes.
bool write_payload(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t written = 0; written < bytes;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const std::size_t take = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
    written += take;
  }
  return static_cast<bool>(out);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Sends `message` from the device to the home's echo server once a second until it comes
// back or the limit passes.
bool echoes(const test_device::TestDevice& device, platform::net::IpAddr server, const std::string& message,
            platform::Duration limit) {
  const int fd = device.open_socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ECHO_PORT);
  ::inet_pton(AF_INET, platform::net::to_string(server).c_str(), &to.sin_addr);
  bool back = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    while (!back && std::chrono::steady_clock::now() < end) {
      ::send(fd, message.data(), message.size(), 0);
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 1000) <= 0) continue;
      char buffer[2048];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      back = got > 0 && std::string(buffer, static_cast<std::size_t>(got)) == message;
    }
  }
  ::close(fd);
  return back;
}

// Waits until `condition` holds or the limit passes; whether it held.
template <typename Condition>
rt::Task<bool> eventually(Condition condition, platform::Duration limit = ROAD_LIMIT) {
  const platform::Instant end = rt::now() + limit;
  while (!condition()) {
    if (rt::now() >= end) co_return false;
    auto pausing = rt::sleep(50ms);
    co_await std::move(pausing);
  }
  co_return true;
}

std::uint64_t dropped_at(const std::shared_ptr<telemetry::Telemetry>& status) { return status->snapshot().dropped; }

// The batches the host refused because their sender holds no lease.
std::size_t refused_batches(test_support::CapturedLog& log) {
  std::size_t count = 0;
  for (const std::string& line : log.lines()) {
    count += line.find("remote tunnel policy drop") != std::string::npos &&
             line.find("client has not connected") != std::string::npos;
  }
  return count;
}

TEST(MainRoad, ADeviceReachesTheHomeThroughTheRelayMeshUntilItIsRemoved) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn=warn");
  HOME_LAN_START(lan, home_lan::HomeLanOptions{.log_queries = false});
  userspace_gateway::home_mdns::testing::MdnsHome home;
  home.prepare(*lan);
  if (HasFatalFailure()) return;
  const platform::net::IpAddr nas = lan->options().zone_names.front().ipv4;
  const platform::net::IpAddr printer = lan->options().local_names.front().ipv4;

  test_support::TemporaryFolder folder("main-road-");
  const auto payload = folder.path() / "payload.bin";
  ASSERT_TRUE(write_payload(payload, DOWNLOAD_BYTES));
  const std::string digest = command_output("sha256sum " + payload.string()).substr(0, 64);
  ASSERT_EQ(digest.size(), 64u);
  FileServer files(*lan, nas, payload);
  UdpEcho echo(*lan, nas);
  ASSERT_TRUE(files.ready() && echo.ready());

  // A host linked to its account at the maker's service, as Home admission requires.
  home_runtime::testing::RuntimeRig rig(platform::system_clock());
  maker_service::TestCa ca;
  maker_service::MakerService maker(ca);
  ca.write_root(folder.path() / "ca.pem");
  maker.register_host(platform::uuid::to_string(home_runtime::testing::HOST_ID), rig.host);
  platform::https::ClientOptions client_options;
  client_options.extra_trust_anchor = folder.path() / "ca.pem";
  auto client = platform::https::Client::create(std::move(client_options));
  ASSERT_TRUE(client.has_value());
  rig.runtime = home_runtime::HomeHostRuntime::load(
                    rig.state, rig.host, rig.status,
                    {std::make_shared<const platform::https::Client>(std::move(*client)),
                     std::make_shared<const std::string>(maker.base_address())})
                    .value();
  config::AppConfig config = rig.config(home_runtime::testing::HOST_ID);
  rig.bind_account(home_runtime::testing::HOST_ID);
  // The device is paired: confirmed in the host's registry.
  const auto device_key = std::make_shared<const relay_lib::crypto::SigningKey>(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  const std::string device_identity =
      relay_lib::crypto::AsymCrypt::verifying_key_to_string(device_key->verifying_key());
  device_registry::DeviceRegistration registration;
  registration.client_identity = device_identity;
  registration.display_name = "Test phone";
  registration.pairing_id = platform::uuid::random_v4();
  registration.confirmation_request_id = platform::uuid::random_v4();
  ASSERT_TRUE(rig.runtime->registry()->insert_pending(registration));
  ASSERT_TRUE(rig.runtime->registry()->confirm(device_identity, registration.pairing_id,
                                               registration.confirmation_request_id));
  config.home_host = home.policy();
  config.dns_servers = {lan->lan_ipv4()};
  const auto& status = rig.status;

  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    test_relay::RelayConfig relay_config(relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    auto relay = test_relay::TestRelay::start({.config = relay_config});
    CO_ASSERT_TRUE(relay.has_value(), relay.error());
    const std::vector<std::string> seeds = {veltra_proto::to_string((*relay)->address())};
    const std::uint16_t relay_port = (*relay)->address().port;


    // The host service as the controller runs it.
    run::ServiceStartSeams seams;
    seams.seed_relays = [seeds]() -> VpnResult<std::vector<std::string>> { return seeds; };
    seams.network = std::make_shared<HomeLinkNetwork>(home.inventory());
    seams.host.gateway = run::run_testing::fixed_host();
    seams.host.gateway.inventory = &home.inventory();
    seams.host.adjust_network_for_tests = mesh::testing::for_test_relays;
    home_setup::SharedHomeInventory* inventory = &home.inventory();
    auto service = controller::gateway_service(
        [inventory](PreparedService prepared, rt::CancellationToken token,
                    std::shared_ptr<telemetry::Telemetry> telemetry,
                    std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
          return attached::run_attached_service(std::move(prepared), std::move(token), std::move(telemetry),
                                                std::move(device), inventory);
        },
        std::move(seams));
    rt::CancellationToken stop;
    auto serving = rt::spawn(service(controller::ServiceRun{config, stop, status, rig.runtime}));
    auto running = eventually([&] { return status->snapshot().state == telemetry::StatusCode::Running; });
    const bool up = co_await std::move(running);
    CO_ASSERT_TRUE(up, status->snapshot().message);

    auto device_starting = test_device::TestDevice::start(
        {.seed_relays = seeds, .identity_key = device_key, .adjust_network = mesh::testing::for_test_relays});
    auto device_started = co_await std::move(device_starting);
    CO_ASSERT_TRUE(device_started.has_value(), device_started.error());
    test_device::TestDevice& device = **device_started;
    auto admitting = device.admit(rig.host);
    auto admitted = co_await std::move(admitting);
    CO_ASSERT_TRUE(admitted.has_value(), admitted.error());

    // A 100 MB download, byte-exact.
    auto fetching = rt::spawn_blocking([&] {
      return device.run("curl -sS --fail http://" + platform::net::to_string(nas) + ":" +
                            std::to_string(HTTP_PORT) + "/payload.bin | sha256sum",
                        DOWNLOAD_LIMIT);
    });
    auto fetched = co_await std::move(fetching);
    CO_ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->status, 0) << fetched->output;
    EXPECT_EQ(fetched->output.substr(0, 64), digest) << fetched->output;

    // Names: the home zone through Home DNS, ".local" through Home mDNS.
    const std::vector<std::pair<std::string, platform::net::IpAddr>> names = {{"nas.home.arpa", nas},
                                                                              {"printer.local", printer}};
    for (const auto& [name, address] : names) {
      auto asking = rt::spawn_blocking(
          [&device, name] { return device.run("dig +short +time=5 +tries=6 @10.77.0.1 " + name + " A"); });
      auto asked = co_await std::move(asking);
      CO_ASSERT_TRUE(asked.has_value());
      EXPECT_EQ(asked->output, platform::net::to_string(address) + "\n") << name;
    }

    // UDP echo.
    auto echoing = rt::spawn_blocking([&] { return echoes(device, nas, "over the road", ROAD_LIMIT); });
    auto echoed = co_await std::move(echoing);
    EXPECT_TRUE(echoed.has_value() && *echoed) << "UDP echo";

    // A batch from an identity the host never admitted, claiming the device's address.
    {
      rt::CancellationToken forger_token;
      auto forger_telemetry = telemetry::Telemetry::create(platform::system_clock());
      auto forger_starting = mesh::MeshPool::start(mesh::testing::live_pool_start(seeds, forger_telemetry, forger_token));
      auto forger_started = co_await std::move(forger_starting);
      CO_ASSERT_TRUE(forger_started.has_value(), to_string(forger_started.error()));
      auto& [forger, forger_payloads] = *forger_started;
      const std::string forged = "forged";
      auto packet = netstack_brastack::udp::WriteHalf::build(
          std::vector<std::uint8_t>(forged.begin(), forged.end()), {device.admission()->tunnel_ip, 40000},
          {nas, ECHO_PORT});
      CO_ASSERT_TRUE(packet.has_value());
      const std::vector<std::vector<std::uint8_t>> packets = {*packet};
      auto batch = protocol::encode(packets);
      CO_ASSERT_TRUE(batch.has_value());
      CO_ASSERT_TRUE(protocol::decode(platform::ByteView(batch->data(), batch->size())).has_value());
      const std::uint64_t before = dropped_at(status);
      const std::size_t refused_before = refused_batches(log);
      // The first sends fail closed while the forger's circuit is still being built.
      const platform::Instant end = rt::now() + ROAD_LIMIT;
      for (;;) {
        auto sending = forger->send_routed(rig.host, *batch);
        auto sent = co_await std::move(sending);
        if (sent) break;
        CO_ASSERT_TRUE(rt::now() < end, to_string(sent.error()));
        auto pausing = rt::sleep(100ms);
        co_await std::move(pausing);
      }
      auto counted = eventually(
          [&] { return dropped_at(status) > before && refused_batches(log) > refused_before; });
      const bool forged_counted = co_await std::move(counted);
      EXPECT_TRUE(forged_counted) << "the forged batch is counted as dropped";
      EXPECT_FALSE(echo.heard(forged));
      auto forger_stopping = forger->shutdown();
      co_await std::move(forger_stopping);
    }

    // The relay restarts where it stood; the road comes back.
    relay->reset();
    // The old relay's socket closes as its tasks end.
    auto restarting = eventually([&] {
      relay = test_relay::TestRelay::start({.config = relay_config, .port = relay_port});
      return relay.has_value();
    });
    const bool restarted = co_await std::move(restarting);
    CO_ASSERT_TRUE(restarted, relay.error());
    auto returning = rt::spawn_blocking([&] { return echoes(device, nas, "after the restart", ROAD_LIMIT); });
    auto returned = co_await std::move(returning);
    EXPECT_TRUE(returned.has_value() && *returned) << "UDP echo after the relay restarted";

    // The owner removes the device: its lease goes, and its packets are dropped at the host.
    auto removing = rig.runtime->remove_device(device_identity);
    auto removed = co_await std::move(removing);
    CO_ASSERT_TRUE(removed.has_value());
    const std::uint64_t before_removal = dropped_at(status);
    const std::size_t refused_before_removal = refused_batches(log);
    auto after = rt::spawn_blocking([&] { return echoes(device, nas, "after the removal", 10s); });
    auto after_removal = co_await std::move(after);
    EXPECT_TRUE(after_removal.has_value() && !*after_removal) << "no echo once removed";
    auto stopped = eventually([&] {
      return dropped_at(status) > before_removal && refused_batches(log) > refused_before_removal;
    });
    const bool removed_counted = co_await std::move(stopped);
    EXPECT_TRUE(removed_counted) << "the removed device's packets are dropped";
    EXPECT_FALSE(echo.heard("after the removal"));

    auto device_stopping = device.stop();
    co_await std::move(device_stopping);
    stop.cancel();
    auto ending = rt::timeout(ROAD_LIMIT, std::move(serving));
    auto ended = co_await std::move(ending);
    CO_ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_TRUE(**ended) << to_string((*ended)->error());
  }());
}

}  // namespace main_road_test
}  // namespace mesh_vpn::service
