/*
 * Gathers suggested DNS resolvers from network interfaces and from resolver configuration files,
 * then orders them. Both sources feed `push_resolver`, which alone filters, removes duplicates and
 * enforces the size limit on the caller's list. Since duplicates are judged against what is
 * already listed, the order in which sources are collected affects the result. An error stops the
 * collection but leaves earlier suggestions in the list.
 */
#include "home_setup/inventory_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/utf8.hpp"
#include "relay_lib/config/unicode_text.hpp"

namespace mesh_vpn::home_setup::inventory {

namespace resolvers_detail {

using platform::net::IpAddr;

// Rules out the unspecified address and multicast. In IPv4 the top four bits 0xE cover first
// octets 224 to 239 (0xE0 to 0xEF); in IPv6 multicast has the first byte 0xFF.
bool cannot_be_resolver(IpAddr address) {
  if (address.is_v4()) return address.v4_bits() == 0 || (address.v4_bits() >> 28) == 0xE;
  return address.value() == 0 || (address.value() >> 120) == 0xFF;
}

HomeSetupError system_error(int error) {
  return HomeSetupError::inventory(std::error_code(error, std::system_category()).message());
}

// The first two tokens of a line split on Unicode White_Space.
std::pair<std::string_view, std::string_view> first_two_tokens(std::string_view line) {
  std::string_view tokens[2];
  std::size_t found = 0;
  std::size_t at = 0;
  std::size_t start = std::string_view::npos;
  while (at < line.size() && found < 2) {
    const auto character = relay_lib::config::decode_character(line, at);
    // A character that does not decode counts as part of a token, not as a separator.
    const bool space = character.code_point && relay_lib::config::is_white_space(*character.code_point);
    if (space && start != std::string_view::npos) {
      tokens[found++] = line.substr(start, at - start);
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += character.length;
  }
  // A token that runs to the end of the line has no space to close it, so it is taken here. A line
  // with one token leaves the second empty.
  if (found < 2 && start != std::string_view::npos) tokens[found++] = line.substr(start);
  return {tokens[0], tokens[1]};
}

// Closes the descriptor when the read is done.
struct ResolverFileDescriptor {
  // Negative after a failed open, and then not closed. The holder must not be copied, as each copy
  // would close the same descriptor.
  int fd;
  ~ResolverFileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace resolvers_detail

bool is_loopback(platform::net::IpAddr address) {
  return address.is_v4() ? (address.v4_bits() >> 24) == 127 : address.value() == 1;
}

std::expected<void, HomeSetupError> push_resolver(std::vector<HomeResolverSuggestion>& suggestions,
                                                  platform::net::IpAddr address, HomeResolverSource source,
                                                  std::optional<std::string_view> interface) {
  // An unusable address is skipped as a success, so one bad entry does not stop the collection.
  if (resolvers_detail::cannot_be_resolver(address)) return {};
  const platform::net::SocketAddr socket{address, DNS_PORT};
  const bool duplicate = std::any_of(suggestions.begin(), suggestions.end(), [&](const HomeResolverSuggestion& seen) {
    if (seen.address != socket) return false;
    // Without an interface, an address already listed from anywhere is a duplicate. With one, only
    // the same address on the same interface is: a server shared by two interfaces is listed
    // twice, but a later file entry for it adds nothing.
    return !interface || (seen.interface && *seen.interface == *interface);
  });
  if (duplicate) return {};
  // Tested after the duplicate check, so a full list still accepts repeats and only a new entry is
  // an error.
  if (suggestions.size() == RESOLVER_SUGGESTIONS_MAX) return std::unexpected(HomeSetupError(HomeSetupError::Kind::ResolverBound));
  HomeResolverSuggestion suggestion;
  if (interface) suggestion.interface = std::string(*interface);
  suggestion.address = socket;
  suggestion.source = source;
  suggestion.loopback = is_loopback(address);
  suggestions.push_back(std::move(suggestion));
  return {};
}

void sort_resolvers(std::vector<HomeResolverSuggestion>& suggestions) {
  std::stable_sort(suggestions.begin(), suggestions.end(),
                   [](const HomeResolverSuggestion& a, const HomeResolverSuggestion& b) {
                     // False sorts before true, so loopback resolvers come last whatever their
                     // source. Sources follow their enum order, and the stable sort keeps entries
                     // that differ only by interface in the order they were collected.
                     return std::tie(a.loopback, a.source, a.address) < std::tie(b.loopback, b.source, b.address);
                   });
}

std::expected<void, HomeSetupError> collect_interface_resolvers(std::span<const HomeInterfaceCandidate> candidates,
                                                                std::span<const SystemInterface> interfaces,
                                                                std::vector<HomeResolverSuggestion>& suggestions) {
  std::set<std::string_view> eligible;
  for (const HomeInterfaceCandidate& candidate : candidates) {
    if (candidate.eligible) eligible.insert(candidate.system_name());
  }
  for (const SystemInterface& interface : interfaces) {
    if (!eligible.contains(interface.name)) continue;
    for (const platform::net::IpAddr& server : interface.dns_servers) {
      auto pushed = push_resolver(suggestions, server, HomeResolverSource::InterfaceDns, interface.name);
      if (!pushed) return pushed;
    }
  }
  return {};
}

std::expected<void, HomeSetupError> read_resolver_text(std::string_view content, HomeResolverSource source,
                                                       std::vector<HomeResolverSuggestion>& suggestions) {
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // Moves on before the line is examined, so each `continue` below goes to the next line.
    // Without a newline the rest is the last line.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Applies to every line reached, comments included, so bad bytes in an otherwise ignored line
    // still fail the read.
    if (!platform::is_valid_utf8(line)) {
      return std::unexpected(HomeSetupError::inventory("stream did not contain valid UTF-8"));
    }
    const auto [keyword, value] = resolvers_detail::first_two_tokens(line);
    // The keyword must match exactly, so other directives and lines such as "#nameserver" are
    // passed over.
    if (keyword != "nameserver") continue;
    const std::optional<platform::net::IpAddr> address = platform::net::parse_ip(value);
    if (!address) continue;
    auto pushed = push_resolver(suggestions, *address, source, std::nullopt);
    if (!pushed) return pushed;
  }
  return {};
}

std::expected<void, HomeSetupError> read_resolver_file(const std::filesystem::path& path, HomeResolverSource source,
                                                       std::vector<HomeResolverSuggestion>& suggestions) {
  struct stat metadata {};
  // A path that cannot be examined or is not a regular file means no suggestions, not an error.
  // `stat` follows symbolic links, so a link to a regular file is read.
  if (::stat(path.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return {};
  if (static_cast<std::uint64_t>(metadata.st_size) > RESOLVER_FILE_MAX_BYTES) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::ResolverBound));
  }
  const resolvers_detail::ResolverFileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(resolvers_detail::system_error(errno));
  // One byte more than allowed tells a file that grew since its metadata was read.
  std::string content(RESOLVER_FILE_MAX_BYTES + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(file.fd, content.data() + filled, content.size() - filled);
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(resolvers_detail::system_error(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > RESOLVER_FILE_MAX_BYTES) return std::unexpected(HomeSetupError(HomeSetupError::Kind::ResolverBound));
  // Cuts the unused zero bytes, which would otherwise be parsed as part of the text.
  content.resize(filled);
  return read_resolver_text(content, source, suggestions);
}

}  // namespace mesh_vpn::home_setup::inventory
