#pragma once
// Where the maker's service lives and which extra certificate the engine trusts for it.
// Production uses the built-in base address and the system's trust store; tests point the
// engine at their own service with two environment variables. Certificate and host-name
// verification stay on whatever the environment says.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mesh_vpn::service_endpoint {

// The service's base address (scheme and host, no trailing slash); also the audience of
// every proof the host signs.
inline constexpr std::string_view DEFAULT_BASE_ADDRESS = "https://service.vantorel.example";
// Replaces the base address.
inline constexpr const char* BASE_ADDRESS_VARIABLE = "VANTOREL_SERVICE_URL";
// A PEM file of certificates trusted besides the system's.
inline constexpr const char* TRUST_ANCHOR_VARIABLE = "VANTOREL_SERVICE_CA_FILE";

struct ServiceEndpoint {
  std::string base_address;
  std::optional<std::filesystem::path> extra_trust_anchor;
};

// Read once per call; an empty variable counts as unset.
ServiceEndpoint from_environment();

}  // namespace mesh_vpn::service_endpoint
