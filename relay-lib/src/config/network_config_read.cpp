#include "relay_lib/config/network_config.hpp"
#include "section_readers.hpp"

namespace relay_lib::config {

namespace detail {

namespace {

ReadResult<pow::PowMode> read_pow_mode(const toml::node& node, const std::string& path) {
  auto byte = read_u8(node, path);
  if (!byte) return std::unexpected(std::move(byte.error()));
  auto mode = pow::pow_mode_from_byte(*byte);
  if (!mode) return std::unexpected(error_at(node, path, pow::to_string(mode.error())));
  return *mode;
}

// A difficulty as a table of its keys, or as their eight values in an array in the order
// express, t_cost, m_cost, p_cost, n_bits, hash_len_chars, compression_level,
// compression_type. DifficultyConfig and Difficulty share the keys and both forms.
template <class Fields>
ReadResult<Fields> read_difficulty_fields(const toml::node& node, const std::string& path,
                                          std::string_view type_name) {
  Fields config;
  if (const toml::array* array = node.as_array()) {
    constexpr std::size_t FIELDS = 8;
    if (array->size() != FIELDS) {
      return std::unexpected(error_at(node, path, "invalid length " + std::to_string(array->size()) + ", expected " +
                                                      std::string(type_name) + " with 8 elements"));
    }
    std::optional<ReadError> error;
    auto take = [&](std::size_t i, auto reader, auto& out) {
      if (error) return;
      auto value = reader(*array->get(i), element_path(path, i));
      if (!value) {
        error = std::move(value.error());
      } else {
        out = *value;
      }
    };
    take(0, read_pow_mode, config.express);
    take(1, read_u32, config.t_cost);
    take(2, read_u32, config.m_cost);
    take(3, read_u8, config.p_cost);
    take(4, read_u8, config.n_bits);
    take(5, read_u8, config.hash_len_chars);
    take(6, read_u8, config.compression_level);
    take(7, read_u8, config.compression_type);
    if (error) return std::unexpected(std::move(*error));
    return config;
  }
  auto fields = FieldReader::open(node, path, type_name);
  if (!fields) return std::unexpected(std::move(fields.error()));
  fields->optional("express", config.express, read_pow_mode)
      .required("t_cost", config.t_cost, read_u32)
      .required("m_cost", config.m_cost, read_u32)
      .required("p_cost", config.p_cost, read_u8)
      .required("n_bits", config.n_bits, read_u8)
      .required("hash_len_chars", config.hash_len_chars, read_u8)
      .required("compression_level", config.compression_level, read_u8)
      .required("compression_type", config.compression_type, read_u8);
  return std::move(*fields).finish(config);
}

ReadResult<DifficultyConfig> read_difficulty_config(const toml::node& node, const std::string& path) {
  return read_difficulty_fields<DifficultyConfig>(node, path, "struct DifficultyConfig");
}

// The difficulty of a `Fixed` rule.
ReadResult<pow::Difficulty> read_difficulty(const toml::node& node, const std::string& path) {
  return read_difficulty_fields<pow::Difficulty>(node, path, "struct Difficulty");
}

// A rule is the text "None" or "Dynamic", or a table whose single key `Fixed` holds a
// difficulty.
ReadResult<pow::DifficultyRule> read_difficulty_rule(const toml::node& node, const std::string& path) {
  constexpr std::string_view VARIANTS = "expected one of `Fixed`, `Dynamic`, `None`";
  if (const auto* text = node.as_string()) {
    const std::string& name = text->get();
    if (name == "None") return pow::DifficultyRule::none();
    if (name == "Dynamic") return pow::DifficultyRule::dynamic();
    if (name == "Fixed") return std::unexpected(error_at(node, path, "invalid type: unit variant, expected newtype variant"));
    return std::unexpected(error_at(node, path, "unknown variant `" + name + "`, " + std::string(VARIANTS)));
  }
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, path, "enum DifficultyRule"));
  if (table->size() != 1) {
    return std::unexpected(error_at(node, path, "invalid value: map with " + std::to_string(table->size()) +
                                                    " keys, expected enum DifficultyRule with a single key"));
  }
  // The iterator owns the pair it hands out: keep it alive while the pair is used.
  const auto entry = table->begin();
  const auto& [key, value] = *entry;
  const std::string variant(key.str());
  if (variant == "Fixed") {
    auto difficulty = read_difficulty(value, child_path(path, "Fixed"));
    if (!difficulty) return std::unexpected(std::move(difficulty.error()));
    return pow::DifficultyRule::fixed(*difficulty);
  }
  if (variant == "None" || variant == "Dynamic") {
    return std::unexpected(error_at(value, child_path(path, variant), "invalid type: newtype variant, expected unit variant"));
  }
  return std::unexpected(error_at(node, path, "unknown variant `" + variant + "`, " + std::string(VARIANTS)));
}

ReadResult<pow::CommandRuleTable> read_rule_table(const toml::node& node, const std::string& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, path, "a map"));
  pow::CommandRuleTable rules;
  for (const auto& [key, value] : *table) {
    auto rule = read_difficulty_rule(value, child_path(path, key.str()));
    if (!rule) return std::unexpected(std::move(rule.error()));
    rules.emplace_back(std::string(key.str()), std::move(*rule));
  }
  return rules;
}

