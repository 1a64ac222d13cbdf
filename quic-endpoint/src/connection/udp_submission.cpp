/*
 * Turns the steps of a transmit's life into saturating counters and wait times. generated() stores
 * an instant in drive_poll_, and accepted() measures from it as the socket takes the bytes. Full
 * acceptance, a send error or retirement clears the instant. Only one instant is held, so a
 * transmit has to reach one of these ends before the next generated(), which would overwrite its
 * start.
 */
#include "udp_submission.hpp"

#include <algorithm>
#include <limits>

#include "platform/log.hpp"

namespace veltra::connection {

namespace udp_submission_detail {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Whole microseconds from `from` to `to` (zero when `to` is earlier). The difference is
// taken unsigned: any two instants are less than 2^64 ns apart, so it cannot overflow.
std::uint64_t micros_between(platform::Instant from, platform::Instant to) {
  if (to <= from) return 0;
  // Both counts are cast before the subtraction, so a negative count wraps back correctly: from -5
  // to 10 gives 15.
  const auto nanos = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(from.time_since_epoch().count());
  // The remainder is dropped: 1,999 ns counts as 1 us, and a wait below 1,000 ns adds nothing to a
  // total.
  return nanos / 1000;
}

}  // namespace udp_submission_detail

std::optional<UdpSubmission> UdpSubmission::for_controller(const veltra_proto::congestion::Controller& controller) {
  if (!platform::log::enabled(UDP_SUBMISSION_TARGET, platform::log::Level::Debug)) return std::nullopt;
  if (!controller.pacing_decision().is_rate()) return std::nullopt;
  return UdpSubmission();
}

void UdpSubmission::add(std::uint64_t& counter, std::uint64_t amount) {
  std::uint64_t sum = 0;
  // The builtin leaves the wrapped sum on overflow, so it is replaced: U64_MAX - 2 plus 5 would
  // become 2 and is stored as U64_MAX. The flag is shared by all counters and is never cleared.
  if (__builtin_add_overflow(counter, amount, &sum)) {
    sum = udp_submission_detail::U64_MAX;
    overflowed_ = true;
  }
  counter = sum;
}

void UdpSubmission::generated(platform::Instant step_start, std::size_t size) {
  // The wait runs from the start of the step, not from this call, so time spent in the step before
  // the transmit was ready is included.
  drive_poll_ = step_start;
  add(counters_.generated_transmits, 1);
  add(counters_.generated_bytes, size);
}

void UdpSubmission::accepted(std::size_t offset, std::size_t size, std::size_t bytes, std::size_t datagrams,
                             platform::Instant now) {
  add(counters_.accepted_bytes, bytes);
  add(counters_.accepted_datagrams, datagrams);
  // Bytes and datagrams are counted even without a start instant; the per-transmit counters below
  // need one.
  if (!drive_poll_) return;
  const std::uint64_t residence = udp_submission_detail::micros_between(*drive_poll_, now);
  // offset already includes these bytes, so equality means nothing was accepted before. For a size
  // of 3,000 taken as 1,200 and then 1,800, the first call matches here (1,200 == 1,200) and
  // counts as partial; the second has offset 3,000 and matches only the size. A transmit taken
  // whole matches both.
  if (offset == bytes) {
    add(counters_.first_accepted_transmits, 1);
    add(counters_.first_accept_from_drive_poll_total_us, residence);
    counters_.first_accept_from_drive_poll_max_us = std::max(counters_.first_accept_from_drive_poll_max_us, residence);
  }
  if (offset == size) {
    add(counters_.fully_accepted_transmits, 1);
    add(counters_.full_accept_from_drive_poll_total_us, residence);
    counters_.full_accept_from_drive_poll_max_us = std::max(counters_.full_accept_from_drive_poll_max_us, residence);
    drive_poll_.reset();
  } else {
    add(counters_.partial_accepts, 1);
  }
}

void UdpSubmission::send_error_discarded(std::size_t offset, std::size_t unaccepted) {
  add(counters_.send_error_discarded_transmits, 1);
  add(counters_.send_error_discarded_bytes, unaccepted);
  // A nonzero offset means the peer may have been sent part of this transmit, while unaccepted
  // covers only the rest.
  if (offset > 0) add(counters_.send_error_partially_accepted_transmits, 1);
  drive_poll_.reset();
}

void UdpSubmission::retired_buffered(std::size_t offset, std::size_t unaccepted) {
  add(counters_.retired_buffered_transmits, 1);
  add(counters_.retired_buffered_bytes, unaccepted);
  if (offset > 0) add(counters_.retired_partially_accepted_transmits, 1);
  drive_poll_.reset();
}

void UdpSubmission::report() const {
  // The level is checked again because it may have changed since for_controller() made the record.
  if (!platform::log::enabled(UDP_SUBMISSION_TARGET, platform::log::Level::Debug)) return;
  using platform::log::Field;
  const Counters& c = counters_;
  // An id that was never set is written as an empty string, so the event has the same fields
  // either way.
  const Field fields[] = {
      stable_connection_id_ ? Field("stable_connection_id", *stable_connection_id_)
                            : Field("stable_connection_id", std::string_view()),
      {"generated_transmits", c.generated_transmits},
      {"generated_bytes", c.generated_bytes},
      {"accepted_bytes", c.accepted_bytes},
      {"accepted_datagrams", c.accepted_datagrams},
      {"first_accepted_transmits", c.first_accepted_transmits},
      {"first_accept_from_drive_poll_total_us", c.first_accept_from_drive_poll_total_us},
      {"first_accept_from_drive_poll_max_us", c.first_accept_from_drive_poll_max_us},
      {"fully_accepted_transmits", c.fully_accepted_transmits},
      {"full_accept_from_drive_poll_total_us", c.full_accept_from_drive_poll_total_us},
      {"full_accept_from_drive_poll_max_us", c.full_accept_from_drive_poll_max_us},
      {"partial_accepts", c.partial_accepts},
      {"writable_pending", c.writable_pending},
      {"would_block", c.would_block},
      {"send_error_discarded_transmits", c.send_error_discarded_transmits},
      {"send_error_discarded_bytes", c.send_error_discarded_bytes},
      {"send_error_partially_accepted_transmits", c.send_error_partially_accepted_transmits},
      {"retired_buffered_transmits", c.retired_buffered_transmits},
      {"retired_buffered_bytes", c.retired_buffered_bytes},
      {"retired_partially_accepted_transmits", c.retired_partially_accepted_transmits},
  };
  platform::log::write(platform::log::Level::Debug, UDP_SUBMISSION_TARGET, "UDP submission residence", fields);
}

}  // namespace veltra::connection
