/*
 * Runs an OpenVPN server and client as child processes for the lifetime of one object. Starting
 * writes certificates into a temporary folder, spawns the server and then the client in their
 * namespaces, and polls the client's log until the data channel is reported. One private structure
 * owns the folder and both processes, so an early return at any step also stops what was already
 * started.
 */
#include "vpn_baseline/openvpn_tunnel.hpp"

#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "home_lan/process.hpp"
#include "test_support/temporary_folder.hpp"

namespace vpn_baseline {

namespace openvpn_detail {

namespace process = home_lan::process;
using namespace std::chrono_literals;

constexpr auto TOOL_LIMIT = 30s;
// Readiness is recognised by this text in the client's log, so it depends on OpenVPN's wording and
// on the verbosity set in end_arguments. A tunnel with another cipher would not match.
constexpr std::string_view READY_LINE = "Data Channel: cipher 'AES-256-GCM'";

// Waits for the tool to finish, at most TOOL_LIMIT, and sends its output to openssl.log in the
// folder.
std::expected<void, std::string> openssl(const std::filesystem::path& folder, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/openssl");
  process::SpawnSpec spec{.argv = std::move(arguments), .output = folder / "openssl.log"};
  return process::run(spec, TOOL_LIMIT);
}

// A test CA and one certificate for each end, P-256, marked for the end's TLS role so that
// --remote-cert-tls holds on both sides.
std::expected<void, std::string> write_certificates(const std::filesystem::path& folder) {
  // The section names must equal the role names, because -extensions below selects a section by
  // role. The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(folder / "roles.cnf") << "[server]\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n"
                                         "[client]\nextendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n";
  const auto in = [&](std::string_view name) { return (folder / name).string(); };
  // -nodes leaves the key unencrypted, so neither the signing below nor a daemon has to ask for a
  // passphrase.
  if (auto made = openssl(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-keyout", in("ca.key"), "-out", in("ca.crt"), "-subj", "/CN=baseline-ca", "-days",
                                   "2"});
      !made) {
    return made;
  }
  // Each end gets a key and a signing request, then a certificate signed with the CA made above,
  // which must therefore come first.
  for (const std::string role : {"server", "client"}) {
    if (auto made = openssl(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                     in(role + ".key"), "-out", in(role + ".csr"), "-subj", "/CN=" + role});
        !made) {
      return made;
    }
    if (auto signed_ = openssl(folder, {"x509", "-req", "-in", in(role + ".csr"), "-CA", in("ca.crt"), "-CAkey",
                                        in("ca.key"), "-CAcreateserial", "-out", in(role + ".crt"), "-days", "2",
                                        "-extfile", in("roles.cnf"), "-extensions", role});
        !signed_) {
      return signed_;
    }
  }
  return {};
}

// The options both ends share. The role also names the certificate and key files, so it has to be
// one that write_certificates used; each end demands the opposite role of its peer.
std::vector<std::string> end_arguments(const std::filesystem::path& folder, std::string_view role) {
  const std::string name(role);
  return {"/usr/sbin/openvpn",
          "--dev", "tun",
          "--proto", "udp",
          "--data-ciphers", "AES-256-GCM",
          "--ca", (folder / "ca.crt").string(),
          "--cert", (folder / (name + ".crt")).string(),
          "--key", (folder / (name + ".key")).string(),
          "--remote-cert-tls", role == "server" ? "client" : "server",
          "--verb", "3"};
}

}  // namespace openvpn_detail

// The destructor stops the client and then the server. The folder goes only after that body has
// run, so keys and logs stay in place while the processes need them.
struct OpenVpnTunnel::Processes {
  test_support::TemporaryFolder folder{"openvpn-"};
  // Empty until spawned, which lets the destructor handle a start that failed halfway.
  std::optional<home_lan::process::Child> server;
  std::optional<home_lan::process::Child> client;

  ~Processes() {
    if (client) client->stop(std::chrono::seconds(2));
    if (server) server->stop(std::chrono::seconds(2));
  }
};

