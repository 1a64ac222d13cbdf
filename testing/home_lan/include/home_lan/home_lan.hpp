#pragma once
// The test home network: a network namespace of its own ("the home"), joined to the
// caller's namespace by a veth pair, with real servers no one here wrote running in it:
// dnsmasq answering a home zone with authority over UDP and TCP (and refusing every other
// name), and avahi-daemon publishing ".local" names over multicast DNS.
//
//   caller's namespace                        the home
//   en0  192.168.77.1/24  fd77:77::1/64  <->  lan0  192.168.77.2/24  fd77:77::2/64
//                                               + each home name's addresses
//                                               dnsmasq on port 53 of .2 and ::2
//                                               avahi-daemon on lan0
//                                               + the outside addresses
//   [side_interface]                     <->  lan1 (no addresses)
//
// The caller must be in a network namespace of its own (test_support::PrivateNetwork);
// starting from the machine's first namespace is refused. Everything is removed when the
// object goes; should the test process die instead, its children are killed with it and
// the namespaces vanish. Start and use it from one thread: the servers are killed when the
// thread that started them ends.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/ip.hpp"

namespace home_lan {

struct HomeName {
  std::string name;  // one label: "nas" becomes nas.<zone> or nas.local
  platform::net::IpAddr ipv4;
  platform::net::IpAddr ipv6;
};

struct HomeLanOptions {
  // The host side of the veth pair, named as the home-network inventory expects.
  std::string host_interface = "en0";
  std::string zone = "home.arpa";
  // dnsmasq answers the zone with authority (and closes a TCP connection after each answer
  // then); unset, it serves the same names as local records, and keeps a TCP connection for
  // up to 100 answers.
  bool authoritative = true;
  // Every query dnsmasq answers is logged, for a failing test's message.
  bool log_queries = true;
  // Answered by dnsmasq under the zone, and added to lan0 so that they can be reached.
  std::vector<HomeName> zone_names = {
      {"nas", platform::net::IpAddr::v4(192, 168, 77, 10), platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x10})},
      {"media", platform::net::IpAddr::v4(192, 168, 77, 11), platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x11})},
  };
  // Published by avahi-daemon as <name>.local; none leaves avahi out.
  std::vector<HomeName> local_names = {
      {"printer", platform::net::IpAddr::v4(192, 168, 77, 20), platform::net::IpAddr::v6_groups({0xfd77, 0x77, 0, 0, 0, 0, 0, 0x20})},
  };  // Added to lan0 as single addresses outside the home networks: sources for responders
  // that answer from where no approved network reaches.
  std::vector<platform::net::IpAddr> outside_addresses{};
  // When set, a second veth pair without addresses: this host-side name, and "lan1" in the
  // home, for responders that reach the host by an interface other than the home's.
  std::string side_interface{};
};

struct HomeLanError {
  bool namespaces_refused = false;  // the kernel does not let this process make namespaces
  std::string text;
};

class HomeLan {
 public:
  static std::expected<std::unique_ptr<HomeLan>, HomeLanError> start(HomeLanOptions options = {});
  ~HomeLan();
  HomeLan(const HomeLan&) = delete;
  HomeLan& operator=(const HomeLan&) = delete;

  const HomeLanOptions& options() const { return options_; }
  const std::string& host_interface() const { return options_.host_interface; }
  unsigned host_interface_index() const;
  platform::net::IpAddr host_ipv4() const;  // en0's address on the home network
  platform::net::IpAddr host_ipv6() const;
  platform::net::IpAddr lan_ipv4() const;   // lan0's first address: the servers'
  platform::net::IpAddr lan_ipv6() const;
  platform::net::SocketAddr resolver_ipv4() const { return {lan_ipv4(), 53}; }
  platform::net::SocketAddr resolver_ipv6() const { return {lan_ipv6(), 53}; }
  platform::net::IpNet network_ipv4() const;
  platform::net::IpNet network_ipv6() const;

  // A socket made inside the home (its own network namespace), for responders and peers
  // of the test's own that must sit on the home network; -1 with errno on failure.
  int open_home_socket(int domain, int type, int protocol = 0) const;

  // What the servers wrote, for a failing test's message.
  std::string server_logs() const;

 private:
  struct Servers;
  explicit HomeLan(HomeLanOptions options);

  HomeLanOptions options_;
  std::unique_ptr<Servers> servers_;
};

}  // namespace home_lan
