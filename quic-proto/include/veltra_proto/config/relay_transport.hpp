#pragma once
// The transport of connections to relays: adaptive loss recovery, BBRv3, frequent ACKs, no
// fair scheduling and limits taken from the relay-network configuration.

#include <cstdint>

#include "platform/clock.hpp"
#include "veltra_proto/config/transport_config.hpp"

namespace veltra_proto {

// What the relay-network configuration (and its caller) decide; defaults are those of the
// built-in relay settings.
struct RelayTransportSettings {
  std::uint64_t idle_timeout_ms = 60'000;
  platform::Duration keep_alive_interval = std::chrono::seconds(5);
  std::uint64_t max_bidi_streams = 16;
  std::uint64_t max_uni_streams = 1'024;
  std::uint64_t max_block_size = 1'048'576;
  std::uint64_t stream_receive_window = 8'388'608;
  std::uint64_t receive_window = 16'777'216;
  std::uint64_t send_window = 8'388'608;
  std::uint64_t initial_window = 12'000;
};

// Starts from TransportConfig::default_with_adaptive_loss_recovery. Values beyond a
// variable-length integer saturate at its largest value.
TransportConfig relay_transport_config(const RelayTransportSettings& settings);

}  // namespace veltra_proto