OpenVpnTunnel::OpenVpnTunnel(std::unique_ptr<Processes> processes) : processes_(std::move(processes)) {}
// Defined here because Processes is incomplete in the header, and std::unique_ptr needs the full
// type to delete it.
OpenVpnTunnel::~OpenVpnTunnel() = default;

std::expected<std::unique_ptr<OpenVpnTunnel>, std::string> OpenVpnTunnel::start(OpenVpnOptions options) {
  using namespace openvpn_detail;
  auto processes = std::make_unique<Processes>();
  // Refers into the heap object, so it stays valid when the owning pointer moves into the tunnel
  // below.
  const auto& folder = processes->folder.path();
  if (auto made = write_certificates(folder); !made) return std::unexpected("certificates: " + made.error());

  auto server = end_arguments(folder, "server");
  // With --dh none no Diffie-Hellman parameter file is needed; the key exchange uses elliptic
  // curves. --ifconfig takes the own address first and the peer's second, so the client passes
  // them the other way round.
  server.insert(server.end(), {"--tls-server", "--dh", "none", "--local", options.server_underlay_address, "--lport",
                               "1194", "--ifconfig", options.server_tunnel_address, options.client_tunnel_address});
  auto started = process::Child::spawn(
      {.argv = std::move(server), .output = folder / "server.log", .netns_fd = options.server_netns_fd});
  if (!started) return std::unexpected("openvpn server: " + started.error().text);
  processes->server.emplace(std::move(*started));

  auto client = end_arguments(folder, "client");
  std::string remote_address = options.server_underlay_address;
  std::string remote_port = "1194";
  // Splits at the last colon: "proxy:4000" gives "proxy" and "4000". An empty option has no colon
  // and leaves the server's address and port 1194.
  if (const auto colon = options.client_remote.rfind(':'); colon != std::string::npos) {
    remote_address = options.client_remote.substr(0, colon);
    remote_port = options.client_remote.substr(colon + 1);
  }
  client.insert(client.end(), {"--tls-client", "--remote", remote_address, remote_port, "--nobind",
                               "--ifconfig", options.client_tunnel_address, options.server_tunnel_address});
  for (const auto& route : options.client_routes) {
    const auto slash = route.find('/');
    const std::string network = route.substr(0, slash);
    // A route without a slash means a single host. Otherwise the text after the slash must be a
    // number from 0 to 32.
    const int length = slash == std::string::npos ? 32 : std::stoi(route.substr(slash + 1));
    // Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined. For 24 the
    // shift is 8, giving 0xFFFFFF00, written as 255.255.255.0.
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    const std::string mask_text = std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
                                  std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
    client.insert(client.end(), {"--route", network, mask_text, options.server_tunnel_address});
  }
  started = process::Child::spawn(
      {.argv = std::move(client), .output = folder / "client.log", .netns_fd = options.client_netns_fd});
  if (!started) return std::unexpected("openvpn client: " + started.error().text);
  processes->client.emplace(std::move(*started));

  // Built before the wait, so that the failure paths can quote logs() and then end both processes
  // by dropping it.
  auto tunnel = std::unique_ptr<OpenVpnTunnel>(new OpenVpnTunnel(std::move(processes)));
  const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
  while (process::read_text(folder / "client.log").find(READY_LINE) == std::string::npos) {
    // Checked in each round so that a process that dies early is reported at once instead of after
    // the whole limit.
    if (tunnel->processes_->client->try_wait() || tunnel->processes_->server->try_wait()) {
      return std::unexpected("openvpn ended before its tunnel was up:\n" + tunnel->logs());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected("openvpn's tunnel did not come up:\n" + tunnel->logs());
    }
    std::this_thread::sleep_for(50ms);
  }
  return tunnel;
}

std::vector<pid_t> OpenVpnTunnel::processes() const {
  // Both children are present in any tunnel that start returned.
  return {processes_->server->pid(), processes_->client->pid()};
}

std::string OpenVpnTunnel::logs() const {
  const auto& folder = processes_->folder.path();
  return "server:\n" + home_lan::process::read_text(folder / "server.log") + "client:\n" +
         home_lan::process::read_text(folder / "client.log");
}

}  // namespace vpn_baseline
