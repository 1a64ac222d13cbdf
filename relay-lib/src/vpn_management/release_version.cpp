#include "relay_lib/vpn_management/release_version.hpp"

#include <array>
#include <charconv>

namespace relay_lib::vpn_management {

std::expected<ReleaseVersion, ManagementError> ReleaseVersion::from_str(std::string_view text) {
  const std::unexpected invalid(ManagementErrorKind::InvalidReleaseVersion);
  if (text.empty()) return invalid;
  // Pre-release and build suffixes are refused before anything else is looked at.
  if (text.find_first_of("+-") != std::string_view::npos) return invalid;

  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    if (count == parts.size()) return invalid;
    parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return invalid;

  std::array<std::uint32_t, 3> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return invalid;
    for (char c : part) {
      if (c < '0' || c > '9') return invalid;
    }
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (error != std::errc() || end != part.data() + part.size()) return invalid;
  }
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace relay_lib::vpn_management
