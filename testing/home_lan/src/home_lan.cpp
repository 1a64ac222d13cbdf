#include "home_lan/home_lan.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "home_lan/dns_wire.hpp"
#include "platform/net/sockaddr.hpp"
#include "home_lan/process.hpp"
#include "test_support/temporary_folder.hpp"

namespace home_lan {

namespace home_lan_detail {

using namespace std::chrono_literals;

constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* SHELL = "/bin/sh";
// The home's guard: it holds the namespace until its input ends, which happens when the
// test closes it or dies in any way, and then kills whatever still runs in the home. The scan
// uses the shell's builtins only (test -ef compares the namespace files): a program started
// per process made it take seconds on a busy machine, and every stop of the home waited for it.
constexpr const char* GUARD_SCRIPT =
    "cat >/dev/null; home=/proc/$$/ns/net; "
    "for p in /proc/[0-9]*; do pid=${p#/proc/}; [ \"$pid\" = \"$$\" ] && continue; "
    "[ \"$p/ns/net\" -ef \"$home\" ] && kill -9 \"$pid\" 2>/dev/null; done; exit 0";
constexpr const char* DNSMASQ = "/usr/sbin/dnsmasq";
constexpr const char* AVAHI_DAEMON = "/usr/sbin/avahi-daemon";
constexpr const char* LAN_INTERFACE = "lan0";
constexpr const char* SIDE_LAN_INTERFACE = "lan1";

// Generous bounds for a loaded machine; each ends as soon as its event arrives.
constexpr auto COMMAND_LIMIT = 20s;
constexpr auto READY_LIMIT = 30s;
constexpr auto ATTEMPT_LIMIT = 250ms;
constexpr auto STOP_GRACE = 5s;

const platform::net::IpAddr HOST_V4 = platform::net::IpAddr::v4(192, 168, 77, 1);
const platform::net::IpAddr LAN_V4 = platform::net::IpAddr::v4(192, 168, 77, 2);
const platform::net::IpAddr HOST_V6 = platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 1});
const platform::net::IpAddr LAN_V6 = platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 2});
constexpr unsigned PREFIX_V4 = 24;
constexpr unsigned PREFIX_V6 = 64;

std::string text(const platform::net::IpAddr& address) { return platform::net::to_string(address); }

