#pragma once
// The `monitoring` section of the relay-network configuration and its `monitoring.otlp`
// table. The host reads and checks them with the rest of the configuration but starts no
// metrics listener and no export from them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_lib/config/defaults.hpp"
#include "relay_lib/config/error.hpp"

namespace relay_lib::config {

inline constexpr std::size_t OTLP_ENDPOINT_MAX_BYTES = 2048;
inline constexpr std::size_t OTLP_RESOURCE_LABEL_MAX_BYTES = 128;
inline constexpr std::uint64_t OTLP_EXPORT_INTERVAL_MIN_SECONDS = 10;
inline constexpr std::uint64_t OTLP_EXPORT_INTERVAL_MAX_SECONDS = 3600;
inline constexpr std::uint64_t OTLP_EXPORT_TIMEOUT_MIN_SECONDS = 1;
inline constexpr std::uint64_t OTLP_EXPORT_TIMEOUT_MAX_SECONDS = 30;

// HTTPS URLs of the operator's telemetry service; a new text on each call.
std::string default_otlp_endpoint();
std::string default_otlp_logs_endpoint();
std::string default_otlp_traces_endpoint();

struct OtlpConfig {
  bool enabled = true;
  std::string endpoint = default_otlp_endpoint();
  bool logs_enabled = true;
  std::string logs_endpoint = default_otlp_logs_endpoint();
  bool traces_enabled = true;
  std::string traces_endpoint = default_otlp_traces_endpoint();
  double trace_sample_ratio = 0.01;
  std::uint64_t export_interval_seconds = 30;
  std::uint64_t export_timeout_seconds = 5;
  std::optional<std::string> instance_id;
  std::optional<std::string> site;
  std::optional<std::string> region;

  friend bool operator==(const OtlpConfig&, const OtlpConfig&) = default;
};

struct StatsConfig {
  bool enabled = true;
  std::string host;  // required in the document
  std::uint16_t port = 8008;
  bool json_metrics_only = false;
  bool autostart = false;
  std::vector<std::string> metrics_whitelist;
  std::vector<std::string> admin_public_keys = default_admin_public_keys();
  OtlpConfig otlp;

  friend bool operator==(const StatsConfig&, const StatsConfig&) = default;
};

// The authority (text up to the first "/", "?" or "#") is non-empty and holds no "@" and
// no ASCII white space.
bool has_safe_endpoint_authority(std::string_view after_scheme);
bool is_https_endpoint(std::string_view endpoint);
// Plain HTTP to localhost, 127.0.0.1 or [::1] only.
bool is_loopback_http_endpoint(std::string_view endpoint);

// The rules applied while reading; each fails with its own kind.
std::expected<void, ConfigError> validate_otlp_endpoint(std::string_view endpoint);
std::expected<void, ConfigError> validate_otlp_resource_label(std::string_view label);
std::expected<void, ConfigError> validate_trace_sample_ratio(double ratio);
std::expected<void, ConfigError> validate_export_interval_seconds(std::uint64_t seconds);
std::expected<void, ConfigError> validate_export_timeout_seconds(std::uint64_t seconds);

}  // namespace relay_lib::config
