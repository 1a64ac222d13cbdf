#include "veltra_proto/config/relay_transport.hpp"

#include <algorithm>

#include "congestion/arith.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra_proto {

namespace {

VarInt saturating_varint(std::uint64_t value) { return VarInt::from_u64(std::min(value, VarInt::MAX)).value(); }

// Room for datagrams of a 64th of the largest block, plus 16 KiB.
constexpr std::uint64_t DATAGRAM_BLOCK_DIVISOR = 64;
constexpr std::uint64_t DATAGRAM_EXTRA = 16'384;

}  // namespace

TransportConfig relay_transport_config(const RelayTransportSettings& settings) {
  using congestion::sat_add;
  auto bbr3 = std::make_shared<congestion::Bbr3Config>();
  bbr3->initial_window = settings.initial_window;

  TransportConfig config = TransportConfig::default_with_adaptive_loss_recovery();
  config.fair_scheduling(false)
      .max_idle_timeout(saturating_varint(settings.idle_timeout_ms))
      .keep_alive_interval(settings.keep_alive_interval)
      .assumed_rtt(std::chrono::milliseconds(1))
      .ack_frequency(AckFrequencySettings{VarInt::constant(1), std::chrono::milliseconds(1), VarInt::constant(2)})
      .max_concurrent_bidi_streams(saturating_varint(sat_add(settings.max_bidi_streams, 1)))
      .max_concurrent_uni_streams(saturating_varint(sat_add(settings.max_uni_streams, 1)))
      .datagram_receive_limit(
          static_cast<std::size_t>(sat_add(settings.max_block_size / DATAGRAM_BLOCK_DIVISOR, DATAGRAM_EXTRA)))
      .stream_receive_window(saturating_varint(settings.stream_receive_window))
      .receive_window(saturating_varint(settings.receive_window))
      .send_window(settings.send_window)
      .congestion_controller_factory(std::move(bbr3));
  return config;
}

}  // namespace veltra_proto
