#pragma once
// A sender's loss detection and recovery: losses found by time (RACK, RFC 8985) from a
// log of what was sent when, the recovery episode that sends them again, a probe for a tail
// loss that no later acknowledgement reveals (RFC 8985 section 7), and the window that
// restarts after a retransmission time-out. The socket has no congestion window otherwise
// (the per-peer delivery model bounds the bytes it is given to send).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brastack/socket/tcp/sack.hpp"
#include "brastack/time.hpp"
#include "brastack/wire/tcp.hpp"

namespace brastack::socket::tcp::loss {

using time::Duration;
using time::Instant;
using wire::tcp::SeqNumber;

// What was sent and when, one entry per segment, and the time-based loss detection of
// RFC 8985 (RACK) over it: a segment is lost once a segment sent after it has been
// delivered and more than an RTT plus a reordering window has passed since it was sent.
// Reordering alone marks nothing lost: the window grows on the reordering the ACKs show
// (data delivered below data delivered before, a DSACK). A retransmission that is lost
// again is found the same way, without waiting for the retransmission timer.
class Rack {
 public:
  // Beyond this many entries further data joins the last one: a long run of tiny
  // segments is judged as one.
  static constexpr std::size_t MAX_ENTRIES = 2048;
  static constexpr std::uint32_t REO_WND_PERSIST = 16;

  struct Entry {
    SeqNumber start;
    SeqNumber end;
    Instant xmit;
    std::uint64_t order = 0;  // of transmission: ties in time are common in a burst
    Instant first_xmit;       // the first copy's
    std::uint64_t first_order = 0;
    bool retransmitted = false;
    bool probe = false;  // last sent as a probe for a lost tail
    bool lost = false;
    bool delivered = false;
  };

  // [start, end) went out at `now`, for the first time or again.
  void on_send(SeqNumber start, SeqNumber end, Instant now);
  // Where the entry holding `seq` ends, so that a segment sent again covers whole entries.
  std::optional<SeqNumber> entry_end(SeqNumber seq) const noexcept;
  // The entry at `seq` went out again as a probe for a lost tail (after on_send).
  void on_probe(SeqNumber seq) noexcept;
  // Where the highest entry, the last segment sent, starts; nothing with none outstanding.
  std::optional<SeqNumber> last_start() const noexcept;
  // An ACK: the cumulative ACK `una` and the scoreboard after it, the SACK blocks it
  // carried, whether it reported a duplicate (DSACK), whether a recovery runs, the
  // smoothed RTT and the highest sequence sent. True when a segment was found lost.
  bool on_ack(const sack::Scoreboard& board, SeqNumber una, const wire::tcp::SackRanges& blocks, bool dsack,
              bool in_recovery, std::optional<Duration> srtt, SeqNumber snd_nxt, Instant now);
  // The reordering timer fell due: true when a segment was found lost.
  bool on_timer(bool in_recovery, std::optional<Duration> srtt, Instant now);
  // A retransmission time-out: what was marked lost goes again with everything else.
  void on_timeout() noexcept;
  void on_recovery_exit() noexcept;
  // Marks the segment at `seq` lost (three duplicate ACKs from a peer without SACK).
  void mark_lost(SeqNumber seq) noexcept;
  // The first segment marked lost and not sent again since, below `limit`.
  std::optional<SeqNumber> first_lost(const sack::Scoreboard& board, SeqNumber una,
                                      SeqNumber limit) const noexcept;
  std::optional<Instant> timer_at() const noexcept { return timer_at_; }
  void reset() noexcept { *this = Rack(); }

  Duration reorder_window(bool in_recovery, std::optional<Duration> srtt) const noexcept;
  bool reordering_seen() const noexcept { return reordering_seen_; }
  std::optional<Duration> min_rtt() const noexcept { return min_rtt_; }
  std::size_t entry_count() const noexcept { return entries_.size() - head_; }

 private:
  void delivered(Entry& entry, Instant now) noexcept;
  bool detect(bool in_recovery, std::optional<Duration> srtt, Instant now) noexcept;
  // The index of the first entry that ends after `seq`.
  std::size_t lower(SeqNumber seq) const noexcept;

  std::vector<Entry> entries_;  // sorted by sequence; those before head_ are gone
  std::size_t head_ = 0;
  std::size_t sacked_ = 0;  // entries delivered by SACK and not yet cumulatively acknowledged
  std::uint64_t sends_ = 0;
  // The most recently sent segment that was delivered (RACK.segment).
  std::optional<Instant> rack_xmit_;
  std::uint64_t rack_order_ = 0;
  SeqNumber rack_end_;
  Duration rack_rtt_;
  std::optional<Duration> min_rtt_;
  std::optional<SeqNumber> fack_;
  bool reordering_seen_ = false;
  std::uint32_t reo_wnd_mult_ = 1;
  std::uint32_t reo_wnd_persist_ = 0;
  std::optional<SeqNumber> dsack_round_;
  std::optional<Instant> timer_at_;
};

// One recovery episode: from the loss that starts it until the cumulative ACK reaches the
// recovery point. What goes again are the segments RACK marks lost; from a peer without
// SACK, the segment at the cumulative ACK (RFC 6582).
class Recovery {
 public:
  bool active() const noexcept { return active_; }

