#pragma once
// The receiver's acknowledgement state of one packet-number space: which packet numbers to
// acknowledge and when an ACK must go out (RFC 9000 §13.2, and the ACK-frequency extension's
// thresholds).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "veltra_proto/connection/spaces/duplicate_window.hpp"
#include "veltra_proto/range_set/array_range_set.hpp"

namespace veltra_proto::connection::spaces {

using platform::Duration;
using platform::Instant;

class PendingAcks {
 public:
  // Ranges beyond this many drop the lowest one.
  static constexpr std::size_t MAX_RANGES = 64;
  // More non-ack-eliciting packets than this since the last ACK force one.
  static constexpr std::uint64_t MAX_NON_ELICITING_RUN = 10;

  // Accounts an authenticated packet. True: the caller arms the max-ACK-delay timer.
  bool packet_received(Instant now, std::uint64_t number, bool ack_eliciting, const DuplicateWindow& dedup);
  // Adds a packet number to acknowledge.
  void add_received(std::uint64_t number, Instant now);
  // An ACK must be written now.
  bool ack_due() const { return ack_now_ && !ranges_.empty(); }
  // Ack-eliciting packets wait for an ACK that is not due yet.
  bool ack_owed() const { return eliciting_since_ack_ != 0 && !ranges_.empty(); }
  // Called as every packet is composed: a long run of non-eliciting packets forces an ACK.
  void check_non_eliciting_run();
  void on_acks_written();
  // Time since the largest packet number arrived; 0 without one.
  Duration delay_since_largest(Instant now) const;
  // The max-ACK-delay timer fired.
  void on_ack_delay_expiry() { ack_now_ = eliciting_since_ack_ != 0; }
  // Stops acknowledging numbers up to and including number: the peer has seen those
  // acknowledgements (RFC 9000 §13.2.4).
  void forget_through(std::uint64_t number);
  // An ACK must go out without waiting (ECN-CE, IMMEDIATE_ACK).
  void set_immediate_ack_required() { ack_now_ = true; }

  void set_ack_eliciting_threshold(std::uint64_t value) { ack_eliciting_threshold_ = value; }
  void set_reordering_threshold(std::uint64_t value) { reordering_threshold_ = value; }

  const ArrayRangeSet& ranges() const { return ranges_; }
  bool ack_now() const { return ack_now_; }
  std::uint64_t eliciting_since_ack() const { return eliciting_since_ack_; }
  std::uint64_t non_eliciting_since_ack() const { return non_eliciting_since_ack_; }
  std::uint64_t ack_eliciting_threshold() const { return ack_eliciting_threshold_; }
  std::uint64_t reordering_threshold() const { return reordering_threshold_; }
  std::optional<Instant> first_eliciting_since_ack() const { return first_eliciting_since_ack_; }
  std::optional<std::pair<std::uint64_t, Instant>> newest_packet() const { return newest_packet_; }
  std::optional<std::uint64_t> largest_eliciting_received() const { return largest_eliciting_received_; }
  std::optional<std::uint64_t> largest_acked() const { return largest_acked_; }

 private:
  // Whether the packet just counted makes the peer's loss detection need an ACK now.
  bool out_of_order(std::uint64_t number, std::uint64_t previous_largest, const DuplicateWindow& dedup) const;

  bool ack_now_ = false;
  std::uint64_t eliciting_since_ack_ = 0;
  std::uint64_t non_eliciting_since_ack_ = 0;
  std::uint64_t ack_eliciting_threshold_ = 1;
  std::uint64_t reordering_threshold_ = 1;
  std::optional<Instant> first_eliciting_since_ack_;
  ArrayRangeSet ranges_;
  std::optional<std::pair<std::uint64_t, Instant>> newest_packet_;
  std::optional<std::uint64_t> largest_eliciting_received_;
  std::optional<std::uint64_t> largest_acked_;
};

}  // namespace veltra_proto::connection::spaces
