/*
 * Builds the list of the system's interfaces from rtnetlink dumps, sysfs and the resolver file,
 * and reduces it to home candidates and resolvers. LinuxInterfaceSource::interfaces() starts from
 * the links and joins the addresses to them by interface index. The linux_inventory functions take
 * an InterfaceSource, filter its result with is_home_hardware and leave the rest to the inventory
 * rules. Results are not cached here, so each inspection reads the system again, and a failed dump
 * ends it with that error.
 */
#include "mesh_vpn/home_setup/linux_inventory.hpp"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "home_setup/inventory_rules.hpp"
#include "home_setup/netlink_socket.hpp"

namespace mesh_vpn::home_setup {

namespace linux_inventory_detail {

constexpr platform::net::IpAddr LOCAL_STUB_RESOLVER = platform::net::IpAddr::v4(127, 0, 0, 53);

// False also covers a path that cannot be looked up, for instance because a directory on the way
// denies the search.
bool path_exists(const std::filesystem::path& path) { return ::access(path.c_str(), F_OK) == 0; }

// The name of the default route's interface among the links.
std::optional<std::string> default_route_name(const netlink::DumpRecords& routes,
                                              const std::vector<netlink::LinkRecord>& links) {
  const netlink::DefaultRoute* best = nullptr;
  for (const netlink::DefaultRoute& route : routes.default_routes) {
    // Family is compared before priority, so priority decides only within one family: of two such
    // routes with 100 and 600, the one with 100 wins. On a full tie the earlier route stays.
    if (best == nullptr || std::tie(route.family, route.priority) < std::tie(best->family, best->priority)) {
      best = &route;
    }
  }
  if (best == nullptr) return std::nullopt;
  for (const netlink::LinkRecord& link : links) {
    if (link.index == best->interface_index) return link.name;
  }
  // The callers dump the links before the routes, so a route can name an interface that has no
  // link record here.
  return std::nullopt;
}

std::vector<platform::net::IpAddr> resolver_file_servers(const std::filesystem::path& path) {
  std::vector<HomeResolverSuggestion> suggestions;
  // A file that cannot be read gives this interface no servers; the snapshot reads the
  // same file again and reports the failure.
  if (!inventory::read_resolver_file(path, HomeResolverSource::ResolverFile, suggestions)) return {};
  std::vector<platform::net::IpAddr> servers;
  // Only the IP is kept of each suggestion; order and duplicates stay as the reader delivered
  // them.
  for (const HomeResolverSuggestion& suggestion : suggestions) servers.push_back(suggestion.address.ip);
  return servers;
}

bool operationally_up(const netlink::LinkRecord& link) {
  // A driver that does not report its state says "unknown"; it is up when it runs.
  return link.operstate == netlink::OPERSTATE_UP || (link.operstate == netlink::OPERSTATE_UNKNOWN && (link.flags & IFF_RUNNING) != 0);
}

}  // namespace linux_inventory_detail

std::expected<std::vector<SystemInterface>, HomeSetupError> LinuxInterfaceSource::interfaces() const {
  using namespace linux_inventory_detail;
  auto links = netlink::dump(RTM_GETLINK);
  if (!links) return std::unexpected(std::move(links.error()));
  auto addresses = netlink::dump(RTM_GETADDR);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  auto routes = netlink::dump(RTM_GETROUTE);
  if (!routes) return std::unexpected(std::move(routes.error()));
  const std::optional<std::string> default_name = default_route_name(*routes, links->links);

  std::vector<SystemInterface> out;
  out.reserve(links->links.size());
  // Maps the kernel's interface index to a position in out, because the indexes can have gaps.
  // Positions are stored rather than pointers, and they stay right since out is only appended to.
  std::unordered_map<std::uint32_t, std::size_t> by_index;
  for (const netlink::LinkRecord& link : links->links) {
    SystemInterface interface;
    interface.index = link.index;
    interface.name = link.name;
    interface.hardware_address = link.hardware_address;
    interface.flags = link.flags;
    interface.operational_up = operationally_up(link);
    // Other link types keep the default type and physical values. Wi-Fi adapters normally report
    // ARPHRD_ETHER too, so only sysfs can tell them from wired ones.
    if (link.hardware_type == ARPHRD_ETHER) {
      const std::filesystem::path sys = options_.sys_class_net / link.name;
      const bool wireless = path_exists(sys / "wireless") || path_exists(sys / "phy80211");
      interface.type = wireless ? InterfaceType::Wireless : InterfaceType::Ethernet;
      // Interfaces with a parent device have a "device" entry in sysfs, which purely virtual ones
      // such as bridges lack. A veth lacks it too and passes only when accept_veth is set.
      const bool backed = path_exists(sys / "device") || (options_.accept_veth && link.kind == "veth");
      interface.physical = interface.up_and_running() && (link.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) == 0 && backed;
    }
    // The resolver file belongs to no interface in particular, so its servers are credited to the
    // one that holds the default route.
    if (default_name && *default_name == link.name) interface.dns_servers = resolver_file_servers(resolver_file());
    by_index.emplace(link.index, out.size());
    out.push_back(std::move(interface));
  }
  for (const netlink::AddressRecord& address : addresses->addresses) {
    const auto found = by_index.find(address.index);
    // The dumps are taken one after another, so an address can belong to a link that appeared
    // after the link dump, or to one whose record was refused. It has no entry to go to and is
    // dropped.
    if (found == by_index.end()) continue;
    SystemInterface& interface = out[found->second];
    (address.address.is_v4() ? interface.ipv4 : interface.ipv6).push_back({address.address, address.prefix});
  }
  return out;
}

// A failed dump gives nullopt just as a missing default route does, so a caller cannot tell the
// two apart.
std::optional<std::string> LinuxInterfaceSource::default_route_interface() const {
  auto links = netlink::dump(RTM_GETLINK);
  if (!links) return std::nullopt;
  auto routes = netlink::dump(RTM_GETROUTE);
  if (!routes) return std::nullopt;
  return linux_inventory_detail::default_route_name(*routes, links->links);
}

std::filesystem::path LinuxInterfaceSource::resolver_file() const {
  return linux_inventory::system_resolver_file(options_.resolver_file, options_.stub_resolver_file);
}

// The source is built at the first call and then shared. Copying the pointer lets a job keep the
// source alive on its own.
const std::shared_ptr<const InterfaceSource>& system_interface_source() {
  static const std::shared_ptr<const InterfaceSource> source = std::make_shared<LinuxInterfaceSource>();
  return source;
}

namespace linux_inventory {

// This is the predicate given to collect_candidates. LinuxInterfaceSource sets physical only for
// an interface that is up and running, so an adapter that is down fails here too.
bool is_home_hardware(const SystemInterface& interface) {
  return (interface.type == InterfaceType::Ethernet || interface.type == InterfaceType::Wireless) && interface.physical;
}

std::filesystem::path system_resolver_file(const std::filesystem::path& resolver_file,
                                           const std::filesystem::path& stub_resolver_file) {
  const std::vector<platform::net::IpAddr> servers = linux_inventory_detail::resolver_file_servers(resolver_file);
  const bool only_stub = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](platform::net::IpAddr server) {
    return server == linux_inventory_detail::LOCAL_STUB_RESOLVER;
  });
  return only_stub ? stub_resolver_file : resolver_file;
}

