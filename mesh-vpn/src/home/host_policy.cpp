#include "mesh_vpn/home/host_policy.hpp"

#include <algorithm>

#include "platform/utf8.hpp"
#include "relay_lib/config/unicode_text.hpp"

namespace mesh_vpn::home {

namespace {

bool is_plain_interface_name(std::string_view name) {
  if (name.empty() || name.size() > HOME_INTERFACE_NAME_MAX_BYTES) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A braced interface GUID such as {6B29FC40-CA47-1067-B31D-00DD010662DA}, in either case.
bool is_braced_guid(std::string_view name) {
  constexpr std::size_t BRACED_GUID_LEN = 38;
  if (name.size() != BRACED_GUID_LEN || name.front() != '{' || name.back() != '}') return false;
  const std::string_view body = name.substr(1, BRACED_GUID_LEN - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? body[i] != '-' : !is_hex_digit(body[i])) return false;
  }
  return true;
}

}  // namespace

const std::string& HomeInterfaceSelection::name() const {
  return std::visit([](const auto& interface) -> const std::string& { return interface.name; }, form);
}

std::expected<void, VpnError> HomeInterfaceSelection::validate() const {
  if (!is_plain_interface_name(name()) && !is_braced_guid(name())) {
    return std::unexpected(VpnError::config("Home interface name is invalid"));
  }
  const auto* hardware = std::get_if<HardwareInterface>(&form);
  if (hardware == nullptr) {
    return std::unexpected(VpnError::config("Android network selection requires the Android host runtime"));
  }
  const auto& mac = hardware->hardware_address;
  const bool all_zero = std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
  if (all_zero || (mac[0] & 0x01) != 0) {
    return std::unexpected(VpnError::config("Home interface hardware address is invalid"));
  }
  return {};
}

std::expected<void, VpnError> validate_display_name(std::string_view text) {
  if (text.empty() || text.size() > HOME_DISPLAY_NAME_MAX_BYTES || !platform::is_valid_utf8(text) ||
      relay_lib::config::contains_control_character(text)) {
    return std::unexpected(VpnError::config("Home display name is invalid"));
  }
  return {};
}

}  // namespace mesh_vpn::home
