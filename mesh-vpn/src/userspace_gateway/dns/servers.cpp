/*
 * Builds the list of upstream DNS servers the gateway sends queries to. With overrides,
 * resolve_servers validates and deduplicates them and touches no file. Without them,
 * system_nameservers reads and parses the resolver file, and the result is validated, ordered IPv4
 * first and topped up with the fallbacks. Failures travel up as VpnError values, and a single
 * refused address fails the whole call. The finished list is shared as a const vector, so its
 * holders see the same unchanging servers.
 */
#include "userspace_gateway/dns/servers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace mesh_vpn::userspace_gateway::dns {

namespace servers_detail {

using platform::net::IpAddr;
using platform::net::IpNet;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::dns";
constexpr std::uint16_t DNS_PORT = 53;
constexpr IpAddr FALLBACK_PRIMARY = IpAddr::v4(1, 1, 1, 1);
constexpr IpAddr FALLBACK_SECONDARY = IpAddr::v4(1, 0, 0, 1);
constexpr IpAddr LOCAL_STUB = IpAddr::v4(127, 0, 0, 53);

constexpr IpNet MULTICAST_V4(IpAddr::v4(224, 0, 0, 0), 4);
constexpr IpNet GATEWAY_V4(IpAddr::v4(10, 77, 0, 0), 24);
constexpr IpNet MULTICAST_V6(IpAddr::v6_groups({0xff00, 0, 0, 0, 0, 0, 0, 0}), 8);
constexpr IpNet GATEWAY_V6(IpAddr::v6_groups({0xfd3a, 0x51c8, 0x92b4, 0, 0, 0, 0, 0}), 64);

std::string servers_text(const std::vector<IpAddr>& servers) {
  std::string text;
  for (const auto& server : servers) {
    if (!text.empty()) text += ", ";
    text += platform::net::to_string(server);
  }
  return text;
}

// Keeps the first occurrence and the order of arrival, so a repeated server stays at its earlier,
// preferred place.
void retain(std::vector<IpAddr>& list, const IpAddr& address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// '\n' is absent because parse_resolv_conf has already split the text on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Up to RESOLV_CONF_LIMIT + 1 bytes, so that a longer file shows.
// Nothing when `missing_is_empty` and the file does not exist.
VpnResult<std::optional<std::string>> read_resolv_conf(const std::filesystem::path& path,
                                                       bool missing_is_empty = false) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int error = errno;
    if (missing_is_empty && error == ENOENT) return std::optional<std::string>();
    return std::unexpected(VpnError::config("cannot open system DNS configuration: " + std::string(std::strerror(error))));
  }
  // One byte more than the limit tells a full file from an oversized one: 65,536 bytes pass, while
  // a longer file fills all 65,537 and is refused below.
  std::string text(RESOLV_CONF_LIMIT + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means a real read error.
  if (file.bad()) {
    return std::unexpected(VpnError::config("cannot read system DNS configuration: " + std::string(std::strerror(errno))));
  }
  // Cuts off the zero padding, so that the checks below see only bytes that came from the file.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > RESOLV_CONF_LIMIT) return std::unexpected(VpnError::config("system DNS configuration exceeds 64 KiB"));
  if (!platform::is_valid_utf8(text)) {
    return std::unexpected(VpnError::config("cannot read system DNS configuration: stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

// The nameservers of `resolv_conf`, or those of `stub_upstreams` (the stub resolver's own
// upstreams) when it names the local stub resolver alone.
VpnResult<std::vector<IpAddr>> system_nameservers(const std::filesystem::path& resolv_conf,
                                                  const std::filesystem::path& stub_upstreams) {
  auto text = read_resolv_conf(resolv_conf);
  if (!text) return std::unexpected(std::move(text.error()));
  // The double dereference is valid because without missing_is_empty a successful read always
  // holds a text.
  std::vector<IpAddr> servers = parse_resolv_conf(**text);
  // all_of is true for an empty list, hence the separate empty test. Without it a file that names
  // no server would count as stub only.
  const bool stub_only = !servers.empty() && std::all_of(servers.begin(), servers.end(),
                                                         [](const IpAddr& server) { return server == LOCAL_STUB; });
  if (!stub_only) return servers;
  auto upstreams = read_resolv_conf(stub_upstreams, true);
  if (!upstreams) return std::unexpected(std::move(upstreams.error()));
  if (!*upstreams) return servers;
  return parse_resolv_conf(**upstreams);
}

}  // namespace servers_detail

VpnResult<void> validate_server(const platform::net::IpAddr& server) {
  using namespace servers_detail;
  bool refused = false;
  if (server.is_v4()) {
    refused = MULTICAST_V4.contains(server) || server.is_unspecified() || server == IpAddr::v4(255, 255, 255, 255) ||
              GATEWAY_V4.contains(server);
  } else {
    refused = server.is_unspecified() || MULTICAST_V6.contains(server) || GATEWAY_V6.contains(server);
  }
  if (refused) {
    return std::unexpected(VpnError::config("invalid userspace gateway DNS server: " + platform::net::to_string(server)));
  }
  return {};
}

std::vector<platform::net::IpAddr> parse_resolv_conf(std::string_view text) {
  std::vector<platform::net::IpAddr> found;
  // The limit counts addresses as they are found, duplicates included, since those are removed
  // only later in resolve_servers.
  while (!text.empty() && found.size() < DNS_SERVER_LIMIT) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The rest must become empty at npos: end + 1 would wrap to 0 and the last line would be read
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto next_word = [&line]() {
      while (!line.empty() && servers_detail::is_space(line.front())) line.remove_prefix(1);
      std::size_t length = 0;
      while (length < line.size() && !servers_detail::is_space(line[length])) ++length;
      const std::string_view word = line.substr(0, length);
      line.remove_prefix(length);
      return word;
    };
    if (next_word() != "nameserver") continue;
    // The strict parser refuses zone suffixes ("fe80::1%en0").
    if (const auto address = platform::net::parse_ip(next_word())) found.push_back(*address);
  }
  return found;
}

std::vector<platform::net::SocketAddr> egress_destinations(const std::vector<platform::net::IpAddr>& servers) {
  std::vector<platform::net::SocketAddr> destinations;
  destinations.reserve(servers.size());
  for (const auto& server : servers) destinations.push_back({server, servers_detail::DNS_PORT});
  return destinations;
}

VpnResult<ServerList> resolve_servers(std::vector<platform::net::IpAddr> overrides,
                                      const std::filesystem::path& resolv_conf,
                                      const std::filesystem::path& stub_upstreams) {
  using namespace servers_detail;
  // Counted before duplicates are removed, so five overrides are refused even if two of them are
  // equal.
  if (overrides.size() > DNS_SERVER_LIMIT) return std::unexpected(VpnError::config("too many DNS server overrides"));
  if (!overrides.empty()) {
    std::vector<IpAddr> servers;
    for (const auto& server : overrides) {
      if (auto valid = validate_server(server); !valid) return std::unexpected(std::move(valid.error()));
      retain(servers, server);
    }
    VLOG_INFO(LOG_TARGET, "host DNS override ready", {"servers", servers_text(servers)});
    return std::make_shared<const std::vector<IpAddr>>(std::move(servers));
  }
  auto nameservers = system_nameservers(resolv_conf, stub_upstreams);
  if (!nameservers) return std::unexpected(std::move(nameservers.error()));
  std::vector<IpAddr> v4;
  std::vector<IpAddr> v6;
  for (const auto& server : *nameservers) {
    if (auto valid = validate_server(server); !valid) return std::unexpected(std::move(valid.error()));
    // Has to be a reference: a copy would take the address and leave v4 and v6 empty.
    auto& family = server.is_v4() ? v4 : v6;
    retain(family, server);
  }
  std::vector<IpAddr> servers = std::move(v4);
  servers.insert(servers.end(), v6.begin(), v6.end());
  // Through retain, a fallback that the system file already names keeps its place and is not
  // queried twice.
  retain(servers, FALLBACK_PRIMARY);
  retain(servers, FALLBACK_SECONDARY);
  // The fallbacks go first when space runs out: three distinct system servers and two fallbacks
  // make five, and the cut to four drops 1.0.0.1. Four system servers leave room for neither.
  if (servers.size() > DNS_SERVER_LIMIT) servers.resize(DNS_SERVER_LIMIT);
  VLOG_INFO(LOG_TARGET, "userspace gateway DNS proxy ready", {"servers", servers_text(servers)});
  return std::make_shared<const std::vector<IpAddr>>(std::move(servers));
}

}  // namespace mesh_vpn::userspace_gateway::dns
