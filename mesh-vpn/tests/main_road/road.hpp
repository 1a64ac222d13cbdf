#pragma once
// The main road's parts that the tests and the benchmark share: the host's view of the test
// home network's link, servers inside the home, the relay's own namespace, and the host as
// the controller runs it with one paired device (or none). No GoogleTest here: the benchmark
// includes it too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../home_runtime/runtime_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "../service_run/run_fixtures.hpp"
#include "controller/service_seam.hpp"
#include "home_lan/home_lan.hpp"
#include "home_lan/http_file.hpp"
#include "home_runtime/preflight/network.hpp"
#include "home_setup/inventory_lock.hpp"
#include "maker_service/maker_service.hpp"
#include "maker_service/test_ca.hpp"
#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "platform/clock.hpp"
#include "platform/https/client.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "platform/uuid.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "service/attached/run.hpp"
#include "test_device/test_device.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/net_namespace.hpp"

namespace mesh_vpn::service::main_road {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Generous: each wait is for an event on a loaded machine.
constexpr platform::Duration ROAD_LIMIT = 90s;
constexpr std::uint16_t ECHO_PORT = 7007;

// The host's side of the home link as a home interface: an inventory over this namespace that
// takes the virtual link for home hardware, and the policy detection gives for it.
class HomeLink {
 public:
  // Carrier and the link-local address come a little after the link is up.
  static constexpr std::chrono::seconds SETTLES{30};

  // What failed, or empty.
  std::string prepare(const home_lan::HomeLan& lan, const std::filesystem::path& folder) {
    return prepare(lan.host_interface(), lan.lan_ipv4(), folder);
  }
  // The same from another process than the one that started the home network: its host-side
  // interface and its resolver.
  std::string prepare(const std::string& interface, platform::net::IpAddr resolver,
                      const std::filesystem::path& folder) {
    source_ = std::make_shared<home_setup::LinuxInterfaceSource>(home_setup::LinuxInterfaceSourceOptions{
        .resolver_file = folder / "resolv.conf", .sys_class_net = folder / "sys", .accept_veth = true});
    const std::vector<platform::net::IpAddr> resolvers{resolver};
    const auto deadline = std::chrono::steady_clock::now() + SETTLES;
    while (std::chrono::steady_clock::now() < deadline) {
      auto found = home_setup::detect_home_policy(*source_, "Home", interface, resolvers, false);
      if (found && has_link_local(interface)) {
        policy_.emplace(std::move(*found));
        inventory_ = std::make_unique<home_setup::SharedHomeInventory>(source_);
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
    return interface + " never became a home interface";
  }
  const ::mesh_vpn::home::HostHomePolicy& policy() const { return *policy_; }
  home_setup::SharedHomeInventory& inventory() const { return *inventory_; }

 private:
  bool has_link_local(const std::string& name) const {
    const auto live = source_->interfaces();
    return live && std::any_of(live->begin(), live->end(), [&](const home_setup::SystemInterface& i) {
             return i.name == name && std::any_of(i.ipv6.begin(), i.ipv6.end(), [](const auto& entry) {
                      return (entry.address.value() >> 118) == (0xfe80 >> 6);
                    });
           });
  }

  std::shared_ptr<home_setup::LinuxInterfaceSource> source_;
  std::unique_ptr<home_setup::SharedHomeInventory> inventory_;
  std::optional<::mesh_vpn::home::HostHomePolicy> policy_;
};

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
      ::mesh_vpn::home::HostHomePolicy policy, platform::Duration) override {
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

// Sends `message` from the device to the home's echo server once a second until it comes
// back, `stop_sending` holds or the limit passes; whether it came back.
inline bool echoes(const test_device::TestDevice& device, platform::net::IpAddr server, const std::string& message,
                   platform::Duration limit, const std::function<bool()>& stop_sending = nullptr) {
  const int fd = device.open_socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ECHO_PORT);
  ::inet_pton(AF_INET, platform::net::to_string(server).c_str(), &to.sin_addr);
  bool back = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    while (!back && std::chrono::steady_clock::now() < end && !(stop_sending && stop_sending())) {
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

// A file of pseudo-random bytes.
inline bool write_payload(const std::filesystem::path& path, std::size_t bytes) {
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

inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// dig's answer lines, without the notes it prints about tries that timed out: a loaded machine
// may answer only a later try.
inline std::string dig_answers(const std::string& output) {
  std::string answers;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    if (!line.starts_with(";;")) answers += line + "\n";
    start = end + 1;
  }
  return answers;
}

// Asks Home DNS through the road for `name`'s IPv4 addresses until an answer comes or the
// limit passes: on a loaded machine a ".local" name's mDNS answer can miss the gateway's
// window, and the gateway then answers without records. dig's answer lines, empty if none.
inline std::string look_up(const test_device::TestDevice& device, const std::string& name,
                           platform::Duration limit = ROAD_LIMIT) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string answers =
        dig_answers(device.run("dig +short +time=5 +tries=6 @10.77.0.1 " + name + " A").output);
    if (!answers.empty() || std::chrono::steady_clock::now() >= end) return answers;
    std::this_thread::sleep_for(1s);
  }
}

// What a device reaches on the NAS: a file of `bytes` pseudo-random bytes served over HTTP as
// "/payload.bin" on `port`, its SHA-256 as sha256sum prints it, and the UDP echo.
struct NasServers {
  NasServers(const home_lan::HomeLan& lan, const std::filesystem::path& folder, std::size_t bytes,
             std::uint16_t port)
      : echo(lan, lan.options().zone_names.front().ipv4) {
    const auto payload = folder / "payload.bin";
    if (!write_payload(payload, bytes)) return;
    digest = command_output("sha256sum " + payload.string()).substr(0, 64);
    files = home_lan::HttpFileServer::start(lan, {lan.options().zone_names.front().ipv4, port}, payload);
  }
  bool ready() const { return digest.size() == 64 && files && echo.ready(); }

