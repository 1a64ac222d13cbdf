#pragma once
// A live receive worker: takes its lane's deliveries one at a time, in queue order, commits
// each before its deadline and hands the payload to the identity's live sink (or, without
// one, to the data-packet handler). Every wait races the engine's shutdown, the connection's
// stop, the end of the identity's registration, the lane's retirement and the retirement of
// the sender's receive session.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/network/receiver/live/lane.hpp"
#include "korvane_client_lib/packet/data_packet.hpp"
#include "platform/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace korvane_client_lib::network::receiver::live {

template <class E>
struct WorkerContext {
  std::weak_ptr<E> engine;
  std::shared_ptr<LaneReadiness> readiness;
  platform::runtime::mpsc::Sender<std::shared_ptr<LaneReadiness>> readiness_tx;
  platform::runtime::watch::Receiver<bool> live;
  platform::runtime::watch::Receiver<bool> shutdown;
  platform::runtime::watch::Receiver<bool> closed;
  RetireSignal retire;
  platform::runtime::SemaphorePermit slot;  // one of the dispatcher's worker slots
};

// Reports the lane's readiness, at most once until the dispatcher has taken the report.
template <class E>
void signal_readiness(WorkerContext<E>& context) {
  if (context.readiness->queued.exchange(true)) return;
  auto sent = context.readiness_tx.try_send(context.readiness);
  if (sent) return;
  context.readiness->queued.store(false);
  const bool full = sent.error().kind == platform::runtime::mpsc::TrySendErrorKind::Full;
  VLOG_WARN(WORKER_TARGET, "Live receive readiness invariant failed",
            {"error", full ? "no available capacity" : "channel closed"});
}

namespace worker_detail {

template <class E>
platform::runtime::Task<std::expected<std::pair<LivePayload, platform::Instant>, std::string>> admit_and_commit(
    E& engine, typename E::Packet& packet, std::optional<platform::Instant> deadline) {
  packet.finish_admission_phase();
  if (!deadline) {
    auto committing = engine.commit_live(packet);
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(to_string(committed.error()));
    co_return std::move(*committed);
  }
  auto committed = co_await platform::runtime::timeout_at(*deadline, engine.commit_live(packet));
  if (!committed) co_return std::unexpected(std::string("live receive deadline expired"));
  if (!*committed) co_return std::unexpected(to_string(committed->error()));
  co_return std::move(**committed);
}

// The first four branches of every race: which signal ended it, as an error text.
inline std::string signal_error(std::size_t index) {
  switch (index) {
    case 0: return "live receive shutdown";
    case 1: return "live receive connection closed";
    case 2: return "live receive identity changed";
    case 3: return "live receive lane retired";
    default: return "live receive endpoint retired";
  }
}

}  // namespace worker_detail

// One delivery, from the receive-session look-up to the sink. The four receivers are the
// worker's own, so a change that fails a delivery is seen once.
template <class E>
platform::runtime::Task<std::expected<void, std::string>> deliver(E& engine, const std::string& identity,
                                                                    Delivery<typename E::Packet> delivery,
                                                                    WorkerContext<E>& flags) {
  namespace rt = platform::runtime;
  auto session = engine.receive_session_retired(delivery.packet);
  if (!session) co_return std::unexpected(to_string(session.error()));
  rt::WaitForCancellation retired = std::move(*session);

  auto raced = co_await rt::select_in_order(flags.shutdown.changed(), flags.closed.changed(), flags.live.changed(),
                                            flags.retire.changed(), retired,
                                            worker_detail::admit_and_commit(engine, delivery.packet, delivery.deadline));
  if (raced.index() != 5) co_return std::unexpected(worker_detail::signal_error(raced.index()));
  auto committed = std::move(std::get<5>(raced));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  auto& [payload, commit_deadline] = *committed;

  const auto registration = engine.live_registration(identity);
  if (!registration || registration->peer_sessions.get() != delivery.packet.peer_sessions().get()) {
    co_return std::unexpected(std::string("live receive identity changed during rate admission"));
  }
  if (auto bound = engine.validate_authenticated_endpoint(identity, payload.sender, payload.endpoint); !bound) {
    co_return std::unexpected(to_string(bound.error()));
  }
  if (const auto& sink = delivery.packet.live_sink()) {
    sink->deliver(std::move(payload));
    co_return std::expected<void, std::string>();
  }

  auto data_packet = packet::DataPacket::from_fb_bytes(payload.payload);
  if (!data_packet) co_return std::unexpected(std::string("unsupported live payload"));
  const platform::Instant deadline = delivery.deadline.value_or(commit_deadline);
  auto handled = co_await rt::select_in_order(
      flags.shutdown.changed(), flags.closed.changed(), flags.live.changed(), flags.retire.changed(), retired,
      rt::timeout_at(deadline, engine.handle_authenticated_data_packet(identity, payload.sender,
                                                                      std::move(*data_packet),
                                                                      payload.signed_timestamp_ns)));
  if (handled.index() != 5) co_return std::unexpected(worker_detail::signal_error(handled.index()));
  const auto& outcome = std::get<5>(handled);
  if (!outcome) co_return std::unexpected(std::string("live receive deadline expired"));
  if (!*outcome) co_return std::unexpected(std::string("invalid live payload"));
  co_return std::expected<void, std::string>();
}

// The worker task of one lane; it ends on its own when any of its four flags changes, its
// queue closes or the engine is gone.
template <class E>
platform::runtime::Task<void> run_worker(WorkerContext<E> context,
                                         platform::runtime::mpsc::Receiver<Delivery<typename E::Packet>> queue) {
  namespace rt = platform::runtime;
  const std::string identity = *context.readiness->identity;
  for (;;) {
    if (context.shutdown.borrow() || !context.live.borrow()) co_return;
    if (context.readiness->in_flight.load() == 0) signal_readiness(context);  // idle
    // The retire watch comes before the queue: a removed lane's queued deliveries are dropped.
    auto next = co_await rt::select_in_order(context.shutdown.changed(), context.closed.changed(),
                                             context.live.changed(), context.retire.changed(), queue.recv());
    if (next.index() != 4) co_return;
    auto delivery = std::move(std::get<4>(next));
    if (!delivery) co_return;
    if (context.readiness->wanted.exchange(false)) signal_readiness(context);
    const std::shared_ptr<E> engine = context.engine.lock();
    if (!engine) co_return;
    // The delivery, with its byte permits, is gone when deliver has returned.
    const auto delivered = co_await deliver(*engine, identity, std::move(*delivery), context);
    context.readiness->in_flight.fetch_sub(1);
    if (!delivered) {
      VLOG_WARN(WORKER_TARGET, "Live receive refused", {"identity", identity_preview(identity)},
                {"error", delivered.error()});
    }
    if (context.readiness->wanted.exchange(false)) signal_readiness(context);
  }
}

}  // namespace korvane_client_lib::network::receiver::live
