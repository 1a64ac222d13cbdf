// The allowed-device list comes from the configuration file and the administration: one
// entry per line here. What normalizes is trimmed, free of blanks and repeats, in the given
// order, and every entry is a public identity.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/peer_access.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> entries;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const std::size_t newline = rest.find('\n');
    entries.emplace_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  const auto normalized = mesh_vpn::peer_access::normalize_whitelist(entries);
  if (!normalized) return 0;
  std::set<std::string> seen;
  std::size_t from = 0;
  for (const std::string& identity : *normalized) {
    if (!seen.insert(identity).second) __builtin_trap();
    if (!relay_lib::crypto::AsymCrypt::verifying_key_from_string(identity)) __builtin_trap();
    // Each entry comes from a later input line than the one before it.
    while (from < entries.size() && entries[from].find(identity) == std::string::npos) ++from;
    if (from == entries.size()) __builtin_trap();
    ++from;
  }
  const auto controller = mesh_vpn::peer_access::access_controller(true, *normalized);
  for (const std::string& identity : *normalized) {
    if (!controller->pub_key_allowed(identity)) __builtin_trap();
  }
  return 0;
}
