#pragma once
// The batched unidirectional sender of one relay connection (one that negotiated the batch
// protocol): each signed packet goes out on a unidirectional stream, and when more than two
// sends are under way at once, small packets are queued and the waiting ones leave together
// on one stream as a stream batch. One sender task per sender writes one group at a time.
//
//   auto sender = BatchedUniSender::with_observer(connection, observer);   // none without batching
//   auto sent = co_await sender->send_borrowed(packet_bytes, deadline);
//
// A send returns once the stream that carried its packet was written and finished, or with
// that stream's error; within 5 s of the call either way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/metrics/send_phases.hpp"
#include "relay_lib/transport/batched_uni_sender/buffer.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"
#include "relay_lib/transport/batched_uni_sender/error.hpp"
#include "relay_lib/transport/completion_observer.hpp"
#include "veltra/connection.hpp"

namespace relay_lib::transport::batched_uni_sender {

inline constexpr std::size_t GROUP_MEMBER_LIMIT = 32;
// A packet above this is only ever sent alone.
inline constexpr std::size_t ALONE_ABOVE_BYTES = 31'790;
inline constexpr std::size_t ENQUEUE_PERMITS = 64;
// The estimated stream batch: payload bytes, plus this per member and this for the frame.
inline constexpr std::uint64_t BATCH_MEMBER_OVERHEAD = 64;
inline constexpr std::uint64_t BATCH_FRAME_OVERHEAD = 128;

// One packet waiting in the queue or travelling in a group.
struct QueuedMessage {
  OwnedWireBuffer bytes;
  direct::SignedDeadline deadline;
  metrics::send_phases::SendPhaseGuard residence;  // SenderResidence, from queueing to grouping
  platform::runtime::SemaphorePermit permit;
  platform::runtime::oneshot::Sender<direct::SendResult> completion;

  // The caller stopped waiting for the result.
  bool abandoned() const { return completion.is_closed(); }
};

using Group = std::vector<QueuedMessage>;

struct QueueState {
  std::deque<QueuedMessage> messages;
  bool in_flight = false;  // a group is being sent
  bool running = false;    // a sender task exists

  void push(QueuedMessage message) { messages.push_back(std::move(message)); }
  // The oldest waiting messages (abandoned ones dropped on the way), at most 32, within the
  // size bound except for the first; none while a group is in flight.
  std::optional<Group> next_group(std::optional<std::uint64_t> bound);
  void complete() { in_flight = false; }
};

// Removes the members whose deadline is reached at `now` (completed with the expiry error)
// and those whose caller stopped waiting.
void prune_expired_group(Group& group, platform::Instant now);
std::optional<platform::Instant> earliest_member_deadline(const Group& group);

class BatchedUniSender {
 public:
  // None unless the connection negotiated the batch protocol.
  static std::optional<BatchedUniSender> with_observer(veltra::Connection connection,
                                                       std::shared_ptr<completion_observer::CompletionObserver> observer);

  // Sends one packet, borrowed for the call: alone at once when at most one other send is
  // under way or it is larger than 31,790 bytes, else queued for the next group.
  platform::runtime::Task<direct::SendResult> send_borrowed(platform::ByteView payload,
                                                            direct::SignedDeadline deadline) const;

  const veltra::Connection& connection() const;
  std::size_t active_sends() const;

 private:
  struct Inner;
  explicit BatchedUniSender(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  static platform::runtime::Task<direct::SendResult> dispatch(std::shared_ptr<Inner> inner, platform::ByteView payload,
                                                              direct::SignedDeadline deadline);
  static platform::runtime::Task<direct::SendResult> enqueue_with(std::shared_ptr<Inner> inner,
                                                                  platform::ByteView payload,
                                                                  direct::SignedDeadline deadline);
  static platform::runtime::Task<void> run_sender(std::shared_ptr<Inner> inner);

  std::shared_ptr<Inner> inner_;
};

// Sends one group on one stream: a stream batch for two or more members, the member's own
// bytes for one. Expired and abandoned members leave first.
platform::runtime::Task<direct::SendResult> send_group(const veltra::Connection& connection,
                                                       completion_observer::CompletionObserver& observer, Group& group);

}  // namespace relay_lib::transport::batched_uni_sender