  UdpEcho echo;
  std::string digest;
  std::unique_ptr<home_lan::ConnectionServer> files;
};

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

inline std::uint64_t dropped_at(const std::shared_ptr<telemetry::Telemetry>& status) {
  return status->snapshot().dropped;
}

// The batches the host refused because their sender holds no lease.
inline std::size_t refused_batches(test_support::CapturedLog& log) {
  std::size_t count = 0;
  for (const std::string& line : log.lines()) {
    count += line.find("remote tunnel policy drop") != std::string::npos &&
             line.find("client has not connected") != std::string::npos;
  }
  return count;
}

// Once the owner took the device's access away: the device keeps sending `message` to the
// echo server until the host has refused one of its batches and counted the drop. What
// went wrong, or empty.
inline rt::Task<std::string> traffic_stops(const test_device::TestDevice& device, platform::net::IpAddr server,
                                           UdpEcho& echo, std::shared_ptr<telemetry::Telemetry> status,
                                           test_support::CapturedLog& log, std::string message) {
  const std::uint64_t dropped_before = dropped_at(status);
  const std::size_t refused_before = refused_batches(log);
  const auto counted = [&] { return dropped_at(status) > dropped_before && refused_batches(log) > refused_before; };
  auto sending = rt::spawn_blocking([&] { return echoes(device, server, message, ROAD_LIMIT, counted); });
  auto sent = co_await std::move(sending);
  if (!sent.has_value() || *sent) co_return "\"" + message + "\" still echoed";
  if (!counted()) co_return "\"" + message + "\" was not dropped and counted at the host";
  if (echo.heard(message)) co_return "\"" + message + "\" reached the home";
  co_return std::string();
}

// The relay's network namespace, joined to the caller's (where the host's and the device's
// pools run) by a veth pair with an address at each end and the relay's default route back,
// so that every mesh datagram crosses a real link. The caller's thread must stay in its
// namespace for the object's life (the link goes with it).
class RelayNamespace {
 public:
  static constexpr const char* CALLER_SIDE = "road-relay";
  static constexpr const char* RELAY_SIDE = "road-link";

  RelayNamespace() = default;
  RelayNamespace(const RelayNamespace&) = delete;
  RelayNamespace& operator=(const RelayNamespace&) = delete;
  ~RelayNamespace() {
    if (linked_) test_support::run_command(std::string("ip link del ") + CALLER_SIDE);
    if (netns_ >= 0) ::close(netns_);
  }

  // What failed, or empty.
  std::string prepare() {
    const std::string caller = std::to_string(::gettid());
    std::string failure;
    // A thread of its own makes the namespace and its end of the link, and moves the other end
    // into the caller's namespace.
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        failure = std::string("relay namespace: ") + std::strerror(errno);
        return;
      }
      netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (netns_ < 0) {
        failure = std::string("relay namespace descriptor: ") + std::strerror(errno);
        return;
      }
      const std::string relay_side = RELAY_SIDE;
      if (!test_support::run_command("ip link set lo up && ip link add " + relay_side + " type veth peer name " +
                                     CALLER_SIDE + " netns " + caller + " && ip addr add " + address(RELAY_HOST) +
                                     "/30 dev " + relay_side + " && ip link set " + relay_side +
                                     " up && ip route add default via " + address(CALLER_HOST))) {
        failure = "the relay's end of the link";
      }
    }).join();
    if (!failure.empty()) return failure;
    linked_ = true;
    if (!test_support::run_command("ip addr add " + address(CALLER_HOST) + "/30 dev " + CALLER_SIDE +
                                   " && ip link set " + CALLER_SIDE + " up")) {
      return "the caller's end of the link";
    }
    return {};
  }

  // A relay in the namespace at its end of the link; `port` 0 takes a free one.
  test_relay::TestRelayOptions relay_options(test_relay::RelayConfig config, std::uint16_t port = 0) const {
    return {.config = std::move(config),
            .port = port,
            .netns_fd = netns_,
            .bind_ip = veltra_proto::IpAddress::v4({172, 31, 88, RELAY_HOST})};
  }

 private:
  static constexpr std::uint8_t CALLER_HOST = 1;
  static constexpr std::uint8_t RELAY_HOST = 2;
  static std::string address(std::uint8_t host) { return "172.31.88." + std::to_string(host); }

  int netns_ = -1;
  bool linked_ = false;
};

