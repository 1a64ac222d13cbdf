#pragma once
// Skips a Data-space packet number now and then, at random and ever further apart, so a peer
// that acknowledges packets it never received is caught (RFC 9000 §21.4).

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/log.hpp"
#include "veltra_proto/connection/spaces/packet_space.hpp"
#include "veltra_proto/packet/header.hpp"
#include "veltra_proto/range_set/range.hpp"
#include "veltra_proto/transport_error.hpp"

namespace veltra_proto::connection::spaces {

// The connection's random generator as the filter uses it.
template <class R>
concept SkipRandom = requires(R& rng) {
  { rng.next_u32() } -> std::same_as<std::uint32_t>;
  { rng.next_u64() } -> std::same_as<std::uint64_t>;
};

class PacketNumberFilter {
 public:
  static constexpr std::string_view LOG_TARGET = "veltra_proto::connection::spaces";
  static constexpr std::string_view UNSENT_PACKET_ACKED = "unsent packet acked";

  // The first skip falls in [0, 64): the top 6 bits of one random word.
  template <SkipRandom R>
  explicit PacketNumberFilter(R& rng) : next_skip_(rng.next_u32() >> 26) {}

  // The number for the next Data-space packet, stepping over the skip.
  template <SkipRandom R>
  std::uint64_t allocate(R& rng, PacketSpace& data) {
    const std::uint64_t number = data.take_packet_number();
    if (number != next_skip_) return number;
    VLOG_TRACE(LOG_TARGET, "skipping pn " + std::to_string(number));
    previous_skip_ = number;
    // The next skip lies beyond the number handed out now; otherwise a draw of exactly
    // that number would never come round and skipping would stop for good.
    const std::uint64_t low = std::max(power_of_two(exponent_), number + 2);
    next_skip_ = uniform_in(rng, low, std::max(low, power_of_two(exponent_ + 1)));
    if (exponent_ < 64) ++exponent_;
    return data.take_packet_number();
  }

  // The number the next Data-space packet will carry.
  std::uint64_t preview(const PacketSpace& data) const {
    return data.next_packet_number == next_skip_ ? data.next_packet_number + 1 : data.next_packet_number;
  }

  // An acknowledged range (half-open) of the Data space that holds the last skipped number
  // is PROTOCOL_VIOLATION "unsent packet acked".
  std::expected<void, TransportError> verify_ack(SpaceId space, Range acked) const;

  std::uint64_t next_skip() const { return next_skip_; }
  std::optional<std::uint64_t> previous_skip() const { return previous_skip_; }
  std::uint32_t exponent() const { return exponent_; }

 private:
  // 2^e, saturating at 2^64 - 1.
  static std::uint64_t power_of_two(std::uint32_t e) { return e >= 64 ? ~std::uint64_t{0} : std::uint64_t{1} << e; }

  // Uniform in [low, high) by rejection, so no value is favoured.
  template <SkipRandom R>
  static std::uint64_t uniform_in(R& rng, std::uint64_t low, std::uint64_t high) {
    const std::uint64_t width = high - low;
    if (width == 0) return low;
    const std::uint64_t reject_below = (0 - width) % width;  // 2^64 mod width
    for (;;) {
      const std::uint64_t draw = rng.next_u64();
      if (draw >= reject_below) return low + draw % width;
    }
  }

  std::uint64_t next_skip_;
  std::optional<std::uint64_t> previous_skip_;
  std::uint32_t exponent_ = 6;
};

}  // namespace veltra_proto::connection::spaces
