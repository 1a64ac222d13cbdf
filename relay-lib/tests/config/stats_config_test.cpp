#include "relay_lib/config/stats_config.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace relay_lib::config {
namespace {

constexpr std::string_view HTTPS_ONLY = "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback";
constexpr std::string_view TOO_LONG = "OTLP endpoint exceeds 2048 bytes";
constexpr std::string_view LABEL_CHARACTERS =
    "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'";

TEST(OtlpEndpointTest, HttpsOrLoopbackHttp) {
  const std::string long_https = "https://collector.example.net/" + std::string(2048 - 30, 'p');
  ASSERT_EQ(long_https.size(), 2048u);
  const std::pair<std::string, std::string_view> cases[] = {
      {"https://collector.example.net/v1/metrics", ""},
      {"https://collector.example.net", ""},
      {"https://collector.example.net:4318?x=1", ""},
      {"https://collector.example.net/a@b", ""},  // "@" after the first "/" is part of the path
      {"HTTPS://collector.example.net/v1", HTTPS_ONLY},
      {"https://", HTTPS_ONLY},
      {"https:///metrics", HTTPS_ONLY},
      {"https://user@collector.example.net/", HTTPS_ONLY},
      {"https://collector example.net/", HTTPS_ONLY},
      {"https://collector.example.net\t/", HTTPS_ONLY},
      {"http://localhost:4318/v1/metrics", ""},
      {"http://localhost", ""},
      {"http://127.0.0.1", ""},
      {"http://[::1]:4318", ""},
      {"http://localhostile/", HTTPS_ONLY},
      {"http://127.0.0.2/", HTTPS_ONLY},
      {"http://[::1]x/", HTTPS_ONLY},
      {"http://collector.example.net/", HTTPS_ONLY},
      {"http://user@localhost/", HTTPS_ONLY},
      {"ftp://localhost/", HTTPS_ONLY},
      {long_https, ""},
      {long_https + "p", TOO_LONG},
  };
  for (const auto& [endpoint, error] : cases) {
    const auto result = validate_otlp_endpoint(endpoint);
    if (error.empty()) {
      EXPECT_TRUE(result.has_value()) << endpoint << ": " << to_string(result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << endpoint;
      EXPECT_EQ(to_string(result.error()), error) << endpoint;
    }
  }
  EXPECT_TRUE(validate_otlp_endpoint(default_otlp_endpoint()).has_value());
  EXPECT_TRUE(default_otlp_logs_endpoint().ends_with("/logs"));
}

TEST(OtlpSettingsTest, LabelsAndNumericBounds) {
  const std::pair<std::string, std::string_view> labels[] = {
      {"relay-1.site_a", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "OTLP resource label exceeds 128 bytes"},
      {std::string(128, 'a') + " ", LABEL_CHARACTERS},  // the character test comes first
      {"", LABEL_CHARACTERS},
      {" relay", LABEL_CHARACTERS},
      {"relay one", LABEL_CHARACTERS},
      {"r\u00E9lay", LABEL_CHARACTERS},
  };
  for (const auto& [label, error] : labels) {
    const auto result = validate_otlp_resource_label(label);
    if (error.empty()) {
      EXPECT_TRUE(result.has_value()) << label;
    } else {
      EXPECT_EQ(to_string(result.error()), error) << label;
    }
  }

  const double inf = std::numeric_limits<double>::infinity();
  for (double ratio : {0.0, 1.0, 0.01}) EXPECT_TRUE(validate_trace_sample_ratio(ratio).has_value()) << ratio;
  for (double ratio : {1.0000001, -0.1, inf, std::nan("")}) {
    EXPECT_EQ(to_string(validate_trace_sample_ratio(ratio).error()),
              "OTLP trace sample ratio must be between 0 and 1")
        << ratio;
  }
  for (std::uint64_t seconds : {10u, 3600u}) EXPECT_TRUE(validate_export_interval_seconds(seconds).has_value());
  for (std::uint64_t seconds : {9u, 3601u}) {
    EXPECT_EQ(to_string(validate_export_interval_seconds(seconds).error()),
              "OTLP export interval must be between 10 and 3600 seconds");
  }
  for (std::uint64_t seconds : {1u, 30u}) EXPECT_TRUE(validate_export_timeout_seconds(seconds).has_value());
  for (std::uint64_t seconds : {0u, 31u}) {
    EXPECT_EQ(to_string(validate_export_timeout_seconds(seconds).error()),
              "OTLP export timeout must be between 1 and 30 seconds");
  }
}

}  // namespace
}  // namespace relay_lib::config
