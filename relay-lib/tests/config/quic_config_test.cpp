#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "relay_lib/config/network_config.hpp"
#include "validation_outcome.hpp"

namespace relay_lib::config {
namespace {

QuicConfig defaults() {
  QuicConfig config;
  config.bind_addr = "0.0.0.0:8888";
  config.idle_timeout_ms = 15'000;
  config.keep_alive_interval_ms = 5'000;
  return config;
}

TEST(QuicConfigValidateTest, EachBoundHasItsText) {
  constexpr std::string_view WINDOWS =
      "quic.flow_control requires positive windows and a high connection window at least as large as the stream and "
      "baseline windows";
  constexpr std::string_view BUDGET = "quic.flow_control incremental budget must fund at least one high-credit connection";
  struct Case {
    std::string_view name;
    std::function<void(QuicConfig&)> change;
    std::string_view error;  // empty: passes
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, ""},
      {"zero stream window", [](auto& c) { c.flow_control.stream_receive_window_bytes = 0; }, WINDOWS},
      {"zero baseline window", [](auto& c) { c.flow_control.baseline_connection_receive_window_bytes = 0; }, WINDOWS},
      {"high window below stream window", [](auto& c) { c.flow_control.connection_receive_window_bytes = 8'388'607; },
       WINDOWS},
      {"no concurrent connections", [](auto& c) { c.max_concurrent_connections = 0; },
       "quic.max_concurrent_connections must be greater than zero"},
      {"uni streams at u32 max", [](auto& c) { c.max_concurrent_uni_streams = 4'294'967'295u; },
       "quic concurrent stream limits exceed transport range"},
      {"bidi streams at u32 max", [](auto& c) { c.max_concurrent_bidi_streams = 4'294'967'295u; },
       "quic concurrent stream limits exceed transport range"},
      {"uni streams one below", [](auto& c) { c.max_concurrent_uni_streams = 4'294'967'294u; }, ""},
      {"idle timeout 0", [](auto& c) { c.idle_timeout_ms = 0; }, "quic.idle_timeout_ms must fit a positive transport timeout"},
      {"idle timeout 2^32", [](auto& c) { c.idle_timeout_ms = 4'294'967'296u; },
       "quic.idle_timeout_ms must fit a positive transport timeout"},
      {"idle timeout 2^32 - 1", [](auto& c) { c.idle_timeout_ms = 4'294'967'295u; }, ""},
      {"no send window", [](auto& c) { c.send_window = 0; }, "quic.send_window must be positive"},
      {"block larger than the baseline window", [](auto& c) { c.max_block_size = 2'202'010; },
       "quic.max_block_size must not exceed the configured baseline connection or stream receive window"},
      {"block larger than the stream window",
       [](auto& c) {
         c.flow_control.baseline_connection_receive_window_bytes = 4'000'000;
         c.flow_control.stream_receive_window_bytes = 1'000'000;
         c.max_block_size = 1'000'001;
       },
       "quic.max_block_size must not exceed the configured baseline connection or stream receive window"},
      // Defaults: 6,291,456 + 14,575,207 = 20,866,663 bytes of high credit per connection.
      {"budget one short", [](auto& c) { c.flow_control.incremental_transport_credit_budget_bytes = 20'866'662; }, BUDGET},
      {"budget exact", [](auto& c) { c.flow_control.incremental_transport_credit_budget_bytes = 20'866'663; }, ""},
      {"no increment, zero budget",
       [](auto& c) {
         c.send_window = 2'097'152;
         c.flow_control.connection_receive_window_bytes = 8'388'608;
         c.flow_control.baseline_connection_receive_window_bytes = 8'388'608;
         c.flow_control.incremental_transport_credit_budget_bytes = 0;
       },
       ""},
      {"increments overflow",
       [](auto& c) {
         c.send_window = UINT64_MAX;
         c.flow_control.baseline_connection_receive_window_bytes = 1'048'576;
       },
       "quic high send and receive window increments overflow"},
      {"first failing check wins",
       [](auto& c) {
         c.send_window = 0;
         c.max_concurrent_connections = 0;
       },
       "quic.max_concurrent_connections must be greater than zero"},
  };
  for (const Case& c : cases) {
    QuicConfig config = defaults();
    c.change(config);
    const auto result = config.validate();
    testing::expect_outcome(result, c.error, c.name);
  }
}

}  // namespace
}  // namespace relay_lib::config