bool write_file(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::optional<ino_t> namespace_inode(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return info.st_ino;
}

std::string dnsmasq_config(const HomeLanOptions& options, const std::filesystem::path& log) {
  const std::string zone = options.zone;
  std::string out =
      "no-resolv\n"
      "no-hosts\n"
      "bind-interfaces\n"
      "listen-address=" + text(LAN_V4) + "," + text(LAN_V6) + "\n"
      "port=53\n"
      "user=root\n"
      "pid-file=\n"
      "log-facility=" + log.string() + "\n"
      "host-record=ns." + zone + "," + text(LAN_V4) + "," + text(LAN_V6) + "\n";
  if (options.log_queries) out += "log-queries\n";
  if (options.authoritative) {
    // Authoritative for the zone on the home addresses; every other name is refused.
    out += "auth-server=ns." + zone + "," + text(LAN_V4) + "," + text(LAN_V6) + "\n";
    out += "auth-zone=" + zone + "\n";
  } else {
    // The zone's names from local data only.
    out += "local=/" + zone + "/\n";
  }
  for (const auto& name : options.zone_names) {
    out += "host-record=" + name.name + "." + zone + "," + text(name.ipv4) + "," + text(name.ipv6) + "\n";
  }
  if (!options.zone_names.empty()) {
    const std::string first = options.zone_names.front().name + "." + zone;
    out += "cname=www." + zone + "," + first + "\n";
    out += "mx-host=" + zone + "," + first + ",10\n";
    out += "srv-host=_http._tcp." + zone + "," + first + ",80\n";
    out += "txt-record=" + first + ",\"home test network\",\"second string\"\n";
  }
  return out;
}

std::string avahi_config() {
  return "[server]\n"
         "host-name=homelan\n"
         "domain-name=local\n"
         "use-ipv4=yes\n"
         "use-ipv6=yes\n"
         "allow-interfaces=" + std::string(LAN_INTERFACE) + "\n"
         "enable-dbus=no\n"
         "ratelimit-interval-usec=0\n"
         "[wide-area]\n"
         "enable-wide-area=no\n"
         "[publish]\n"
         // Only the static names: its own addresses would claim their reverse names first.
         "publish-addresses=no\n"
         "publish-hinfo=no\n"
         "publish-workstation=no\n"
         "publish-domain=no\n"
         "[reflector]\n"
         "enable-reflector=no\n";
}

std::string avahi_hosts(const HomeLanOptions& options) {
  std::string out;
  for (const auto& name : options.local_names) {
    out += text(name.ipv4) + " " + name.name + ".local\n";
    out += text(name.ipv6) + " " + name.name + ".local\n";
  }
  return out;
}

// Asks `server` until an answer with at least `answers` records comes, the server ends or
// the deadline passes; the question is sent again after each quiet quarter second, from one
// unconnected socket, so a port that is not open yet is not an error.
std::expected<void, std::string> await_answer(const platform::net::SocketAddr& server, const WireBytes& query,
                                              std::uint16_t answers, process::Child& child,
                                              std::chrono::steady_clock::time_point deadline) {
  const auto native = platform::net::to_native(server);
  const int fd = ::socket(native.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  std::uint8_t buffer[4096];
  std::expected<void, std::string> result = std::unexpected(std::string("no answer"));
  while (std::chrono::steady_clock::now() < deadline) {
    if (child.try_wait()) {
      result = std::unexpected(std::string("the server ended"));
      break;
    }
    (void)::sendto(fd, query.data(), query.size(), 0, native.get(), native.length);
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(ATTEMPT_LIMIT.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    WireHeader header;
    if (n > 0 && read_wire_header({buffer, static_cast<std::size_t>(n)}, header) &&
        header.id == ((query[0] << 8) | query[1]) && (header.flags & WIRE_QR) != 0 && header.ancount >= answers) {
      result = {};
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace home_lan_detail

struct HomeLan::Servers {
  explicit Servers(test_support::TemporaryFolder folder) : folder(std::move(folder)) {}
  ~Servers() {
    // The servers first, then the link (deleting one end removes both), then the home.
    if (avahi) avahi->stop(home_lan_detail::STOP_GRACE);
    if (dnsmasq) dnsmasq->stop(home_lan_detail::STOP_GRACE);
    for (const std::string* link : {&host_interface, &side_interface}) {
      if (link->empty()) continue;
      (void)process::run({.argv = {home_lan_detail::IP, "link", "del", *link}, .output = folder / "teardown.log"},
                         home_lan_detail::COMMAND_LIMIT);
    }
    if (netns_fd >= 0) ::close(netns_fd);
    if (guard_input >= 0) ::close(guard_input);
    if (holder && !holder->wait_for(home_lan_detail::STOP_GRACE)) holder->stop(std::chrono::milliseconds(0));
  }

  std::expected<void, std::string> in_home(std::vector<std::string> argv, const std::string& log) const {
    process::SpawnSpec spec{.argv = std::move(argv), .output = folder / log, .netns_fd = netns_fd};
    return process::run(spec, home_lan_detail::COMMAND_LIMIT);
  }
  std::expected<void, std::string> here(std::vector<std::string> argv, const std::string& log) const {
    return process::run({.argv = std::move(argv), .output = folder / log}, home_lan_detail::COMMAND_LIMIT);
  }

  test_support::TemporaryFolder folder;
  std::optional<process::Child> holder;  // the guard, which keeps the home namespace while it runs
  int guard_input = -1;                   // the guard's input; closing it ends the home
  int netns_fd = -1;
  std::string host_interface;  // set once the link exists
  std::string side_interface;
  std::optional<process::Child> dnsmasq;
  std::optional<process::Child> avahi;
};

HomeLan::HomeLan(HomeLanOptions options) : options_(std::move(options)) {}

HomeLan::~HomeLan() = default;

std::expected<std::unique_ptr<HomeLan>, HomeLanError> HomeLan::start(HomeLanOptions options) {
  using namespace home_lan_detail;
  const auto fail = [](std::string why) { return std::unexpected(HomeLanError{false, std::move(why)}); };
  // The host side of the pair goes into the caller's namespace, which must be the test's own.
  const auto mine = namespace_inode("/proc/self/ns/net");
  if (!mine || mine == namespace_inode("/proc/1/ns/net")) {
    return fail("the test home network needs the caller in a network namespace of its own");
  }
  auto folder = test_support::TemporaryFolder::create("home-lan-");
  if (!folder) return fail("temporary folder: " + folder.error());
  std::unique_ptr<HomeLan> lan(new HomeLan(std::move(options)));
  lan->servers_ = std::make_unique<Servers>(std::move(*folder));
  Servers& s = *lan->servers_;
  const HomeLanOptions& o = lan->options_;

  int guard_pipe[2];
  if (::pipe2(guard_pipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  s.guard_input = guard_pipe[1];
  process::SpawnSpec holder_spec{.argv = {SHELL, "-c", GUARD_SCRIPT},
                                 .output = s.folder / "guard.log",
                                 .new_netns = true,
                                 .stdin_fd = guard_pipe[0],
                                 .die_with_parent = false};
  auto holder = process::Child::spawn(holder_spec);
  ::close(guard_pipe[0]);
  if (!holder) return std::unexpected(HomeLanError{holder.error().namespace_refused, holder.error().text});
  const std::string holder_pid = std::to_string(holder->pid());
  s.holder.emplace(std::move(*holder));
  s.netns_fd = ::open(("/proc/" + holder_pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (s.netns_fd < 0) return fail(std::string("home namespace: ") + std::strerror(errno));

  // Addresses are usable at once: no duplicate address detection on either side (a
  // tentative link-local address cannot be bound).
  const std::string no_dad = "ip link set lo up && echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad && "
                             "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad";
  if (auto done = s.in_home({SHELL, "-c", no_dad}, "setup.log"); !done) return fail(done.error());
  if (auto done = s.here({IP, "link", "add", o.host_interface, "type", "veth", "peer", "name", LAN_INTERFACE,
                          "netns", holder_pid},
                         "setup.log");
      !done) {
    return fail(done.error());
  }
  s.host_interface = o.host_interface;
  if (!write_file("/proc/sys/net/ipv6/conf/" + o.host_interface + "/accept_dad", "0\n")) {
    return fail("cannot turn off duplicate address detection on " + o.host_interface);
  }
  const std::vector<std::vector<std::string>> host_steps = {
      {IP, "addr", "add", text(HOST_V4) + "/" + std::to_string(PREFIX_V4), "dev", o.host_interface},
      {IP, "-6", "addr", "add", text(HOST_V6) + "/" + std::to_string(PREFIX_V6), "dev", o.host_interface, "nodad"},
      {IP, "link", "set", o.host_interface, "up"},
  };
  for (const auto& step : host_steps) {
    if (auto done = s.here(step, "setup.log"); !done) return fail(done.error());
  }
  std::vector<std::vector<std::string>> lan_steps = {
      {IP, "addr", "add", text(LAN_V4) + "/" + std::to_string(PREFIX_V4), "dev", LAN_INTERFACE},
      {IP, "-6", "addr", "add", text(LAN_V6) + "/" + std::to_string(PREFIX_V6), "dev", LAN_INTERFACE, "nodad"},
  };
  for (const auto* names : {&o.zone_names, &o.local_names}) {
    for (const auto& name : *names) {
      lan_steps.push_back({IP, "addr", "add", text(name.ipv4) + "/32", "dev", LAN_INTERFACE});
      lan_steps.push_back({IP, "-6", "addr", "add", text(name.ipv6) + "/128", "dev", LAN_INTERFACE, "nodad"});
    }
  }
  for (const auto& address : o.outside_addresses) {
    if (address.is_v4()) {
      lan_steps.push_back({IP, "addr", "add", text(address) + "/32", "dev", LAN_INTERFACE});
    } else {
      lan_steps.push_back({IP, "-6", "addr", "add", text(address) + "/128", "dev", LAN_INTERFACE, "nodad"});
    }
  }
  lan_steps.push_back({IP, "link", "set", LAN_INTERFACE, "up"});
  for (const auto& step : lan_steps) {
    if (auto done = s.in_home(step, "setup.log"); !done) return fail(done.error());
  }
  if (!o.side_interface.empty()) {
    if (auto done = s.here({IP, "link", "add", o.side_interface, "type", "veth", "peer", "name", SIDE_LAN_INTERFACE,
                            "netns", holder_pid},
                           "setup.log");
        !done) {
      return fail(done.error());
    }
    s.side_interface = o.side_interface;
    if (auto done = s.here({IP, "link", "set", o.side_interface, "up"}, "setup.log"); !done) return fail(done.error());
    if (auto done = s.in_home({IP, "link", "set", SIDE_LAN_INTERFACE, "up"}, "setup.log"); !done) {
      return fail(done.error());
    }
  }

  // dnsmasq, ready once it answers a question of its zone.
  const auto config = s.folder / "dnsmasq.conf";
  if (!write_file(config, dnsmasq_config(o, s.folder / "dnsmasq-queries.log"))) return fail("cannot write dnsmasq.conf");
  process::SpawnSpec dnsmasq_spec{.argv = {DNSMASQ, "--keep-in-foreground", "--conf-file=" + config.string()},
                                  .output = s.folder / "dnsmasq.log",
                                  .netns_fd = s.netns_fd};
  auto dnsmasq = process::Child::spawn(dnsmasq_spec);
  if (!dnsmasq) return fail(dnsmasq.error().text);
  s.dnsmasq.emplace(std::move(*dnsmasq));
  const WireBytes probe = wire_query(0x5a5a, "ns." + o.zone, 1);
  const auto ready_by = std::chrono::steady_clock::now() + READY_LIMIT;
  if (auto ready = await_answer(lan->resolver_ipv4(), probe, 1, *s.dnsmasq, ready_by); !ready) {
    return fail("dnsmasq: " + ready.error() + ": " + lan->server_logs());
  }

  if (o.local_names.empty()) return lan;
  // avahi-daemon in a mount namespace of its own, where its fixed paths (the static hosts
  // file, the services folder, the runtime folder) are the test's.
  const auto avahi_root = s.folder / "avahi";
  std::error_code made;
  std::filesystem::create_directories(avahi_root / "run" / "avahi-daemon", made);
  std::filesystem::create_directories(avahi_root / "services", made);
  if (made || !write_file(avahi_root / "avahi-daemon.conf", avahi_config()) ||
      !write_file(avahi_root / "hosts", avahi_hosts(o))) {
    return fail("cannot write the avahi-daemon files");
  }
  process::SpawnSpec avahi_spec{.argv = {AVAHI_DAEMON, "--file=" + (avahi_root / "avahi-daemon.conf").string(),
                                         "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title"},
                                .output = s.folder / "avahi.log",
                                .netns_fd = s.netns_fd,
                                .binds = {{avahi_root / "run", "/run"},
                                          {avahi_root / "hosts", "/etc/avahi/hosts"},
                                          {avahi_root / "services", "/etc/avahi/services"}}};
  auto avahi = process::Child::spawn(avahi_spec);
  if (!avahi) return std::unexpected(HomeLanError{avahi.error().namespace_refused, avahi.error().text});
  s.avahi.emplace(std::move(*avahi));
  // Ready once a name has been probed and is answered (a legacy unicast question, RFC 6762
  // section 6.7, which avahi answers to the asking port).
  const WireBytes local_probe = wire_query(0x6b6b, o.local_names.front().name + ".local", 1);
  const platform::net::SocketAddr mdns{LAN_V4, 5353};
  if (auto ready = await_answer(mdns, local_probe, 1, *s.avahi, ready_by); !ready) {
    return fail("avahi-daemon: " + ready.error() + ": " + lan->server_logs());
  }
  return lan;
}

unsigned HomeLan::host_interface_index() const { return ::if_nametoindex(options_.host_interface.c_str()); }
platform::net::IpAddr HomeLan::host_ipv4() const { return home_lan_detail::HOST_V4; }
platform::net::IpAddr HomeLan::host_ipv6() const { return home_lan_detail::HOST_V6; }
platform::net::IpAddr HomeLan::lan_ipv4() const { return home_lan_detail::LAN_V4; }
platform::net::IpAddr HomeLan::lan_ipv6() const { return home_lan_detail::LAN_V6; }
platform::net::IpNet HomeLan::network_ipv4() const {
  return platform::net::parse_net("192.168.77.0/24").value();
}
platform::net::IpNet HomeLan::network_ipv6() const { return platform::net::parse_net("fd77:77::/64").value(); }

int HomeLan::open_home_socket(int domain, int type, int protocol) const {
  // A socket belongs to the namespace its creator was in; a thread of its own enters the
  // home, so the caller's namespace stays as it is.
  int fd = -1;
  int error = 0;
  std::thread maker([&] {
    if (::setns(servers_->netns_fd, CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) error = errno;
  });
  maker.join();
  errno = error;
  return fd;
}

std::string HomeLan::server_logs() const {
  std::string out;
  for (const char* name : {"setup.log", "dnsmasq.log", "dnsmasq-queries.log", "avahi.log"}) {
    const std::string log = process::read_text(servers_->folder / name);
    if (!log.empty()) out += std::string("--- ") + name + "\n" + log;
  }
  return out;
}

}  // namespace home_lan
