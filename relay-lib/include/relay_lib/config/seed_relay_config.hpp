#pragma once
// The seed-relay list document: `[[relay]]` tables in document order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_lib/config/read_error.hpp"

namespace relay_lib::config {

struct SeedRelay {
  std::string address;  // host name and port
  std::optional<std::string> name;
  std::optional<std::string> region;
  friend bool operator==(const SeedRelay&, const SeedRelay&) = default;
};

struct SeedRelayConfig {
  std::vector<SeedRelay> relay;
};

ReadResult<SeedRelayConfig> read_seed_relay_config(std::string_view text);

}  // namespace relay_lib::config
