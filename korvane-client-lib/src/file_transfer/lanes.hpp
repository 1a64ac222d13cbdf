#pragma once
// Per-peer send lanes: the engine task queues a peer's control frames and chunks on its
// lane, and one lane task per peer sends them as live-session payloads, control frames
// first (a newer frame of the same transfer and kind replacing one not yet sent), then
// chunks one transfer at a time in turn. A lane holds at most 128 control frames (32 of
// them unsolicited) and 128 chunks; full queues refuse instead of waiting. A lane retires
// itself once nobody holds it and nothing is queued.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "file_transfer/indexed_queue.hpp"
#include "korvane_client_lib/file_transfer/transfer_network.hpp"
#include "korvane_client_lib/file_transfer/types.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/seeded_hash.hpp"

namespace korvane_client_lib::file_transfer {

inline constexpr std::size_t LANE_CONTROL_LIMIT = 128;
inline constexpr std::size_t LANE_UNSOLICITED_LIMIT = 32;
inline constexpr std::size_t LANE_CHUNK_LIMIT = 128;
inline constexpr std::size_t CHUNK_REPORT_CAPACITY = 128;

// The eight frame kinds other than Chunk, in wire order.
enum class ControlKind : std::uint8_t { Offer, OfferReceived, Accept, Refuse, Ack, Finish, Verdict, Stop };
std::string_view to_string(ControlKind kind);

enum class ControlOrigin : std::uint8_t {
  Transfer,     // a frame of a transfer the engine holds
  Unsolicited,  // a refusal of an offer the engine holds no transfer for
};
std::string_view to_string(ControlOrigin origin);

// A lane's report that it tried to send a chunk.
struct ChunkSent {
  TransferId id;
  std::uint32_t index = 0;
  Instant sent_at{};  // just after the attempt
  bool sent = false;  // the network took it
};

struct QueuedControl {
  std::vector<std::uint8_t> bytes;
  ControlOrigin origin = ControlOrigin::Transfer;
};
struct QueuedChunk {
  std::vector<std::uint8_t> bytes;
  TransferId id;
  std::uint32_t index = 0;
};
struct LaneControl {
  TransferId id;
  ControlKind kind = ControlKind::Offer;
  std::vector<std::uint8_t> bytes;
};
using LaneItem = std::variant<std::monostate, LaneControl, QueuedChunk>;

struct ControlKey {
  TransferId id;
  ControlKind kind = ControlKind::Offer;
  friend bool operator==(const ControlKey&, const ControlKey&) = default;
};
struct ControlKeyHash {
  std::size_t operator()(const ControlKey& key) const noexcept {
    return std::hash<TransferId>{}(key.id) * 8 + static_cast<std::size_t>(key.kind);
  }
};

struct LaneState {
  IndexedQueue<ControlKey, QueuedControl, ControlKeyHash> control;
  std::size_t unsolicited = 0;
  IndexedQueue<TransferId, std::deque<QueuedChunk>> chunks;  // in rotation order
  std::size_t chunk_count = 0;
  bool closing = false;  // the engine stops: queued chunks are discarded
  std::uint64_t holders = 0;
  bool retired = false;
  std::uint64_t dropped_controls = 0;  // saturating

  // Control frames first, then one chunk of the transfer at the head of the rotation.
  LaneItem next();
  // Removes the transfer's chunks and the control frames of the given kinds.
  void remove_transfer(const TransferId& id, std::initializer_list<ControlKind> kinds);
};

struct LaneQueue {
  std::mutex mutex;
  LaneState state;
  platform::runtime::Notify wake;
};

class PeerSendLanes {
 public:
  PeerSendLanes(platform::runtime::Handle runtime, std::shared_ptr<TransferNetwork> network,
                std::shared_ptr<const std::string> identity, platform::runtime::mpsc::Sender<ChunkSent> reports);
  PeerSendLanes(PeerSendLanes&&) = default;

  // One transfer's hold on the peer's lane; starts a lane when there is none (or it retired).
  void acquire(const std::string& peer);
  // Gives a transfer's hold back and drops what of it need not go out any more: its chunks
  // and its Offer, OfferReceived, Accept and Finish frames, and its Ack too when it ended
  // without completing. Its terminal frame still goes.
  void release(const std::string& peer, const TransferId& id, bool ended_without_completion);
  // Queues or replaces a control frame; false when it was dropped at the lane's limits.
  bool push_control(const std::string& peer, const TransferId& id, ControlKind kind, ControlOrigin origin,
                    std::vector<std::uint8_t> bytes);
  // False when the lane holds 128 chunks already (or its rotation is full).
  bool try_push_chunk(const std::string& peer, const TransferId& id, std::uint32_t index,
                      std::vector<std::uint8_t> bytes);
  // Removes everything still queued for the transfer; its holds are not changed.
  void forget_transfer(const std::string& peer, const TransferId& id);
  // Removes the lanes whose tasks have ended.
  void reap_retired();
  // Engine stop: every lane sends its queued control frames, discards its chunks and ends.
  platform::runtime::Task<void> close();

  std::shared_ptr<LaneQueue> lane(std::string_view peer) const;

 private:
  std::shared_ptr<LaneQueue> lane_for(const std::string& peer, bool hold);

  platform::runtime::Handle runtime_;
  std::shared_ptr<TransferNetwork> network_;
  std::shared_ptr<const std::string> identity_;
  platform::runtime::mpsc::Sender<ChunkSent> reports_;
  std::unordered_map<std::string, std::shared_ptr<LaneQueue>, platform::SeededHash, std::equal_to<>> lanes_;
  platform::runtime::JoinSet<std::string> tasks_;
};

}  // namespace korvane_client_lib::file_transfer
