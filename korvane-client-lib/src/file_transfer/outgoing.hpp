#pragma once
// The sending side of one transfer: it offers the file, waits for the peer's Accept, then
// streams 49,152-byte chunks under a sliding window (the smallest of its congestion
// window, the receiver's window and a limit from the assigned upload rate), learns from
// cumulative and selective acknowledgements, retransmits on loss evidence (3 later chunks
// acknowledged) and on an RFC 6298 timer, and finally sends the file's BLAKE3 digest in a
// Finish and waits for the receiver's verdict.

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "file_transfer/core.hpp"
#include "file_transfer/files.hpp"
#include "file_transfer/io.hpp"
#include "korvane_client_lib/file_transfer/types.hpp"

namespace korvane_client_lib::file_transfer {

namespace outgoing {
inline constexpr std::uint16_t MIN_WINDOW = 2;
inline constexpr std::uint16_t MAX_WINDOW = 64;
inline constexpr std::uint16_t INITIAL_CWND = 8;
inline constexpr std::size_t LOSS_THRESHOLD = 3;
inline constexpr std::uint32_t MAX_TRANSMISSIONS = 11;
inline constexpr std::uint32_t MAX_FINISH_REPEATS = 10;
inline constexpr Duration RATE_LIMIT_SLACK = std::chrono::milliseconds(200);

// Chunks that (srtt + 200 ms) of traffic at `rate` fills, within 2 and 64.
std::uint16_t rate_limit(std::optional<std::uint64_t> rate, std::optional<Duration> srtt);
}  // namespace outgoing

struct SentChunk {
  platform::Bytes bytes;
  std::optional<Instant> sent_at;  // unknown while the chunk waits in the send lane
  std::uint32_t transmissions = 1;
  bool acked = false;   // acknowledged selectively
  bool queued = false;  // waiting in `retransmit`
  bool lost = false;    // declared lost by acknowledgement evidence
};

struct SendWindow {
  std::deque<SentChunk> in_flight;  // base .. next - 1
  std::set<std::uint32_t> retransmit;
  std::set<std::pair<Instant, std::uint32_t>> timed;  // known send instant, not acked, not queued
  std::uint64_t sacked = 0;
  std::uint32_t base = 0;
  std::uint32_t next = 0;
  std::uint32_t recovery = 0;
  std::uint16_t cwnd = outgoing::INITIAL_CWND;
  std::uint16_t peer_window = 0;
  std::uint16_t rate_limit = outgoing::MAX_WINDOW;
  std::uint16_t growth = 0;

  SentChunk* find(std::uint32_t index) {
    return index >= base && index < next ? &in_flight[index - base] : nullptr;
  }
  const SentChunk* find(std::uint32_t index) const {
    return index >= base && index < next ? &in_flight[index - base] : nullptr;
  }
};

class OutgoingTransfer {
 public:
  enum class State : std::uint8_t { Offering = 0, Offered = 1, Sending = 2, Finishing = 3 };

  // Sends the Offer and schedules its repetition and time-out.
  static OutgoingTransfer start(const TransferId& id, std::string peer, OutgoingFile file, Core& core);

  Step on_message(const wire::TransferPayload& payload, Core& core);
  Step on_io(const IoEvent& event, Core& core);
  void on_chunk_sent(std::uint32_t index, Instant sent_at, Core& core);
  Step on_retransmit_timer(Core& core);

  TransferView view() const;

  const std::string& peer() const { return peer_; }
  State state() const { return state_; }
  Duration rto() const { return rto_; }
  ProgressRecord& progress() { return progress_; }
  const SendWindow* window() const { return window_ ? &*window_ : nullptr; }

 private:
  OutgoingTransfer(const TransferId& id, std::string peer, OutgoingFile file, Instant created);

  Step accept(std::uint16_t window, Core& core);
  Step on_ack(const wire::Ack& ack, Core& core);
  Step fill_window(Core& core);
  Step maybe_finish(Core& core);
  void rearm_retransmit(Core& core);
  void update_rtt(Duration sample);
  Duration backed_off_rto() const;
  Step fail(std::uint8_t reason) const { return Step::fail(rto_, reason, ReplyKind::Stop); }
  void send_offer(Core& core);

  std::optional<SourceReader> credits_;
  std::string peer_;
  std::string name_;
  std::optional<std::string> media_type_;
  std::deque<platform::Bytes> read_ahead_;
  std::optional<SendWindow> window_;
  std::uint64_t acked_bytes_ = 0;
  Instant created_{};
  std::optional<Duration> srtt_;
  Duration rttvar_{};
  Duration rto_{};
  Duration min_rto_{};
  Duration max_rto_{};
  TransferId id_;
  std::uint64_t size_ = 0;
  std::uint32_t chunk_count_ = 0;
  std::optional<OwnedFd> file_;
  std::uint32_t finish_retries_ = 0;
  std::optional<platform::blake3::Hash> digest_;
  State state_ = State::Offering;
  ProgressRecord progress_;
};

}  // namespace korvane_client_lib::file_transfer
