#pragma once
// The receiving side of one transfer: it acknowledges the offer at once, waits for the
// application's decision, then takes chunks in any order, keeping up to 63 ahead of the
// next expected one in a reorder buffer, hands them in order to the sink that writes the
// file, and acknowledges with a cumulative index, its window and a selective bitmap. Once
// every chunk is written and the sender's Finish has come, the sink's digest of what it
// wrote must equal the sender's; only then does the file wait for the application's commit.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "file_transfer/core.hpp"
#include "file_transfer/files.hpp"
#include "file_transfer/io.hpp"
#include "korvane_client_lib/file_transfer/types.hpp"

namespace korvane_client_lib::file_transfer {

namespace incoming {
inline constexpr std::uint32_t REORDER_SPAN = 64;
inline constexpr std::size_t PENDING_WRITE_LIMIT = 64;
inline constexpr std::uint16_t IMMEDIATE_ACK_AFTER = 8;
inline constexpr std::uint16_t WINDOW_UPDATE_STEP = 8;
inline constexpr Duration FINALIZATION_LIMIT = std::chrono::seconds(512);
}  // namespace incoming

class ReorderBuffer {
 public:
  enum class Placement : std::uint8_t { InOrder, Buffered, Duplicate, TooFar };

  // Chunk `index` while `next` is expected; an InOrder chunk is the caller's to keep.
  Placement place(std::uint32_t next, std::uint32_t index, const platform::Bytes& contents);
  // The chunk now at the front (the next expected), if it has arrived.
  std::optional<platform::Bytes> take_front();
  // Bit i - 1 for every filled slot i, least significant bit first; up to the last set byte.
  std::vector<std::uint8_t> received_after() const;

  std::size_t buffered() const;

 private:
  std::deque<std::optional<platform::Bytes>> slots_;  // slot i: chunk next + i
};

class IncomingTransfer {
 public:
  enum class State : std::uint8_t { Offered = 0, Receiving = 1, Finalizing = 2, Verified = 3 };

  // Sends OfferReceived and schedules the decision time-out.
  static IncomingTransfer offered(const TransferId& id, std::string peer, const wire::Offer& offer, Core& core);

  // Starts the sink on the part file and sends Accept.
  Step accept(OwnedFd file, ReceivedFile received, Core& core);
  Step on_message(const wire::TransferPayload& payload, Core& core);
  Step on_io(const IoEvent& event, Core& core);
  void on_retransmit_timer(Core& core);
  void send_ack(Core& core);

  IncomingOfferView offer_view() const;
  TransferView view() const;

  const std::string& peer() const { return peer_; }
  State state() const { return state_; }
  bool accepted() const { return accepted_; }
  ProgressRecord& progress() { return progress_; }
  // The received file, present from acceptance on; committing it is the engine's.
  std::optional<ReceivedFile>& received_file() { return received_; }

 private:
  IncomingTransfer(const TransferId& id, std::string peer, const wire::Offer& offer, Instant created);

  Step on_chunk(const wire::Chunk& chunk, Core& core);
  Step flush_writes(Core& core);
  Step try_finalize(Core& core);
  std::uint16_t current_window() const;
  void send_accept(Core& core);
  Step sink_gone() const { return Step::fail(initial_rto_, stop_reason::NOT_STORED, ReplyKind::Stop); }

  std::string peer_;
  std::string name_;
  std::optional<std::string> media_type_;
  ReorderBuffer reorder_;
  std::deque<platform::Bytes> pending_writes_;
  Duration rto_{};
  Duration initial_rto_{};
  std::uint64_t written_ = 0;
  Instant created_{};
  TransferId id_;
  std::uint64_t size_ = 0;
  std::uint32_t chunk_count_ = 0;
  std::optional<platform::runtime::mpsc::Sender<SinkCommand>> sink_;
  std::optional<ReceivedFile> received_;
  std::uint32_t next_ = 0;
  std::uint16_t unacked_ = 0;
  std::uint16_t advertised_ = incoming::REORDER_SPAN;
  bool accepted_ = false;
  bool finish_received_ = false;
  platform::blake3::Hash digest_{};
  bool first_chunk_seen_ = false;
  State state_ = State::Offered;
  ProgressRecord progress_;
};

}  // namespace korvane_client_lib::file_transfer
