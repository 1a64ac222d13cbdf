#include "mesh_vpn/home/access_password.hpp"

#include "platform/utf8.hpp"
#include "relay_lib/config/unicode_text.hpp"

namespace mesh_vpn::home {

namespace {

bool acceptable_password(std::string_view text) {
  return !text.empty() && text.size() <= HOME_ACCESS_PASSWORD_MAX_BYTES && platform::is_valid_utf8(text) &&
         !relay_lib::config::contains_control_character(text);
}

VpnError password_error() {
  return VpnError::config("Home access password must be 1-" + std::to_string(HOME_ACCESS_PASSWORD_MAX_BYTES) +
                          " bytes without control characters");
}

}  // namespace

std::expected<HomeAccessPassword, VpnError> HomeAccessPassword::create(std::string&& text) {
  // Taken into a wiping holder first, so a refused text is wiped when the holder goes.
  platform::SecretString secret(std::move(text));
  if (!acceptable_password(secret.expose())) return std::unexpected(password_error());
  return HomeAccessPassword(std::move(secret));
}

std::expected<HomeAccessPassword, VpnError> HomeAccessPassword::create(std::string_view text) {
  return create(std::string(text));
}

}  // namespace mesh_vpn::home
