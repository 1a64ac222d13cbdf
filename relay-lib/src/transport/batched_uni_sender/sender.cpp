/*
 * Chooses for each payload between a stream of its own and a queue whose messages travel in
 * groups. dispatch sends directly when the payload is large or few sends are in progress;
 * otherwise enqueue_with waits for a permit, queues a copy and waits for the result. One
 * background task, run_sender, sends the queue group by group and ends when it is empty; a later
 * queued send starts a new one. Calls and task share Inner, whose mutex guards the queue with its
 * running and in_flight marks.
 */
#include <limits>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/transport/batched_uni_sender.hpp"
#include "transport/batched_uni_sender/path_trace.hpp"

namespace relay_lib::transport::batched_uni_sender {

using metrics::send_phases::SendPhase;
using metrics::send_phases::SendPhaseScope;
using platform::runtime::Task;

struct BatchedUniSender::Inner {
  Inner(veltra::Connection quic, std::shared_ptr<completion_observer::CompletionObserver> shared_observer)
      : connection(std::move(quic)), observer(std::move(shared_observer)) {}

  const platform::runtime::Semaphore& permits() {
    // Concurrent first callers meet in call_once, so a single semaphore is made, and the returned
    // reference stays valid as long as Inner does.
    std::call_once(permits_once, [this] { enqueue_permits.emplace(ENQUEUE_PERMITS); });
    return *enqueue_permits;
  }

  veltra::Connection connection;
  std::shared_ptr<completion_observer::CompletionObserver> observer;
  std::mutex mutex;
  QueueState queue;  // under mutex
  platform::runtime::Notify wake;
  std::once_flag permits_once;
  std::optional<platform::runtime::Semaphore> enqueue_permits;  // made at the first queued send
  std::atomic<std::size_t> active_sends{0};
};

namespace sender_detail {

constexpr std::string_view BATCH_SEND_TIMED_OUT = "batch send timed out";

// The counted slot of one send in progress; the count it found is kept.
class ActiveSend {
 public:
  static std::optional<ActiveSend> enter(std::atomic<std::size_t>& counter) {
    std::size_t previous = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads previous, so the maximum is tested again on each try and the
    // counter cannot wrap to zero.
    do {
      if (previous == std::numeric_limits<std::size_t>::max()) return std::nullopt;
    } while (!counter.compare_exchange_weak(previous, previous + 1, std::memory_order_acq_rel));
    return ActiveSend(counter, previous);
  }
  // The moved-from slot loses its counter pointer, so its destructor does nothing and the count
  // goes down once per slot.
  ActiveSend(ActiveSend&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), previous_(other.previous_) {}
  ActiveSend& operator=(ActiveSend&&) = delete;
  ~ActiveSend() {
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }
  std::size_t previous() const { return previous_; }