ReadResult<DHTConfig> read_dht_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct DHTConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  DHTConfig config;
  fields->required("k", config.k, read_u64)
      .required("alpha", config.alpha, read_u64)
      .required("bucket_count", config.bucket_count, read_u64)
      .required("refresh_interval", config.refresh_interval, read_u64)
      .optional("allow_discovery_by_other_relays", config.allow_discovery_by_other_relays, read_bool)
      .optional("store_cache_capacity_bytes", config.store_cache_capacity_bytes, read_u64);
  return std::move(*fields).finish(config);
}

ReadResult<ScalingConfig> read_scaling_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct ScalingConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  ScalingConfig config;
  fields->required("target_bps", config.target_bps, read_f64)
      .required("update_interval_seconds", config.update_interval_seconds, read_f64);
  return std::move(*fields).finish(config);
}

ReadResult<QuicFlowControlConfig> read_flow_control_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct QuicFlowControlConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  QuicFlowControlConfig config;
  fields->optional("baseline_connection_receive_window_bytes", config.baseline_connection_receive_window_bytes, read_u32)
      .optional("stream_receive_window_bytes", config.stream_receive_window_bytes, read_u32)
      .optional("connection_receive_window_bytes", config.connection_receive_window_bytes, read_u32)
      .optional("incremental_transport_credit_budget_bytes", config.incremental_transport_credit_budget_bytes,
                read_u64);
  return std::move(*fields).finish(config);
}

ReadResult<QuicConfig> read_quic_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct QuicConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  QuicConfig config;
  fields->required("bind_addr", config.bind_addr, read_text)
      .optional("bind_addr_v6", config.bind_addr_v6, read_text)
      .required("idle_timeout_ms", config.idle_timeout_ms, read_u64)
      .required("keep_alive_interval_ms", config.keep_alive_interval_ms, read_u64)
      .optional("hole_punching", config.hole_punching, read_bool)
      .optional("ipv6", config.ipv6, read_bool)
      .optional("initial_window", config.initial_window, read_u64)
      .optional("send_window", config.send_window, read_u64)
      .optional("flow_control", config.flow_control, read_flow_control_config)
      .optional("max_connections", config.max_connections, read_u32)
      .optional("max_concurrent_uni_streams", config.max_concurrent_uni_streams, read_u32)
      .optional("max_concurrent_bidi_streams", config.max_concurrent_bidi_streams, read_u32)
      .optional("max_block_size", config.max_block_size, read_u64)
      .optional("recv_buffer_reserve", config.recv_buffer_reserve, read_u64)
      .optional("session_cache_capacity", config.session_cache_capacity, read_u64)
      .optional("max_concurrent_connections", config.max_concurrent_connections, read_u64)
      .optional("gossip_seen_capacity", config.gossip_seen_capacity, read_u64)
      .optional("gossip_seen_ttl_secs", config.gossip_seen_ttl_secs, read_u64)
      .optional("stream_read_timeout_secs", config.stream_read_timeout_secs, read_u64);
  return std::move(*fields).finish(std::move(config));
}

ReadResult<std::set<std::string>> read_text_set(const toml::node& node, const std::string& path) {
  auto list = read_text_list(node, path);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::set<std::string>(list->begin(), list->end());
}

ReadResult<RoutingConfig> read_routing_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct RoutingConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  RoutingConfig config;
  fields->required("relay_ping_interval_seconds", config.relay_ping_interval_seconds, read_u64)
      .required("capacity_weight", config.capacity_weight, read_f64)
      .required("latency_weight", config.latency_weight, read_f64)
      .required("min_required_bps", config.min_required_bps, read_f64)
      .optional("circuit_max_blocks", config.circuit_max_blocks, read_u64)
      .optional("verify_timeout_secs", config.verify_timeout_secs, read_u64)
      .optional("high_latency_relays", config.high_latency_relays, read_text_set)
      .optional("first_ping_delay_seconds", config.first_ping_delay_seconds, read_u64)
      .optional("maintenance_interval_seconds", config.maintenance_interval_seconds, read_u64)
      .optional("max_circuits", config.max_circuits, read_u64);
  return std::move(*fields).finish(std::move(config));
}

