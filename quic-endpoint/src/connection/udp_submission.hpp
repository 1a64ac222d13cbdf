#pragma once
// How long one connection's datagrams wait between poll_transmit and the socket accepting
// them ("residence"), and how often submission stalls or fails. Kept only for connections
// whose controller paces at an explicit rate while DEBUG is on for the target when the
// connection is created; reported once, as one event, when the connection is freed.
//
// Updated by the connection driver under the connection lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "veltra_proto/congestion/controller.hpp"

namespace veltra::connection {

inline constexpr std::string_view UDP_SUBMISSION_TARGET = "veltra::connection::udp_submission";

class UdpSubmission {
 public:
  // The record for a connection whose path has this controller, or none. Decided once.
  static std::optional<UdpSubmission> for_controller(const veltra_proto::congestion::Controller& controller);

  // poll_transmit yielded a transmit of `size` bytes in the transmit step that started at
  // `step_start`.
  void generated(platform::Instant step_start, std::size_t size);
  void writable_pending() { add(counters_.writable_pending, 1); }
  void would_block() { add(counters_.would_block, 1); }
  // The socket accepted `bytes` (`datagrams` datagrams) of a transmit of `size` bytes whose
  // offset, counting these bytes, is now `offset`.
  void accepted(std::size_t offset, std::size_t size, std::size_t bytes, std::size_t datagrams,
                platform::Instant now);
  // A transmit dropped after a send error with `unaccepted` bytes left; `offset` bytes of it
  // had been accepted.
  void send_error_discarded(std::size_t offset, std::size_t unaccepted);
  // A buffered transmit dropped when the connection retired from its endpoint.
  void retired_buffered(std::size_t offset, std::size_t unaccepted);
  void set_stable_connection_id(std::uint64_t id) { stable_connection_id_ = id; }

  // The one "UDP submission residence" event.
  void report() const;

  // For tests and the report.
  struct Counters {
    std::uint64_t generated_transmits = 0;
    std::uint64_t generated_bytes = 0;
    std::uint64_t accepted_bytes = 0;
    std::uint64_t accepted_datagrams = 0;
    std::uint64_t first_accepted_transmits = 0;
    std::uint64_t first_accept_from_drive_poll_total_us = 0;
    std::uint64_t first_accept_from_drive_poll_max_us = 0;
    std::uint64_t fully_accepted_transmits = 0;
    std::uint64_t full_accept_from_drive_poll_total_us = 0;
    std::uint64_t full_accept_from_drive_poll_max_us = 0;
    std::uint64_t partial_accepts = 0;
    std::uint64_t writable_pending = 0;
    std::uint64_t would_block = 0;
    std::uint64_t send_error_discarded_transmits = 0;
    std::uint64_t send_error_discarded_bytes = 0;
    std::uint64_t send_error_partially_accepted_transmits = 0;
    std::uint64_t retired_buffered_transmits = 0;
    std::uint64_t retired_buffered_bytes = 0;
    std::uint64_t retired_partially_accepted_transmits = 0;
  };
  const Counters& counters() const { return counters_; }
  std::optional<platform::Instant> drive_poll_instant() const { return drive_poll_; }
  std::optional<std::uint64_t> stable_connection_id() const { return stable_connection_id_; }
  // Some counter reached the largest value (and stays there).
  bool counter_overflowed() const { return overflowed_; }

 private:
  UdpSubmission() = default;

  void add(std::uint64_t& counter, std::uint64_t amount);

  std::optional<std::uint64_t> stable_connection_id_;
  std::optional<platform::Instant> drive_poll_;
  Counters counters_;
  bool overflowed_ = false;
};

}  // namespace veltra::connection
