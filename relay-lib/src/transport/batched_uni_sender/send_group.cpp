/*
 * Sends one group on one stream, as a loop whose passes prune, encode, open and write under the
 * earliest member deadline. The group is pruned again after encoding and after opening, and if it
 * shrank the pass starts over, because the encoded payload still holds the departed member. Once
 * the write has begun there is no retry: its result is returned for the members still in the
 * group.
 */
#include <optional>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "relay_lib/transport/batched_uni_sender.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "transport/batched_uni_sender/path_trace.hpp"

namespace relay_lib::transport::batched_uni_sender {

using metrics::send_phases::SendPhase;
using metrics::send_phases::SendPhaseScope;
using platform::runtime::Task;

namespace send_group_detail {
constexpr std::string_view STREAM_TIMED_OUT = "batch sender stream timed out";
}

Task<direct::SendResult> send_group(const veltra::Connection& connection,
                                    completion_observer::CompletionObserver& observer, Group& group) {
  auto& metrics = observer.metrics();
  auto now = [] { return platform::runtime::now(); };
  for (;;) {
    prune_expired_group(group, now());
    // An empty group counts as success, because pruning has already answered the expired members
    // and nobody is left to receive an error.
    if (group.empty()) co_return direct::SendResult();
    const direct::SignedDeadline deadline = earliest_member_deadline(group);
    const std::size_t count = group.size();

    std::optional<stream_batch::EncodedStreamBatch> batch;
    platform::ByteView payload = group.front().bytes;
    // A single member travels as its own bytes without batch framing; only two or more go through
    // encode_stream_batch.
    if (count >= 2) {
      std::vector<platform::ByteView> members;
      members.reserve(count);
      for (const QueuedMessage& member : group) members.push_back(member.bytes);
      auto encoded = stream_batch::encode_stream_batch(members);
      if (!encoded) co_return std::unexpected(SendError::stream_batch(encoded.error()));
      batch.emplace(std::move(*encoded));
      payload = batch->as_ref();
    }
    prune_expired_group(group, now());
    if (group.size() != count) continue;

    // This limit is taken anew on each pass, and the write gets one of its own, so time spent
    // opening does not shorten the write limit. The signed deadline still applies to both.
    const platform::Instant open_limit = now() + direct::SEND_LIMIT;
    for (const QueuedMessage& member : group) {
      path_trace::envelope(connection, member.bytes, path_trace::OPEN_STARTED, std::nullopt);
    }
    auto opened = co_await metrics.measure_send_phase(
        SendPhaseScope::UnmanagedQueuedTransport, SendPhase::QuicOpen,
        direct::open_stream_until(connection, open_limit, deadline, send_group_detail::STREAM_TIMED_OUT));
    if (!opened) {
      // At the group's deadline the expired members leave and the rest are sent again.
      if (opened.error().kind() == SendErrorKind::Expired) continue;
      co_return std::unexpected(std::move(opened.error()));
    }
    veltra::SendStream stream = std::move(*opened);
    prune_expired_group(group, now());
    if (group.size() != count) {
      (void)stream.reset(veltra::VarInt());
      continue;
    }
    // The deadline can arrive between the pruning above and this point, so the clock is read once
    // more before anything is written.
    if (deadline && now() >= *deadline) {
      (void)stream.reset(veltra::VarInt());
      prune_expired_group(group, now());
      if (group.empty()) co_return direct::SendResult();
      continue;
    }

    bool traced = false;
    for (std::size_t index = 0; index < group.size(); ++index) {
      // envelope stands to the left of || so that it runs for every member; the other way round,
      // the first traced member would silence the reports for the rest.
      traced = path_trace::envelope(connection, group[index].bytes, path_trace::STREAM_MEMBER,
                                    path_trace::StreamMember{stream.id().value(), index}) ||
               traced;
    }
    const std::optional<std::uint64_t> trace = traced ? std::optional(connection.stable_id()) : std::nullopt;
    const platform::Instant write_limit = now() + direct::SEND_LIMIT;
    auto finished = co_await metrics.measure_send_phase(
        SendPhaseScope::UnmanagedQueuedTransport, SendPhase::QuicWrite,
        direct::write_stream_finished_at_traced(trace, write_limit, deadline, stream, payload,
                                                send_group_detail::STREAM_TIMED_OUT));
    if (finished) {
      observer.offer(connection, std::move(stream), payload.size(), *finished, traced);
      // Counts each member's own bytes, without the framing that payload.size() includes for a
      // batch.
      for (const QueuedMessage& member : group) metrics.record_bytes_sent(member.bytes.size());
      co_return direct::SendResult();
    }
    if (deadline && now() >= *deadline) {
      // Members past their deadline get their own Expired answer here; those still in the group
      // receive the returned error through run_sender.
      prune_expired_group(group, now());
      co_return std::unexpected(SendError::of(SendErrorKind::AbortedAfterExpiration));
    }
    co_return std::unexpected(std::move(finished.error()));
  }
}

}  // namespace relay_lib::transport::batched_uni_sender
