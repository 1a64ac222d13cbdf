#include "relay_lib/config/stats_config.hpp"

#include <cmath>

#include "relay_lib/config/operator_data.hpp"

namespace relay_lib::config {

namespace {

std::string telemetry_url(std::string_view path) {
  return "https://" + std::string(operator_data::telemetry_host()) + std::string(path);
}

bool starts_with_authority(std::string_view authority, std::string_view host) {
  if (authority == host) return true;
  return authority.size() > host.size() && authority.starts_with(host) && authority[host.size()] == ':';
}

std::string_view authority_of(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find_first_of("/?#"));
}

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_label_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string default_otlp_endpoint() { return telemetry_url("/metrics"); }
std::string default_otlp_logs_endpoint() { return telemetry_url("/logs"); }
std::string default_otlp_traces_endpoint() { return telemetry_url("/traces"); }

bool has_safe_endpoint_authority(std::string_view after_scheme) {
  const std::string_view authority = authority_of(after_scheme);
  if (authority.empty()) return false;
  for (char c : authority) {
    if (c == '@' || is_ascii_white_space(c)) return false;
  }
  return true;
}

bool is_https_endpoint(std::string_view endpoint) {
  constexpr std::string_view scheme = "https://";
  return endpoint.starts_with(scheme) && has_safe_endpoint_authority(endpoint.substr(scheme.size()));
}

bool is_loopback_http_endpoint(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  if (!endpoint.starts_with(scheme)) return false;
  const std::string_view rest = endpoint.substr(scheme.size());
  if (!has_safe_endpoint_authority(rest)) return false;
  const std::string_view authority = authority_of(rest);
  return starts_with_authority(authority, "localhost") || starts_with_authority(authority, "127.0.0.1") ||
         starts_with_authority(authority, "[::1]");
}

std::expected<void, ConfigError> validate_otlp_endpoint(std::string_view endpoint) {
  if (endpoint.size() > OTLP_ENDPOINT_MAX_BYTES)
    return std::unexpected(ConfigError::Kind::OtlpEndpointTooLong);
  if (is_https_endpoint(endpoint) || is_loopback_http_endpoint(endpoint)) return {};
  return std::unexpected(ConfigError::Kind::OtlpEndpointScheme);
}

std::expected<void, ConfigError> validate_otlp_resource_label(std::string_view label) {
  bool plain = !label.empty();
  for (char c : label) plain = plain && is_label_character(c);
  if (!plain) {
    return std::unexpected(ConfigError::Kind::OtlpLabelCharacters);
  }
  if (label.size() > OTLP_RESOURCE_LABEL_MAX_BYTES)
    return std::unexpected(ConfigError::Kind::OtlpLabelTooLong);
  return {};
}

std::expected<void, ConfigError> validate_trace_sample_ratio(double ratio) {
  if (!std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) {
    return std::unexpected(ConfigError::Kind::TraceSampleRatio);
  }
  return {};
}

std::expected<void, ConfigError> validate_export_interval_seconds(std::uint64_t seconds) {
  if (seconds < OTLP_EXPORT_INTERVAL_MIN_SECONDS || seconds > OTLP_EXPORT_INTERVAL_MAX_SECONDS) {
    return std::unexpected(ConfigError::Kind::ExportInterval);
  }
  return {};
}

std::expected<void, ConfigError> validate_export_timeout_seconds(std::uint64_t seconds) {
  if (seconds < OTLP_EXPORT_TIMEOUT_MIN_SECONDS || seconds > OTLP_EXPORT_TIMEOUT_MAX_SECONDS) {
    return std::unexpected(ConfigError::Kind::ExportTimeout);
  }
  return {};
}

}  // namespace relay_lib::config
