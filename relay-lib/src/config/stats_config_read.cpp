#include "section_readers.hpp"

namespace relay_lib::config::detail {

namespace {

// A check whose failure the reader reports by its text.
template <class Check>
auto with_error_text(Check check) {
  return [check](const auto& value) -> std::expected<void, std::string> {
    if (auto ok = check(value); !ok) return std::unexpected(to_string(ok.error()));
    return {};
  };
}

ReadResult<std::string> read_endpoint(const toml::node& node, const std::string& path) {
  return checked(read_text, with_error_text(validate_otlp_endpoint))(node, path);
}

ReadResult<std::string> read_resource_label(const toml::node& node, const std::string& path) {
  return checked(read_text, with_error_text(validate_otlp_resource_label))(node, path);
}

}  // namespace

ReadResult<OtlpConfig> read_otlp_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct OtlpConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  OtlpConfig config;
  fields->optional("enabled", config.enabled, read_bool)
      .optional("endpoint", config.endpoint, read_endpoint)
      .optional("logs_enabled", config.logs_enabled, read_bool)
      .optional("logs_endpoint", config.logs_endpoint, read_endpoint)
      .optional("traces_enabled", config.traces_enabled, read_bool)
      .optional("traces_endpoint", config.traces_endpoint, read_endpoint)
      .optional("trace_sample_ratio", config.trace_sample_ratio,
                checked(read_f64, with_error_text(validate_trace_sample_ratio)))
      .optional("export_interval_seconds", config.export_interval_seconds,
                checked(read_u64, with_error_text(validate_export_interval_seconds)))
      .optional("export_timeout_seconds", config.export_timeout_seconds,
                checked(read_u64, with_error_text(validate_export_timeout_seconds)))
      .optional("instance_id", config.instance_id, read_resource_label)
      .optional("site", config.site, read_resource_label)
      .optional("region", config.region, read_resource_label);
  return std::move(*fields).finish(std::move(config));
}

ReadResult<StatsConfig> read_stats_config(const toml::node& node, const std::string& path) {
  auto fields = FieldReader::open(node, path, "struct StatsConfig");
  if (!fields) return std::unexpected(std::move(fields.error()));
  StatsConfig config;
  fields->optional("enabled", config.enabled, read_bool)
      .required("host", config.host, read_text)
      .optional("port", config.port, read_u16)
      .optional("json_metrics_only", config.json_metrics_only, read_bool)
      .optional("autostart", config.autostart, read_bool)
      .optional("metrics_whitelist", config.metrics_whitelist, read_text_list)
      .optional("admin_public_keys", config.admin_public_keys, read_text_list)
      .optional("otlp", config.otlp, read_otlp_config);
  return std::move(*fields).finish(std::move(config));
}

}  // namespace relay_lib::config::detail
