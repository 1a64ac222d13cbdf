#pragma once
// The PHC string format of password hashes:
//   $<id>[$v=<version>][$<param>=<value>(,<param>=<value>)*][$<salt>[$<hash>]]
// read strictly: names of 1 to 32 characters [a-z0-9-], values of 1 to 64 characters
// [A-Za-z0-9/+.-], each parameter once, a decimal version without leading zeros, a salt of
// 4 to 64 such characters, and a hash in unpadded standard base64 of 10 to 64 bytes.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mesh_vpn::admission::password_access {

struct PhcString {
  std::string_view id;
  std::optional<std::uint32_t> version;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::optional<std::string_view> salt;
  std::optional<std::string_view> hash;
};

// Views into `text`, or nothing when it is not a PHC string.
std::optional<PhcString> parse_phc_string(std::string_view text);

}  // namespace mesh_vpn::admission::password_access
