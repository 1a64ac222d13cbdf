#pragma once
// The host's Home policy (table `home_host` of the VPN configuration) and a client's Home
// preferences (table `home_client`), with the checks that belong to the records themselves.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/home/ids.hpp"
#include "mesh_vpn/home/sharing.hpp"
#include "mesh_vpn/home_types.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::home {

inline constexpr std::size_t HOME_DISPLAY_NAME_MAX_BYTES = 48;
inline constexpr std::size_t HOME_INTERFACE_NAME_MAX_BYTES = 15;

// The network interface whose networks are the home networks, by name and hardware address.
struct HardwareInterface {
  std::string name;
  std::array<std::uint8_t, 6> hardware_address{};
  friend bool operator==(const HardwareInterface&, const HardwareInterface&) = default;
};

// An interface of the Android host runtime by its network handle; never valid on this host.
struct AndroidInterface {
  std::string name;
  std::uint64_t android_network = 0;
  friend bool operator==(const AndroidInterface&, const AndroidInterface&) = default;
};

struct HomeInterfaceSelection {
  std::variant<HardwareInterface, AndroidInterface> form;

  const std::string& name() const;
  // The name (1 to 15 bytes of letters, digits, "-", "." and "_", or a braced interface
  // GUID), then the form (Android is refused), then the hardware address (neither all zero
  // nor a group address). VpnError::Config with the rule's text.
  std::expected<void, VpnError> validate() const;
  friend bool operator==(const HomeInterfaceSelection&, const HomeInterfaceSelection&) = default;
};

struct HostHomePolicy {
  std::string display_name;
  HomePolicyGeneration generation;
  HomeInterfaceSelection selected_interface;
  std::vector<platform::net::IpNet> approved_networks;
  bool allow_home_internet = false;
  platform::net::SocketAddr strict_resolver;
  bool loopback_resolver_explicitly_accepted = false;
  friend bool operator==(const HostHomePolicy&, const HostHomePolicy&) = default;
};

struct HomeDnsPreferences {
  bool home_only_strict = true;
  bool home_internet_strict = true;
  friend bool operator==(const HomeDnsPreferences&, const HomeDnsPreferences&) = default;
};

enum class HomeClientAccess : std::uint8_t { Paired, Password };

struct HomeClientProfile {
  HomeConnectionMode requested_mode = HomeConnectionMode::HomeOnly;
  HomeDnsPreferences dns_preferences;
  HomeClientAccess access = HomeClientAccess::Paired;
  sharing::SharingVisibility sharing_visibility = sharing::SharingVisibility::Visible;
  friend bool operator==(const HomeClientProfile&, const HomeClientProfile&) = default;
};

// What home-network detection hands over before the policy is built and validated.
struct HomeSetupDraft {
  std::string display_name;
  platform::net::SocketAddr strict_resolver;
  HomeInterfaceSelection selected_interface;
  bool loopback_resolver_explicitly_accepted = false;
  bool allow_home_internet = false;
};

// 1 to 48 bytes without control characters (U+0000..U+001F, U+007F..U+009F), else
// VpnError::Config "Home display name is invalid".
std::expected<void, VpnError> validate_display_name(std::string_view text);

}  // namespace mesh_vpn::home