std::expected<HomeNetworkSnapshot, HomeSetupError> inspect_home_network(const InterfaceSource& source) {
  auto interfaces = source.interfaces();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  auto candidates = inventory::collect_candidates(*interfaces, is_home_hardware);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  HomeNetworkSnapshot snapshot;
  snapshot.candidates = std::move(*candidates);
  // This step takes the candidates as input, so they must already be in the snapshot. The file's
  // servers are added to the same list afterwards, and sorting waits until both sources are in.
  auto collected = inventory::collect_interface_resolvers(snapshot.candidates, *interfaces, snapshot.resolvers);
  if (!collected) return std::unexpected(std::move(collected.error()));
  auto read = inventory::read_resolver_file(source.resolver_file(), HomeResolverSource::ResolverFile, snapshot.resolvers);
  if (!read) return std::unexpected(std::move(read.error()));
  inventory::sort_resolvers(snapshot.resolvers);
  return snapshot;
}

std::expected<HomeNetworkSnapshot, HomeSetupError> inspect_home_network() {
  return inspect_home_network(*system_interface_source());
}

// Reads the interfaces without the separate resolver step, so a resolver file that cannot be read
// does not fail this call as it fails the full snapshot.
std::expected<std::vector<HomeInterfaceCandidate>, HomeSetupError> inspect_home_interfaces(
    const InterfaceSource& source) {
  auto interfaces = source.interfaces();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  return inventory::collect_candidates(*interfaces, is_home_hardware);
}

std::expected<std::vector<HomeInterfaceCandidate>, HomeSetupError> inspect_home_interfaces() {
  return inspect_home_interfaces(*system_interface_source());
}

}  // namespace linux_inventory

}  // namespace mesh_vpn::home_setup