ReadResult<SecurityConfig> read_security_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct SecurityConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  SecurityConfig config;
  fields->optional("skip_signing", config.skip_signing, read_bool);
  return std::move(*fields).finish(config);
}

ReadResult<AccessControlConfig> read_access_control_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct AccessControlConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  AccessControlConfig config;
  fields->optional("ip_whitelist_enabled", config.ip_whitelist_enabled, read_bool)
      .optional("ip_blacklist_enabled", config.ip_blacklist_enabled, read_bool)
      .optional("pub_key_whitelist_enabled", config.pub_key_whitelist_enabled, read_bool)
      .optional("pub_key_blacklist_enabled", config.pub_key_blacklist_enabled, read_bool)
      .optional("ip_whitelist", config.ip_whitelist, read_text_list)
      .optional("ip_blacklist", config.ip_blacklist, read_text_list)
      .optional("pub_key_whitelist", config.pub_key_whitelist, read_text_list)
      .optional("pub_key_blacklist", config.pub_key_blacklist, read_text_list);
  return std::move(*fields).finish(std::move(config));
}

// A non-negative integer stays an integer; any other number is a float.
ReadResult<MegabitsPerSecondInput> read_megabits(const toml::node& node, const std::string& path) {
  if (const auto* integer = node.as_integer(); integer != nullptr && integer->get() >= 0) {
    return MegabitsPerSecondInput(static_cast<std::uint64_t>(integer->get()));
  }
  if (auto number = read_f64(node, path)) return MegabitsPerSecondInput(*number);
  return std::unexpected(error_at(node, path, "data did not match any variant of untagged enum MegabitsPerSecondInput"));
}

}  // namespace

ReadResult<DifficultyPresets> read_difficulty_presets(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct DifficultyPresets");
  if (!fields) return std::unexpected(std::move(fields.error()));
  DifficultyPresets presets;
  fields->required("relay_handshake", presets.relay_handshake, read_difficulty_config)
      .required("client_handshake", presets.client_handshake, read_difficulty_config)
      .optional("cmd_difficulty", presets.cmd_difficulty, read_rule_table);
  return std::move(*fields).finish(std::move(presets));
}

ReadResult<BandwidthConfig> read_bandwidth_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct BandwidthConfigInput");
  if (!fields) return std::unexpected(std::move(fields.error()));
  BandwidthConfigInput input;
  BandwidthConfig& settings = input.settings;
  fields->optional("enabled", settings.enabled, read_bool)
      .optional("constant_capacity", settings.constant_capacity, read_bool)
      .optional("capacity_bytes_per_second", input.capacity_bytes_per_second, read_u64)
      .optional("capacity_mbit_per_second", input.capacity_mbit_per_second, read_megabits)
      .optional("host_capacity_percent", settings.host_capacity_percent, read_u8)
      .optional("host_interface", settings.host_interface, read_text)
      .optional("allocation_interval_milliseconds", settings.allocation_interval_milliseconds, read_u64)
      .optional("identity_state_ttl_seconds", settings.identity_state_ttl_seconds, read_u64)
      .optional("max_managed_identities", settings.max_managed_identities, read_u64)
      .optional("default_priority", settings.default_priority, read_u32)
      .optional("work_quantum_bytes", settings.work_quantum_bytes, read_u32)
      .optional("administrator_identities", settings.administrator_identities, read_text_list)
      .optional("identity_policy_path", settings.identity_policy_path, read_text);
  if (fields->failed()) return std::unexpected(std::move(*fields).finish().error());
  // The conversion is part of reading the section, so its failure is a reading failure.
  auto config = to_bandwidth_config(input);
  if (!config) return std::unexpected(fields->table_error(to_string(config.error())));
  return std::move(*config);
}

}  // namespace detail

ReadResult<NetworkConfig> read_network_config(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  NetworkConfig config;
  FieldReader fields = FieldReader::root(*document);
  fields.required("difficulty", config.difficulty, detail::read_difficulty_presets)
      .required("dht", config.dht, detail::read_dht_config)
      .required("scaling", config.scaling, detail::read_scaling_config)
      .required("quic", config.quic, detail::read_quic_config)
      .required("routing", config.routing, detail::read_routing_config)
      .required("monitoring", config.monitoring, detail::read_stats_config)
      .optional("security", config.security, detail::read_security_config)
      .optional("access_control", config.access_control, detail::read_access_control_config)
      .optional("bandwidth", config.bandwidth, detail::read_bandwidth_config);
  return std::move(fields).finish(std::move(config));
}

}  // namespace relay_lib::config
