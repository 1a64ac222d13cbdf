// The diagnostic events through which BBRv3's model can be watched. They are built only when
// DEBUG is enabled for the target, so a disabled event costs one level check.

#include <array>
#include <charconv>
#include <string_view>

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/congestion/bbr3.hpp"

namespace veltra_proto::congestion {

namespace {

using platform::log::Field;
using platform::log::Level;

// Room for any 128-bit decimal.
using DecimalBuffer = std::array<char, 40>;

std::string_view u128_text(unsigned __int128 value, DecimalBuffer& buffer) {
  char* end = buffer.data() + buffer.size();
  char* at = end;
  do {
    *--at = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return {at, static_cast<std::size_t>(end - at)};
}

std::uint64_t micros(Duration d) { return d.count() > 0 ? static_cast<std::uint64_t>(d.count() / 1000) : 0; }

// An optional field is the empty text when absent.
template <typename T>
Field optional_field(std::string_view name, bool present, T value) {
  return present ? Field(name, value) : Field(name, std::string_view());
}

}  // namespace

void Bbr3::log_model_round() const {
  if (!platform::log::enabled(LOG_TARGET, Level::Debug)) return;
  // A minimum RTT not yet known is "the largest number of seconds".
  DecimalBuffer min_rtt_buffer;
  const unsigned __int128 min_rtt_us = s_.min_rtt ? static_cast<unsigned __int128>(micros(*s_.min_rtt))
                                                  : static_cast<unsigned __int128>(U64_MAX) * 1'000'000u;
  const bool has_sample = s_.sample.has_value();
  const RateSample sample = s_.sample.value_or(RateSample{});
  const Field fields[] = {
      {"controller_instance_id", instance_id()},
      {"state", to_string(s_.state)},
      {"round", s_.round_count},
      {"delivered_bytes", s_.delivered},
      {"lost_bytes", s_.lost},
      {"inflight_bytes", s_.bytes_in_flight},
      {"cwnd_bytes", s_.cwnd},
      {"extra_acked_bytes", s_.extra_acked},
      {"extra_acked_delivered_bytes", s_.extra_acked_delivered},
      {"max_inflight_bytes", s_.max_inflight},
      {"offload_budget_bytes", s_.offload_budget},
      {"pacing_bytes_per_second", s_.pacing_rate},
      {"bandwidth_bytes_per_second", s_.bandwidth},
      {"max_bandwidth_bytes_per_second", static_cast<double>(s_.max_bandwidth)},
      {"short_term_bandwidth_bytes_per_second", s_.short_term_bandwidth},
      {"min_rtt_us", u128_text(min_rtt_us, min_rtt_buffer)},
      {"long_term_inflight_bytes", s_.long_term_inflight},
      {"short_term_inflight_bytes", s_.short_term_inflight},
      {"app_limited_until_bytes", s_.app_limited_until},
      {"sample_app_limited", has_sample && sample.app_limited},
      optional_field("sample_rtt_us", has_sample, micros(sample.rtt)),
      optional_field("sample_delivery_bytes_per_second", has_sample, sample.delivery_rate),
      optional_field("sample_lost_bytes", has_sample, sample.lost),
      optional_field("sample_send_inflight_bytes", has_sample, sample.in_flight_at_send),
  };
  platform::log::write(Level::Debug, LOG_TARGET, "BBRv3 model round", fields);
}

void Bbr3::log_short_term_bound(double previous_bandwidth, std::uint64_t previous_inflight) const {
  const bool has_sample = s_.sample.has_value();
  const RateSample sample = s_.sample.value_or(RateSample{});
  const Field fields[] = {
      {"controller_instance_id", instance_id()},
      {"state", to_string(s_.state)},
      {"round", s_.round_count},
      {"delivered_bytes", s_.delivered},
      {"maximum_bandwidth_bytes_per_second", static_cast<double>(s_.max_bandwidth)},
      {"latest_bandwidth_bytes_per_second", s_.latest_bandwidth},
      {"latest_inflight_bytes", s_.latest_inflight},
      {"previous_bandwidth_bytes_per_second", previous_bandwidth},
      {"resulting_bandwidth_bytes_per_second", s_.short_term_bandwidth},
      {"previous_inflight_bytes", previous_inflight},
      {"resulting_inflight_bytes", s_.short_term_inflight},
      {"cwnd_limited", s_.cwnd_limited_last_round},
      optional_field("sample_delivered_bytes", has_sample, sample.delivered),
      optional_field("sample_interval_us", has_sample, micros(sample.interval)),
      optional_field("sample_send_elapsed_us", has_sample, micros(sample.send_elapsed)),
      optional_field("sample_ack_elapsed_us", has_sample, micros(sample.ack_elapsed)),
      optional_field("sample_packet_number", has_sample, sample.packet_number),
      optional_field("sample_packet_space", has_sample, packet::debug_name(sample.space)),
      {"sample_app_limited", has_sample && sample.app_limited},
  };
  platform::log::write(Level::Debug, LOG_TARGET, "BBRv3 short-term loss bound", fields);
}

void Bbr3::log_loss_inflight_bound(const LostPacketRecord& packet, Instant now, std::uint64_t loss_sample,
                                   std::uint64_t inflight_at_loss, std::uint64_t target_inflight,
                                   std::uint64_t previous_bound) const {
  const DeliverySnapshot& snap = *packet.snapshot;
  const Duration age = packet.send_time ? saturating_since(now, *packet.send_time) : Duration::zero();
  const Field fields[] = {
      {"controller_instance_id", instance_id()},
      {"state", to_string(s_.state)},
      {"round", s_.round_count},
      {"space", packet::debug_name(packet.space)},
      {"packet_number", packet.packet_number},
      {"packet_bytes", packet.size},
      {"packet_age_us", micros(age)},
      {"send_inflight_bytes", snap.bytes_in_flight},
      {"send_lost_bytes", snap.lost},
      {"cumulative_lost_bytes", s_.lost},
      {"loss_sample_bytes", loss_sample},
      {"loss_prefix_inflight_bytes", inflight_at_loss},
      {"sample_app_limited", snap.app_limited},
      {"target_inflight_bytes", target_inflight},
      {"previous_bound_bytes", previous_bound},
      {"resulting_bound_bytes", s_.long_term_inflight},
  };
  platform::log::write(Level::Debug, LOG_TARGET, "BBRv3 loss inflight bound", fields);
}

}  // namespace veltra_proto::congestion