  void enter(SeqNumber point) noexcept;
  void leave() noexcept { active_ = false; }
  SeqNumber point() const noexcept { return point_; }
  // After each ACK: the episode ends at its recovery point. True when it ended.
  bool on_ack(SeqNumber una) noexcept;

 private:
  bool active_ = false;
  SeqNumber point_;
};

// A probe for a loss that no later acknowledgement will reveal (RFC 8985 section 7): while
// data is outstanding, no recovery runs and nothing else is to be sent, one segment goes
// again once the probe time-out has passed without progress. The time-out is two smoothed
// RTTs in microseconds plus a margin for the peer's processing, plus the time the peer may
// hold its ACK: for a flight of less than two full segments (RFC 9293 section 3.8.6.3) as
// long as the shortest retransmission time-out (RFC 8985 section 7.2), for a larger one a
// delayed-ACK time, since a receiver does not always acknowledge every second segment at
// once (a kernel whose application both sends and receives holds its ACKs to send them with
// its data). One probe per stall: after it only the retransmission timer, which still runs,
// acts until an ACK shows progress. A time-out that does not come before that timer is not
// set.
class Probe {
 public:
  static constexpr Duration MARGIN = Duration::from_millis(1);
  static constexpr Duration DELAYED_ACK_ALLOWANCE = Duration::from_millis(200);
  static constexpr Duration ACK_DELAY_ALLOWANCE = Duration::from_millis(40);

  void on_rtt_sample(Duration rtt) noexcept;
  // Data sent, or progress (`progress`: an ACK that acknowledged or SACKed new data): the
  // probe is due one time-out from now, unless one went out since the last progress.
  // `retransmit_in` is how long until the retransmission timer expires.
  void restart(Instant now, Duration retransmit_in, bool small_flight, bool progress) noexcept;
  // A probe went out: none follows until progress.
  void on_probe() noexcept;
  void on_progress() noexcept { probed_ = false; }
  void disarm() noexcept { at_.reset(); }
  void reset() noexcept { *this = Probe(); }
  std::optional<Instant> due_at() const noexcept { return at_; }
  bool probed() const noexcept { return probed_; }
  std::optional<Duration> srtt() const noexcept { return srtt_; }

 private:
  std::optional<Duration> srtt_;
  std::optional<Instant> at_;
  bool probed_ = false;
};

// Whether a recovery episode was needed (RFC 3708): once every byte it sent again has come
// back reported as a duplicate (DSACK, RFC 2883), the originals had all arrived (the path
// reordered or held them), and what the episode cost is to be given back (RFC 4015). An
// episode starts at a fast retransmit, a retransmission time-out or a loss probe and is
// judged until the next one starts. A DSACK for data that was never sent again shows a path
// that duplicates packets, which could as well report a needed retransmission as a
// duplicate: from then on nothing is judged needless on the connection.
class SpuriousRecovery {
 public:
  // Ranges sent again that are remembered, those of earlier episodes included; an episode
  // that sends more separate ones is not judged.
  static constexpr std::size_t MAX_RANGES = 32;

  void on_episode() noexcept;
  // [start, end) went out again.
  void on_resend(SeqNumber start, SeqNumber end) noexcept;
  // A DSACK reported [start, end): true when it completes the proof that the episode was
  // needless (once per episode).
  bool on_dsack(SeqNumber start, SeqNumber end) noexcept;
  bool path_duplicates() const noexcept { return path_duplicates_; }
  // Bytes the current episode sent again.
  std::uint64_t resent_bytes() const noexcept { return resent_; }
  void reset() noexcept { *this = SpuriousRecovery(); }

 private:
  struct Range {
    SeqNumber start;
    SeqNumber end;
    std::uint64_t serial = 0;  // of the range since the connection began
  };

  std::array<Range, MAX_RANGES> ranges_{};
  std::uint64_t next_serial_ = 0;
  std::uint64_t episode_first_ = 0;  // serial of the episode's first range
  std::uint64_t resent_ = 0;         // bytes the episode sent again
  std::uint64_t reported_ = 0;       // of those, bytes DSACKed
  bool judging_ = false;
  bool path_duplicates_ = false;
};

// The send window after a retransmission time-out (RFC 5681 section 3.1, RFC 6298 section
// 5.4): the first unacknowledged segment goes alone, and each ACK lets as many more bytes go
// as it acknowledged (slow start), until the cumulative ACK passes what was outstanding at
// the time-out. The socket has no congestion window otherwise; without this every expiry
// sent the whole flight again, and kept doing so towards a peer that no longer answers.
class RestartWindow {
 public:
  bool active() const noexcept { return active_; }
  // The time-out at `una` with everything up to `point` outstanding.
  void enter(SeqNumber point, std::size_t mss) noexcept;
  void leave() noexcept { active_ = false; }
  // `acked` bytes newly acknowledged, the cumulative ACK now at `una`.
  void on_ack(std::size_t acked, SeqNumber una) noexcept;
  // Whether a segment may start with `outstanding` bytes unacknowledged and not SACKed.
  bool allows(std::size_t outstanding) const noexcept { return !active_ || outstanding < window_; }
  std::size_t window() const noexcept { return window_; }

 private:
  bool active_ = false;
  SeqNumber point_;
  std::size_t window_ = 0;
};

}  // namespace brastack::socket::tcp::loss
