#pragma once
// The password a device without pairing presents for Home access. It lives only in memory,
// is wiped when dropped, cannot be printed and compares in constant time.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "platform/secret.hpp"

namespace mesh_vpn::home {

inline constexpr std::size_t HOME_ACCESS_PASSWORD_MAX_BYTES = 256;

class HomeAccessPassword {
 public:
  // 1 to 256 bytes without control characters (U+0000..U+001F, U+007F..U+009F), else
  // VpnError::Config "Home access password must be 1-256 bytes without control characters".
  // The owned form takes the text over; a refused text is wiped before it is released.
  static std::expected<HomeAccessPassword, VpnError> create(std::string&& text);
  // Copies the text into a fresh buffer first.
  static std::expected<HomeAccessPassword, VpnError> create(std::string_view text);

  std::string_view expose() const { return text_.expose(); }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const HomeAccessPassword&, const HomeAccessPassword&) = default;

 private:
  explicit HomeAccessPassword(platform::SecretString text) : text_(std::move(text)) {}
  platform::SecretString text_;
};

}  // namespace mesh_vpn::home
