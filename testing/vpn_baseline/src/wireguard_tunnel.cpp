/*
 * Runs a user-space WireGuard server and client as child processes for the lifetime of one object.
 * Starting makes the key pairs, spawns both daemons, and then configures each end in turn: wait
 * for its control socket, set key and peer with wg, add addresses and routes with ip. The order
 * matters, since wg needs the socket and the routes need the interface up. One private structure
 * owns the folder, the interface names and the processes, so a failure at any step also stops what
 * is running.
 */
#include "vpn_baseline/wireguard_tunnel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "home_lan/process.hpp"
#include "test_support/temporary_folder.hpp"

namespace vpn_baseline {

namespace wireguard_detail {

namespace process = home_lan::process;
using namespace std::chrono_literals;

constexpr auto TOOL_LIMIT = 30s;
// Used for the server's listening port and for the client's default endpoint, which have to agree.
constexpr std::string_view LISTEN_PORT = "51820";

// Runs a tool to its end within TOOL_LIMIT. Without an output path, what it prints goes to
// setup.log, which logs() includes.
std::expected<void, std::string> run_tool(const std::filesystem::path& folder, std::vector<std::string> argv,
                                          int netns_fd = -1, int stdin_fd = -1,
                                          const std::filesystem::path& output = {}) {
  process::SpawnSpec spec{.argv = std::move(argv),
                          .output = output.empty() ? folder / "setup.log" : output,
                          .netns_fd = netns_fd,
                          .stdin_fd = stdin_fd};
  return process::run(spec, TOOL_LIMIT);
}

// A shell is needed because the commands are chained with &&: the first failure ends the chain and
// becomes its result.
std::expected<void, std::string> shell(const std::filesystem::path& folder, const std::string& command, int netns_fd) {
  return run_tool(folder, {"/bin/sh", "-c", command}, netns_fd);
}

// A private key in `<role>.key` (owner-only) and its public key in `<role>.pub`; the key goes
// from file to file, never through an argument.
std::expected<std::string, std::string> write_key_pair(const std::filesystem::path& folder, const std::string& role) {
  const auto private_key = folder / (role + ".key");
  const auto public_key = folder / (role + ".pub");
  {
    // Created before the key exists, so the file is already owner-only when genkey's output goes
    // into it. O_EXCL makes an existing file an error.
    const int made = ::open(private_key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made < 0) return std::unexpected("cannot create " + private_key.string());
    ::close(made);
  }
  if (auto made = run_tool(folder, {"/usr/bin/wg", "genkey"}, -1, -1, private_key); !made) return std::unexpected(made.error());
  const int key = ::open(private_key.c_str(), O_RDONLY | O_CLOEXEC);
  if (key < 0) return std::unexpected("cannot read " + private_key.string());
  // The private key reaches wg as standard input. The descriptor is closed before the result is
  // checked, so success and failure both release it.
  auto derived = run_tool(folder, {"/usr/bin/wg", "pubkey"}, -1, key, public_key);
  ::close(key);
  if (!derived) return std::unexpected(derived.error());
  std::string text = process::read_text(public_key);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A public key is 32 bytes, which base64 writes as 44 characters; the line end was stripped
  // above.
  if (text.size() != 44) return std::unexpected("wg pubkey wrote no key for " + role);
  return text;
}

// Interface names shared by every namespace's control sockets (/var/run/wireguard), so they
// carry the process id and a count.
std::string interface_name(char role) {
  // The remainder keeps names within Linux's limit of 15 characters: a seven-digit process id
  // gives at most 2 + 7 + 1 + 2 + 1 = 13. Process 4242 starts with "wb4242x0s" and "wb4242x1c";
  // count 100 is written as 0 again.
  static std::atomic<unsigned> made{0};
  return "wb" + std::to_string(::getpid()) + "x" + std::to_string(made.fetch_add(1) % 100) + role;
}

}  // namespace wireguard_detail

// Destroying it stops the client, then the server, and only then removes the folder with their
// keys and logs.
struct WireGuardTunnel::Processes {
  test_support::TemporaryFolder folder{"wireguard-"};
  std::string server_name = wireguard_detail::interface_name('s');
  std::string client_name = wireguard_detail::interface_name('c');
  std::optional<home_lan::process::Child> server;
  std::optional<home_lan::process::Child> client;