// The service as the controller runs it (the attached service over the user-space gateway),
// with the fixed Home host settings, over the home link, on the test relays `seeds` names.
inline auto home_link_service(std::function<VpnResult<std::vector<std::string>>()> seeds, HomeLink& link) {
  run::ServiceStartSeams seams;
  seams.seed_relays = std::move(seeds);
  seams.network = std::make_shared<HomeLinkNetwork>(link.inventory());
  seams.host.gateway = run::run_testing::fixed_host();
  seams.host.gateway.inventory = &link.inventory();
  seams.host.adjust_network_for_tests = mesh::testing::for_test_relays;
  home_setup::SharedHomeInventory* inventory = &link.inventory();
  return controller::gateway_service(
      [inventory](PreparedService prepared, rt::CancellationToken token,
                  std::shared_ptr<telemetry::Telemetry> telemetry,
                  std::shared_ptr<userspace_gateway::UserSpaceGatewayDevice> device) {
        return attached::run_attached_service(std::move(prepared), std::move(token), std::move(telemetry),
                                              std::move(device), inventory);
      },
      std::move(seams));
}

// The host: its runtime on real files, linked to its account at the maker's service (Home
// admission requires it), with one paired device confirmed in its registry unless the test
// wants none.
class HostRig {
 public:
  home_runtime::testing::RuntimeRig rig{platform::system_clock()};
  maker_service::TestCa ca;
  maker_service::MakerService maker{ca};
  std::shared_ptr<const relay_lib::crypto::SigningKey> device_key =
      std::make_shared<const relay_lib::crypto::SigningKey>(
          relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
  std::string device_identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(device_key->verifying_key());
  config::AppConfig config;

  // What failed, or empty.
  std::string prepare(const std::filesystem::path& folder, const HomeLink& link, platform::net::IpAddr resolver,
                      bool paired_device = true) {
    ca.write_root(folder / "ca.pem");
    maker.register_host(platform::uuid::to_string(home_runtime::testing::HOST_ID), rig.host);
    platform::https::ClientOptions options;
    options.extra_trust_anchor = folder / "ca.pem";
    auto client = platform::https::Client::create(std::move(options));
    if (!client) return "no HTTPS client";
    auto loaded = home_runtime::HomeHostRuntime::load(
        rig.state, rig.host, rig.status,
        {std::make_shared<const platform::https::Client>(std::move(*client)),
         std::make_shared<const std::string>(maker.base_address())});
    if (!loaded) return to_string(loaded.error());
    rig.runtime = std::move(*loaded);
    config = rig.config(home_runtime::testing::HOST_ID);
    rig.bind_account(home_runtime::testing::HOST_ID);
    config.home_host = link.policy();
    config.dns_servers = {resolver};
    if (!paired_device) return {};

    device_registry::DeviceRegistration registration;
    registration.client_identity = device_identity;
    registration.display_name = "Test phone";
    registration.pairing_id = platform::uuid::random_v4();
    registration.confirmation_request_id = platform::uuid::random_v4();
    if (auto pending = rig.runtime->registry()->insert_pending(registration); !pending) {
      return to_string(pending.error());
    }
    auto confirmed = rig.runtime->registry()->confirm(device_identity, registration.pairing_id,
                                                      registration.confirmation_request_id);
    return confirmed ? std::string() : to_string(confirmed.error());
  }

  // The service as the controller runs it, over the home link, until `stop`.
  rt::Task<VpnResult<void>> serve(std::vector<std::string> seeds, HomeLink& link, rt::CancellationToken stop) {
    auto service = home_link_service([seeds]() -> VpnResult<std::vector<std::string>> { return seeds; }, link);
    return service(controller::ServiceRun{config, std::move(stop), rig.status, rig.runtime});
  }
};

}  // namespace mesh_vpn::service::main_road
