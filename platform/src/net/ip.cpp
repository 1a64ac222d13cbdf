#include "platform/net/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace platform::net {

namespace ip_text {

// inet_pton needs a terminated string; anything longer than an address is not one.
std::optional<IpAddr> parse_of_family(int family, std::string_view text) {
  char terminated[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof terminated) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  if (family == AF_INET) {
    V4Octets octets{};
    if (inet_pton(AF_INET, terminated, octets.data()) != 1) return std::nullopt;
    return IpAddr::v4(octets);
  }
  V6Octets octets{};
  if (inet_pton(AF_INET6, terminated, octets.data()) != 1) return std::nullopt;
  return IpAddr::v6(octets);
}

// Decimal digits only, at most `max_digits` of them (0: any number); nothing above `max`.
std::optional<unsigned> parse_decimal(std::string_view text, std::size_t max_digits, unsigned max) {
  if (text.empty() || (max_digits != 0 && text.size() > max_digits)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text, std::size_t max_port_digits) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const auto port = parse_decimal(text.substr(colon + 1), max_port_digits, 65535);
  if (!port) return std::nullopt;
  std::optional<IpAddr> address;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    address = parse_of_family(AF_INET6, host.substr(1, host.size() - 2));
  } else {
    address = parse_of_family(AF_INET, host);
  }
  if (!address) return std::nullopt;
  return SocketAddr{*address, static_cast<std::uint16_t>(*port)};
}

std::string v6_text(const V6Octets& octets) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((octets[2 * i] << 8) | octets[2 * i + 1]);
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xFFFF;
  if (mapped) {
    return "::ffff:" + std::to_string(octets[12]) + "." + std::to_string(octets[13]) + "." +
           std::to_string(octets[14]) + "." + std::to_string(octets[15]);
  }
  // RFC 5952 section 4.2: the longest run of two or more zero groups, the first on a tie.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  if (best_length < 2) best_start = 8;
  std::string out;
  char buffer[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, groups[i], 16);
    (void)ec;
    out.append(buffer, end);
  }
  return out;
}

}  // namespace ip_text

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ip_text::parse_of_family(AF_INET6, text);
  return ip_text::parse_of_family(AF_INET, text);
}

std::optional<IpNet> parse_net(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ip(text.substr(0, slash));
  auto prefix = ip_text::parse_decimal(text.substr(slash + 1), 3, 999);
  if (!address || !prefix) return std::nullopt;
  return IpNet::make(*address, *prefix);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) { return ip_text::parse_socket_addr(text, 5); }

std::optional<SocketAddr> parse_socket_addr_padded_port(std::string_view text) {
  return ip_text::parse_socket_addr(text, 0);
}

std::string to_string(IpAddr address) {
  if (address.is_v6()) return ip_text::v6_text(address.v6_octets());
  const auto octets = address.v4_octets();
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::string to_string(const IpNet& network) {
  return to_string(network.address()) + "/" + std::to_string(network.prefix());
}

std::string to_string(const SocketAddr& address) {
  if (address.ip.is_v6()) return "[" + to_string(address.ip) + "]:" + std::to_string(address.port);
  return to_string(address.ip) + ":" + std::to_string(address.port);
}

}  // namespace platform::net

std::size_t std::hash<platform::net::IpAddr>::operator()(const platform::net::IpAddr& address) const noexcept {
  // FNV-1a style over the family and sixteen octets (an IPv4 address padded with zeros).
  std::size_t hash = address.is_v6() ? 0x9E3779B97F4A7C15ull : 0;
  const auto bytes = address.bytes();
  for (std::size_t i = 0; i < 16; ++i) hash = (hash ^ (i < bytes.size() ? bytes[i] : 0)) * 0x100000001B3ull;
  return hash;
}