  ~Processes() {
    if (client) client->stop(std::chrono::seconds(2));
    if (server) server->stop(std::chrono::seconds(2));
  }
};

WireGuardTunnel::WireGuardTunnel(std::unique_ptr<Processes> processes) : processes_(std::move(processes)) {}
// Processes is a complete type only in this source file, and deleting it through std::unique_ptr
// needs that.
WireGuardTunnel::~WireGuardTunnel() = default;

std::expected<std::unique_ptr<WireGuardTunnel>, std::string> WireGuardTunnel::start(WireGuardOptions options) {
  using namespace wireguard_detail;
  auto processes = std::make_unique<Processes>();
  const auto& folder = processes->folder.path();
  auto server_key = write_key_pair(folder, "server");
  if (!server_key) return std::unexpected("server key: " + server_key.error());
  auto client_key = write_key_pair(folder, "client");
  if (!client_key) return std::unexpected("client key: " + client_key.error());

  // Each end: the daemon in its namespace, then its key, peer and addresses.
  struct End {
    // The name and the child are references into the Processes object. They survive the later move
    // of its owning pointer, since the object itself stays where it is.
    const std::string& name;
    int netns_fd;
    std::string log;
    std::vector<std::string> settings;
    std::string addresses;
    std::optional<home_lan::process::Child>& child;
  };
  const std::string server_address = options.server_tunnel_address;
  const std::string client_address = options.client_tunnel_address;
  std::string client_routes;
  for (const auto& route : options.client_routes) {
    // Each route brings its own leading &&, so the list can be appended to the client's commands
    // and is simply empty without routes. It comes after the link is up, because a route through a
    // downed interface is refused.
    client_routes += " && ip route replace " + route + " dev " + processes->client_name;
  }
  // The server accepts only the client's tunnel address from its peer and needs no endpoint, as it
  // learns that from the client's handshake. The client allows every IPv4 address, so its routes
  // alone decide what enters the tunnel.
  End ends[] = {
      {processes->server_name, options.server_netns_fd, "server.log",
       {"listen-port", std::string(LISTEN_PORT), "peer", *client_key, "allowed-ips", client_address + "/32"},
       "ip addr add " + server_address + " peer " + client_address + " dev " + processes->server_name +
           " && ip link set " + processes->server_name + " up",
       processes->server},
      {processes->client_name, options.client_netns_fd, "client.log",
       {"peer", *server_key, "allowed-ips", "0.0.0.0/0", "endpoint",
        options.client_remote.empty() ? options.server_underlay_address + ":" + std::string(LISTEN_PORT)
                                      : options.client_remote},
       "ip addr add " + client_address + " peer " + server_address + " dev " + processes->client_name +
           " && ip link set " + processes->client_name + " up" + client_routes,
       processes->client},
  };
  // Both daemons are spawned before either is waited for, so they come up side by side. -f keeps
  // each in the foreground, so the child handle follows the daemon itself.
  for (End& end : ends) {
    auto started = process::Child::spawn({.argv = {"/usr/bin/wireguard-go", "-f", end.name},
                                          .output = folder / end.log,
                                          .netns_fd = end.netns_fd});
    if (!started) return std::unexpected("wireguard-go: " + started.error().text);
    end.child.emplace(std::move(*started));
  }
  auto tunnel = std::unique_ptr<WireGuardTunnel>(new WireGuardTunnel(std::move(processes)));
  // The control socket appears once the daemon has made its interface.
  const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
  // One deadline covers both ends; time the server takes is no longer available to the client.
  for (End& end : ends) {
    // The socket is a file and not tied to a network namespace, which is why wg set below runs
    // without one while the ip commands enter the end's own.
    const std::filesystem::path control = "/var/run/wireguard/" + end.name + ".sock";
    while (!std::filesystem::exists(control)) {
      if (end.child->try_wait()) return std::unexpected("wireguard-go ended before its interface was up:\n" + tunnel->logs());
      if (std::chrono::steady_clock::now() > deadline) {
        return std::unexpected("wireguard-go's interface did not come up:\n" + tunnel->logs());
      }
      std::this_thread::sleep_for(20ms);
    }
    // The first entry is the server. The role has to match the file name that write_key_pair used.
    const std::string role = &end == &ends[0] ? "server" : "client";
    // wg takes the path of the key file here, so the key itself does not appear among the
    // arguments.
    std::vector<std::string> set = {"/usr/bin/wg", "set", end.name, "private-key", (folder / (role + ".key")).string()};
    set.insert(set.end(), end.settings.begin(), end.settings.end());
    if (auto configured = run_tool(folder, std::move(set)); !configured) {
      return std::unexpected("wg set: " + configured.error());
    }
    if (auto addressed = shell(folder, end.addresses, end.netns_fd); !addressed) {
      return std::unexpected("addresses: " + addressed.error());
    }
  }
  return tunnel;
}

std::vector<pid_t> WireGuardTunnel::processes() const {
  // Server first, then client; start returns a tunnel only with both present.
  return {processes_->server->pid(), processes_->client->pid()};
}

std::string WireGuardTunnel::logs() const {
  const auto& folder = processes_->folder.path();
  // The setup log comes last and holds the output of the wg and ip steps, where a failed
  // configuration explains itself.
  return "server:\n" + home_lan::process::read_text(folder / "server.log") + "client:\n" +
         home_lan::process::read_text(folder / "client.log") + "setup:\n" +
         home_lan::process::read_text(folder / "setup.log");
}

}  // namespace vpn_baseline
