/*
 * Drains one traffic class of the outbound queue into batch sends that run side by side. The
 * sender loop keeps one queue wait pending while it has room for another send, and each selected
 * batch becomes a task that encodes it, sends it and retires it. Statistics from finished tasks
 * flow back through the join set into the loop's totals. A failed delivery is absorbed inside the
 * task, so it does not stop the loop; an encoding error or an abnormal task end does.
 */
#include "service/sender/batch_sender.hpp"

#include <chrono>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "mesh/pool.hpp"
#include "mesh_vpn/protocol.hpp"
#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace mesh_vpn::service::sender {

namespace rt = platform::runtime;

namespace batch_sender_detail {

constexpr std::string_view TARGET = "mesh_vpn::service::sender";
constexpr std::string_view BATCH_TARGET = "mesh_vpn::sender_batch";

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. With a at the maximum
// minus 1 and b at 3, the sum is 1, which is below a, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A negative duration becomes 0; a plain cast would turn -5 ns into a huge unsigned number.
std::uint64_t saturating_nanoseconds(platform::Duration duration) {
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// Narrows the pool to the one call the senders need and drops whatever value a successful send
// returns. The coroutine reads the pool through this object, which must therefore outlive the
// send; send_batch ensures that by holding a shared pointer in its frame.
class PoolRoutedSend final : public RoutedSend {
 public:
  explicit PoolRoutedSend(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}
  rt::Task<VpnResult<void>> send_routed(std::string target, std::vector<std::uint8_t> payload) const override {
    auto sending = pool_->send_routed(std::move(target), std::move(payload));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return VpnResult<void>();
  }

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

// One TRACE event per sampled member while packet-path records last; the batch's digest is
// taken once, and only when a member is recorded.
void trace_members(std::span<const std::vector<std::uint8_t>> packets, const std::vector<std::uint8_t>& encoded,
                   const BatchStatistics& statistics) {
  namespace packet_path = relay_lib::telemetry::packet_path;
  if (!packet_path::enabled()) return;
  std::optional<std::string> batch_digest;
  for (std::size_t index = 0; index < packets.size(); ++index) {
    const auto sampled = packet_path::sampled_packet(packets[index]);
    // An unsampled packet is merely skipped, whereas a refused record below ends tracing for the
    // rest of the batch.
    if (!sampled) continue;
    const auto grant = packet_path::record();
    if (!grant) return;
    if (!batch_digest) batch_digest = packet_path::to_string(packet_path::Record::fingerprint(encoded));
    const std::string fingerprint = packet_path::to_string(*sampled);
    VLOG_TRACE(packet_path::TARGET, "", {"trace_sequence", grant->trace_sequence},
               {"trace_us", grant->trace_us}, {"stage", "vpn_batch_member"}, {"batch_digest", *batch_digest},
               {"packet_fingerprint", fingerprint}, {"member_index", static_cast<std::uint64_t>(index)},
               {"packet_bytes", static_cast<std::uint64_t>(packets[index].size())},
               {"packet_count", statistics.packets}, {"ip_bytes", statistics.ip_bytes},
               {"encoded_bytes", statistics.encoded_bytes}, {"fingerprint_stage", "after_queue_codel"});
  }
}

// Retires the batch now rather than when the caller drops the send's frame.
void retire(SelectedBatch batch) { (void)batch; }

using SendOutcome = std::expected<VpnResult<BatchStatistics>, rt::JoinError>;

// What the sender's wait gave: cancellation, a finished send, or the queue's answer.
struct SenderEvent {
  // The kind tells which field is set: Cancelled leaves both empty and Finished fills the outcome.
  // For Batch, an empty batch is itself an answer, meaning that the queue's wait ended with
  // nothing to send.
  enum class Kind { Cancelled, Finished, Batch } kind = Kind::Cancelled;
  std::optional<SendOutcome> finished = std::nullopt;
  std::optional<SelectedBatch> batch = std::nullopt;
};

// Cancellation first, then a finished send, then a new batch; a branch is offered only when
// it can apply (a finished send while sends run, a batch while fewer than 16 run).
rt::Task<SenderEvent> next_event(const rt::CancellationToken& cancel, rt::JoinSet<VpnResult<BatchStatistics>>& sends,
                                 std::optional<rt::Task<std::optional<SelectedBatch>>>& pending) {
  // With no send running, the loop has room and has always set up a queue wait, so the dereference
  // is valid. Awaiting the empty set is avoided.
  if (sends.empty()) {
    auto first = co_await rt::select_in_order(cancel.cancelled(), *pending);
    if (first.index() == 0) co_return SenderEvent{};
    co_return SenderEvent{.kind = SenderEvent::Kind::Batch, .batch = std::move(std::get<1>(first))};
  }
  // No queue wait means the limit is reached: with 15 sends running, a selected batch makes 16 and
  // the wait is not renewed until one finishes.
  if (!pending) {
    auto first = co_await rt::select_in_order(cancel.cancelled(), sends.join_next());
    if (first.index() == 0) co_return SenderEvent{};
    co_return SenderEvent{.kind = SenderEvent::Kind::Finished, .finished = std::move(std::get<1>(first))};
  }
  // The index follows the argument order, so the batch is alternative 2 here but 1 in the branch
  // without sends. The queue wait is passed as an lvalue and stays with the caller when another
  // branch wins.
  auto first = co_await rt::select_in_order(cancel.cancelled(), sends.join_next(), *pending);
  if (first.index() == 0) co_return SenderEvent{};
  if (first.index() == 1) {
    co_return SenderEvent{.kind = SenderEvent::Kind::Finished, .finished = std::move(std::get<1>(first))};
  }
  co_return SenderEvent{.kind = SenderEvent::Kind::Batch, .batch = std::move(std::get<2>(first))};
}

}  // namespace batch_sender_detail

std::shared_ptr<const RoutedSend> routed_send(std::shared_ptr<mesh::MeshPool> pool) {
  return std::make_shared<batch_sender_detail::PoolRoutedSend>(std::move(pool));
}

// Saturation keeps a long-running total at its maximum instead of letting it wrap to a small,
// misleading number.
void BatchStatistics::add(const BatchStatistics& other) {
  using batch_sender_detail::saturating_add;
  batches = saturating_add(batches, other.batches);
  packets = saturating_add(packets, other.packets);
  ip_bytes = saturating_add(ip_bytes, other.ip_bytes);
  encoded_bytes = saturating_add(encoded_bytes, other.encoded_bytes);
}

void BatchStatistics::record() const {
  VLOG_INFO(batch_sender_detail::TARGET, "VPN packet batching stopped", {"batches", batches}, {"packets", packets},
            {"ip_bytes", ip_bytes}, {"encoded_bytes", encoded_bytes});
}

// The parameters are taken by value because this runs as a spawned task, and its frame must own
// everything it uses. The batch stays in the frame after its packets are released, so that it can
// be marked and retired once the outcome is known.
rt::Task<VpnResult<BatchStatistics>> send_batch(std::shared_ptr<const RoutedSend> send,
                                                std::shared_ptr<telemetry::Telemetry> telemetry,
                                                SelectedBatch batch) {
  using namespace batch_sender_detail;
  // This is a view into the batch, valid until release_packets below; the encoding, the byte count
  // and the trace must all be done before then.
  const std::span<const std::vector<std::uint8_t>> packets = std::as_const(batch).packets();
  auto encoded = protocol::encode(packets);
  if (!encoded) {
    retire(std::move(batch));
    co_return std::unexpected(std::move(encoded.error()));
  }

  // Two packets of 100 and 200 bytes count as 1 batch, 2 packets and 300 IP bytes, while the
  // encoded size is that of the whole payload.
  BatchStatistics statistics{.batches = 1, .packets = packets.size(), .encoded_bytes = encoded->size()};
  for (const auto& packet : packets) statistics.ip_bytes += packet.size();
  trace_members(packets, *encoded, statistics);
  std::string target = *batch.target();
  // Taken out of the batch so that it can guard the send and still be examined after a failure.
  std::optional<HomeAuthorizationHandle> authorization = batch.take_authorization();
  // From here the encoded payload alone carries the data, so the packets need not be held during
  // the network wait.
  batch.release_packets();

  VpnResult<void> sent;
  // An authorized batch has its send awaited through the authorization, so the result may come
  // from the authorization rather than from the mesh. A batch without one awaits the send
  // directly.
  if (authorization) {
    auto sending = send->send_routed(std::move(target), std::move(*encoded));
    auto live = authorization->wait_live(std::move(sending));
    sent = co_await std::move(live);
  } else {
    auto sending = send->send_routed(std::move(target), std::move(*encoded));
    sent = co_await std::move(sending);
  }

  if (sent) {
    // Telemetry grows on success alone, unlike the returned statistics. Relaxed order suffices
    // because these are independent counters that publish no other data.
    telemetry->packets_sent.fetch_add(statistics.packets, std::memory_order_relaxed);
    telemetry->bytes_sent.fetch_add(statistics.ip_bytes, std::memory_order_relaxed);
    telemetry->notify_rate_limited();
    // Must precede the retirement below, which gives the batch away.
    batch.mark_sent();
  } else if (sent.error().kind() == VpnError::Kind::HomeReadmissionRequired && authorization &&
             authorization->is_cancelled()) {
    VLOG_DEBUG(TARGET, "VPN batch dropped with its retired Home session", {"error", to_string(sent.error())});
  } else {
    // Never retried and never sent another way: the packets are dropped with the batch.
    VLOG_WARN(TARGET, "VPN batch send failed", {"error", to_string(sent.error())});
  }
  retire(std::move(batch));
  // Returned after a failed delivery too, so the sender loop carries on with other batches.
  co_return statistics;
}

rt::Task<VpnResult<void>> mesh_sender(std::shared_ptr<const RoutedSend> send, std::shared_ptr<OutboundQueue> queue,
                                      rt::CancellationToken cancel, std::shared_ptr<telemetry::Telemetry> telemetry,
                                      unsigned lane) {
  using namespace batch_sender_detail;
  BatchStatistics totals;
  // Abandoned sends are aborted with the set when the sender returns; their batches retire unsent.
  rt::JoinSet<VpnResult<BatchStatistics>> sends;
  // The queue wait outlives a lost race, so its registration on the class's wake-up is kept.
  std::optional<rt::Task<std::optional<SelectedBatch>>> pending;
  for (;;) {
    // The wait is created again only after the previous one delivered. A wait therefore exists
    // whenever there is room, and the number of sends cannot pass the limit.
    if (!pending && sends.size() < SENDS_IN_FLIGHT) pending.emplace(queue->next_batch(lane, telemetry, cancel));
    auto waiting = next_event(cancel, sends, pending);
    SenderEvent event = co_await std::move(waiting);
    switch (event.kind) {
      // Closing the queue comes first, then the totals. Sends still in flight have not reported,
      // so they are missing from the logged numbers.
      case SenderEvent::Kind::Cancelled:
        queue->close(telemetry);
        totals.record();
        co_return VpnResult<void>();
      case SenderEvent::Kind::Finished: {
        SendOutcome& outcome = *event.finished;
        // The outer layer tells whether the task ran to its end, the inner one whether the batch
        // could be encoded; the statistics may be read once both have passed.
        if (!outcome) co_return std::unexpected(VpnError::state("VPN batch send ended abnormally"));
        if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
        totals.add(**outcome);
        break;
      }
      case SenderEvent::Kind::Batch: {
        // The wait has delivered its result and must not be awaited again. Clearing it also lets
        // the next pass of the loop set up a new one.
        pending.reset();
        if (!event.batch) {
          // The queue's wait also ends on cancellation, and may see it before this wait does.
          if (cancel.is_cancelled()) {
            queue->close(telemetry);
            totals.record();
          }
          co_return VpnResult<void>();
        }
        // The trace below reads the batch, so it has to come before the move into the spawned
        // task.
        SelectedBatch& batch = *event.batch;
        const platform::Instant now = rt::now();
        VLOG_TRACE(BATCH_TARGET, "selected_batch",
                   {"selected_at", saturating_nanoseconds(batch.selected_at().time_since_epoch())},
                   {"selection_age_ns", saturating_nanoseconds(now - batch.selected_at())},
                   {"packet_count", static_cast<std::uint64_t>(batch.packet_count())},
                   {"ip_bytes", batch.bytes()});
        // Each task gets its own copies of the shared pointers. The loop does not wait for it
        // here; its result arrives later as a Finished event.
        sends.spawn(send_batch(send, telemetry, std::move(batch)));
        break;
      }
    }
  }
}

}  // namespace mesh_vpn::service::sender