 private:
  ActiveSend(std::atomic<std::size_t>& counter, std::size_t previous) : counter_(&counter), previous_(previous) {}
  std::atomic<std::size_t>* counter_;
  std::size_t previous_;
};

}  // namespace sender_detail

std::optional<BatchedUniSender> BatchedUniSender::with_observer(
    veltra::Connection connection, std::shared_ptr<completion_observer::CompletionObserver> observer) {
  if (!direct::batch_protocol_negotiated(connection)) return std::nullopt;
  return BatchedUniSender(std::make_shared<Inner>(std::move(connection), std::move(observer)));
}

const veltra::Connection& BatchedUniSender::connection() const { return inner_->connection; }

std::size_t BatchedUniSender::active_sends() const { return inner_->active_sends.load(std::memory_order_relaxed); }

// The payload is only a view and must outlive the call to this function: the direct path sends
// from it, and the queued path copies it only after a permit has arrived.
Task<direct::SendResult> BatchedUniSender::send_borrowed(platform::ByteView payload,
                                                         direct::SignedDeadline deadline) const {
  return dispatch(inner_, payload, deadline);
}

Task<direct::SendResult> BatchedUniSender::dispatch(std::shared_ptr<Inner> inner, platform::ByteView payload,
                                                    direct::SignedDeadline deadline) {
  // Payloads that fail these checks leave before a slot is taken, so they do not add to the count
  // that steers other sends to the queue.
  if (auto valid = direct::validate_payload(payload); !valid) co_return valid;
  if (auto fresh = direct::ensure_not_expired(deadline); !fresh) co_return fresh;
  auto slot = sender_detail::ActiveSend::enter(inner->active_sends);
  if (!slot) co_return std::unexpected(SendError::of(SendErrorKind::CapacityExhausted));
  // previous() excludes this send: of three small concurrent sends, the first two find 0 and 1 and
  // go directly, while the third finds 2 and is queued. The slot lives until this coroutine ends,
  // so queued sends count as active too.
  if (payload.size() > ALONE_ABOVE_BYTES || slot->previous() < 2) {
    co_return co_await direct::send_direct_until(inner->connection, *inner->observer, payload, deadline);
  }
  co_return co_await enqueue_with(inner, payload, deadline);
}

Task<direct::SendResult> BatchedUniSender::enqueue_with(std::shared_ptr<Inner> inner, platform::ByteView payload,
                                                        direct::SignedDeadline deadline) {
  using sender_detail::BATCH_SEND_TIMED_OUT;
  auto& metrics = inner->observer->metrics();
  const auto& permits = inner->permits();
  // One limit spans both waits, so time spent waiting for a permit shortens the wait for the
  // result.
  const platform::Instant caller_limit = platform::runtime::now() + direct::SEND_LIMIT;

  auto capacity = metrics.start_send_phase(SendPhaseScope::UnmanagedQueuedTransport, SendPhase::SenderCapacity);
  auto acquired =
      co_await platform::runtime::timeout_at(direct::earliest_deadline(caller_limit, deadline), permits.acquire());
  // There are two layers to unwrap: an empty outer result means the time ran out, an empty inner
  // one means the semaphore was closed.
  if (!acquired) {
    capacity.complete(true);
    co_return std::unexpected(direct::deadline_error(deadline, BATCH_SEND_TIMED_OUT));
  }
  if (!*acquired) {
    capacity.complete(true);
    co_return std::unexpected(SendError::of(SendErrorKind::PermitsClosed));
  }
  capacity.complete(false);
  platform::runtime::SemaphorePermit permit = std::move(**acquired);
  if (auto fresh = direct::ensure_not_expired(deadline); !fresh) co_return fresh;

  auto [completion, result] = platform::runtime::oneshot::channel<direct::SendResult>();
  // The queue needs bytes of its own, because this call can time out, and the caller's buffer go
  // away, while the message is still queued or being written.
  OwnedWireBuffer copy(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  path_trace::envelope(inner->connection, copy, path_trace::QUEUE_INSERTION_STARTED, std::nullopt);
  bool was_running = false;
  {
    std::lock_guard lock(inner->mutex);
    inner->queue.push(QueuedMessage{
        std::move(copy), deadline,
        metrics.start_send_phase(SendPhaseScope::UnmanagedQueuedTransport, SendPhase::SenderResidence),
        std::move(permit), std::move(completion)});
    // The push and this exchange share one lock, and run_sender clears running under the same lock
    // only when the queue is empty. So one caller sees false and starts the task, and no message
    // is left behind by a task that is just ending.
    was_running = std::exchange(inner->queue.running, true);
  }
  if (was_running) {
    inner->wake.notify_one();
  } else {
    platform::runtime::spawn(run_sender(inner)).detach();
  }

  // The signed deadline is not part of this wait; an expired message is answered by the pruning in
  // send_group.
  auto received = co_await platform::runtime::timeout_at(caller_limit, std::move(result));
  if (!received) co_return std::unexpected(direct::deadline_error(deadline, BATCH_SEND_TIMED_OUT));
  if (!*received) co_return std::unexpected(SendError::of(SendErrorKind::StoppedBeforeDelivery));
  co_return std::move(**received);
}

Task<void> BatchedUniSender::run_sender(std::shared_ptr<Inner> inner) {
  Group group;                                     // the group in flight
  std::optional<Task<direct::SendResult>> sending;  // its send; declared after it, ends before it
  for (;;) {
    // The wake is armed before the queue is examined, so a message pushed between that look and
    // the wait below still ends the wait.
    auto woken = inner->wake.notified();
    woken.enable();
    std::optional<std::uint64_t> bound;
    if (auto admission = inner->connection.unsent_admission_stats()) bound = admission->pacing_quantum_bytes;
    bool idle = false;
    {
      std::lock_guard lock(inner->mutex);
      if (!inner->queue.in_flight) {
        if (auto next = inner->queue.next_group(bound)) {
          group = std::move(*next);
          // send_group works on group by reference, so group must not be replaced or cleared until
          // this task has finished.
          sending.emplace(send_group(inner->connection, *inner->observer, group));
        }
      }
      if (!inner->queue.in_flight && inner->queue.messages.empty()) {
        inner->queue.running = false;
        idle = true;
      }
    }
    if (idle) co_return;
    if (!sending) {
      co_await std::move(woken);
      continue;
    }
    // The send is passed as an lvalue and stays in sending when the wake comes first. The next
    // pass then finds in_flight set, takes no second group and waits on the same send again.
    auto first = co_await platform::runtime::select(*sending, std::move(woken));
    if (first.index() != 0) continue;
    const direct::SendResult outcome = std::move(std::get<0>(first));
    {
      std::lock_guard lock(inner->mutex);
      inner->queue.complete();
    }
    // Only members still in the group are answered here; pruned ones are gone. A failure reaches
    // each as a Group error holding the text of the cause, so ClosedStream arrives as Group with
    // "closed stream".
    for (QueuedMessage& member : group) {
      direct::SendResult delivered;
      if (!outcome) delivered = std::unexpected(SendError::with_text(SendErrorKind::Group, to_string(outcome.error())));
      (void)std::move(member.completion).send(std::move(delivered));
    }
    // The finished task goes before the group it refers to. Clearing the group also destroys the
    // permits its messages hold, which makes room for waiting senders.
    sending.reset();
    group.clear();
  }
}

}  // namespace relay_lib::transport::batched_uni_sender
