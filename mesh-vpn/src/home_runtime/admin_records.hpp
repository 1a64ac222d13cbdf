#pragma once
// What crosses between the Home host runtime and the browser administration: the device row,
// the two refusals with their stable JSON codes and the sentences the owner reads, and the
// password-access state. JSON is written compactly, keys in a fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mesh_vpn::home_runtime {

enum class HomePairingError : std::uint8_t {
  HostStopped,
  AccountNotLinked,
  Busy,
  Changed,
  UnknownDevice,
  Internal,
  PairingUnavailable,
};

// The stable code ("host_stopped") and the owner's sentence.
std::string_view code(HomePairingError error);
std::string_view to_string(HomePairingError error);
// The code as a JSON string, quotes included.
std::string to_json(HomePairingError error);

namespace password_access {

enum class HomePasswordAccessError : std::uint8_t { InvalidPassword, Storage, Internal };

std::string_view code(HomePasswordAccessError error);
std::string_view to_string(HomePasswordAccessError error);
std::string to_json(HomePasswordAccessError error);

}  // namespace password_access

using password_access::HomePasswordAccessError;

// One row of the device list.
struct HostDevice {
  std::string identity;
  std::string display_name;
  bool confirmed = false;
  bool connected = false;  // holds a live lease in the attached run's admission
  friend bool operator==(const HostDevice&, const HostDevice&) = default;
};

// {"identity":...,"display_name":...,"confirmed":...,"connected":...}
std::string to_json(const HostDevice& device);

struct HomePasswordAccessState {
  bool configured = false;
  std::optional<std::string> host_address;  // none when it could not be encoded
  friend bool operator==(const HomePasswordAccessState&, const HomePasswordAccessState&) = default;
};

}  // namespace mesh_vpn::home_runtime
