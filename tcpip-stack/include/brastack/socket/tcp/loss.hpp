#pragma once
// A sender's loss recovery from its SACK scoreboard (RFC 6675): which segment to send
// again, once per episode unless it is lost again, and a probe for losses that no later
// acknowledgement reveals (the tail of a flight, a lost retransmission; RFC 8985 section
// 7). The socket has no congestion window (the per-peer delivery model bounds the bytes
// it is given to send), so nothing here is limited by one; what is sent again is limited
// by the scoreboard instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "brastack/socket/tcp/sack.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/tcp.hpp"

namespace brastack::socket::tcp::loss {

using time::Duration;
using time::Instant;
using wire::tcp::SeqNumber;

// One recovery episode: from the loss that starts it until the cumulative ACK reaches the
// recovery point.
class Recovery {
 public:
  // Retransmissions remembered per episode to tell when one is lost again; beyond them
  // the probe finds the loss.
  static constexpr std::size_t MAX_TRACKED = 32;

  bool active() const noexcept { return active_; }

  // Starts an episode at the cumulative ACK that lasts until the ACK reaches `point`, the
  // highest sequence sent: the first segment is sent again first.
  void enter(SeqNumber una, SeqNumber point) noexcept;
  void leave() noexcept;

  // Where the next retransmission starts (NextSeg): a retransmission found lost again;
  // the first segment of the episode; the first unSACKed data above HighRxt that is lost
  // (IsLost), or that lies below SACKed data while nothing new can be sent; without any
  // SACK information, the segment at the cumulative ACK (RFC 6582).
  std::optional<SeqNumber> next_segment(const sack::Scoreboard& board, SeqNumber una, SeqNumber snd_nxt,
                                        std::size_t mss, bool nothing_new) const noexcept;
  // [start, end) went out again while `snd_nxt` was the highest sequence sent.
  void on_retransmit(SeqNumber start, SeqNumber end, SeqNumber snd_nxt) noexcept;
  // After each ACK: the episode ends at its recovery point; retransmissions the peer now
  // holds are forgotten; one that data sent after it has overtaken (the peer SACKed beyond
  // what was sent when it left) is lost again.
  void on_ack(const sack::Scoreboard& board, SeqNumber una) noexcept;

 private:
  struct Sent {
    SeqNumber start;
    SeqNumber end;
    SeqNumber fence;  // the highest sequence sent when it went out
    bool lost = false;
  };

  bool active_ = false;
  bool first_due_ = false;
  SeqNumber point_;
  SeqNumber high_rxt_;                    // the end of what this episode has sent again (HighRxt)
  std::array<Sent, MAX_TRACKED> sent_{};  // sorted by start, disjoint
  std::size_t count_ = 0;
};

// A probe for a loss that no later acknowledgement will reveal: while data is outstanding
// and nothing else is to be sent, the first unSACKed segment goes again once the probe
// time-out has passed without progress. The time-out is two smoothed RTTs in microseconds
// plus a margin for the peer's processing, doubling with each probe until progress. A
// time-out that does not come before the retransmission time-out, which still runs, is
// not set; nor is one for a flight of less than two full segments, whose ACK the peer may
// delay (RFC 9293 section 3.8.6.3) by as much as the shortest retransmission time-out
// (RFC 8985 section 7.2 adds that delay).
class Probe {
 public:
  static constexpr Duration MARGIN = Duration::from_millis(1);
  static constexpr std::uint8_t MAX_BACKOFF = 8;

  void on_rtt_sample(Duration rtt) noexcept;
  // Progress, or data sent: the next probe is one time-out from now. `small_flight`: less
  // than two full segments are outstanding.
  void restart(Instant now, Duration rto, bool small_flight) noexcept;
  // A probe went out: the next waits twice as long.
  void on_probe(Instant now, Duration rto, bool small_flight) noexcept;
  void disarm() noexcept { at_.reset(); }
  void reset() noexcept { *this = Probe(); }
  std::optional<Instant> due_at() const noexcept { return at_; }

 private:
  void arm(Instant now, Duration rto, bool small_flight) noexcept;

  std::optional<Duration> srtt_;
  std::optional<Instant> at_;
  std::uint8_t backoff_ = 0;
};

}  // namespace brastack::socket::tcp::loss
