#pragma once
// Readers of the tables of the relay-network configuration, shared by the document readers.

#include <string>

#include "relay_lib/config/bandwidth_config.hpp"
#include "relay_lib/config/network_config.hpp"
#include "relay_lib/config/stats_config.hpp"
#include "relay_lib/config/toml_reader.hpp"

namespace relay_lib::config::detail {

ReadResult<StatsConfig> read_stats_config(const toml::node& node, const std::string& path);
ReadResult<OtlpConfig> read_otlp_config(const toml::node& node, const std::string& path);
ReadResult<BandwidthConfig> read_bandwidth_config(const toml::node& node, const std::string& path);
ReadResult<DifficultyPresets> read_difficulty_presets(const toml::node& node, const std::string& path);

}  // namespace relay_lib::config::detail
