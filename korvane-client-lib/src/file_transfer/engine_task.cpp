#include "engine_task.hpp"

#include <cerrno>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"

namespace korvane_client_lib::file_transfer::engine_detail {

namespace engine_task_detail {

namespace runtime = platform::runtime;
constexpr std::string_view TASK_TARGET = "korvane_client_lib::file_transfer::task";
// A peer sends frames as often as it likes.
constexpr auto REJECTION_LOG_INTERVAL = std::chrono::seconds(1);

runtime::Task<void> timer(std::optional<Instant> armed, runtime::Notified never) {
  if (armed) {
    co_await runtime::sleep_until(*armed);
  } else {
    co_await std::move(never);
  }
}

std::uint8_t refusal_reason(wire::FileTransferWireError error) {
  switch (error) {
    case wire::FileTransferWireError::FileTooLarge:
      return stop_reason::TOO_LARGE;
    case wire::FileTransferWireError::UnsupportedVersion:
      return stop_reason::SHUTDOWN;
    default:
      return stop_reason::DIGEST_MISMATCH;  // every other wire error
  }
}

bool is_terminal_frame(const wire::TransferPayload& payload) {
  return std::holds_alternative<wire::Refuse>(payload) || std::holds_alternative<wire::Verdict>(payload) ||
         std::holds_alternative<wire::Stop>(payload);
}

}  // namespace engine_task_detail

const std::string& peer_of(const Transfer& transfer) {
  return std::visit([](const auto& held) -> const std::string& { return held.peer(); }, transfer);
}

TransferView view_of(const Transfer& transfer) {
  return std::visit([](const auto& held) { return held.view(); }, transfer);
}

void Shared::lower_outgoing(const std::string& peer) {
  if (outgoing_total > 0) --outgoing_total;
  const auto entry = outgoing_per_peer.find(peer);
  if (entry == outgoing_per_peer.end()) return;
  if (entry->second <= 1) {
    outgoing_per_peer.erase(entry);
  } else {
    --entry->second;
  }
}

void Shared::lower_accepted() {
  if (accepted_incoming > 0) --accepted_incoming;
}

EngineTask::EngineTask(Core core, std::shared_ptr<TransferObserver> observer, std::shared_ptr<Shared> shared,
                       PeerSet peers)
    : core_(std::move(core)), observer_(std::move(observer)), shared_(std::move(shared)), peers_(std::move(peers)) {}

platform::runtime::Task<void> EngineTask::run(std::unique_ptr<EngineTask> task, Inputs inputs) {
  namespace runtime = platform::runtime;
  EngineTask& self = *task;
  std::optional<Instant> armed;
  for (;;) {
    auto input = co_await runtime::select_in_order(
        inputs.stop, inputs.peers.changed(), inputs.accepting.changed(), inputs.commands.recv(),
        engine_task_detail::timer(armed, self.never_.notified()), inputs.chunk_reports.recv(), inputs.io_events.recv(),
        inputs.frames.recv());
    self.core_.now = runtime::now();
    switch (input.index()) {
      case 0: {
        const auto& reason = std::get<0>(input);
        co_await self.stop(reason.value_or(stop_reason::SHUTDOWN), inputs);
        co_return;
      }
      case 1:
        if (!std::get<1>(input)) {
          co_await self.stop(stop_reason::SHUTDOWN, inputs);
          co_return;
        }
        self.on_peers(inputs.peers.borrow_and_update());
        break;
      case 2:
        if (!std::get<2>(input)) {
          co_await self.stop(stop_reason::SHUTDOWN, inputs);
          co_return;
        }
        self.accepting_ = inputs.accepting.borrow_and_update();
        break;
      case 3: {
        auto& command = std::get<3>(input);
        if (!command) {
          co_await self.stop(stop_reason::SHUTDOWN, inputs);
          co_return;
        }
        self.on_command(std::move(*command));
        break;
      }
      case 4:
        self.on_deadlines();
        break;
      case 5:
        if (auto& report = std::get<5>(input)) self.on_chunk_sent(*report);
        break;
      case 6:
        if (auto& event = std::get<6>(input)) self.on_io(*event);
        break;
      default: {
        auto& frame = std::get<7>(input);
        if (!frame) {
          co_await self.stop(stop_reason::SHUTDOWN, inputs);
          co_return;
        }
        self.on_frame(std::move(*frame));
        break;
      }
    }
    if (std::exchange(self.changed_, false)) self.observer_->changed();
    armed = self.core_.deadlines.earliest();
  }
}

platform::runtime::Task<void> EngineTask::stop(std::uint8_t reason, Inputs& inputs) {
  // Stored files still get their verdict; every other queued request is dropped.
  while (auto queued = inputs.commands.try_recv()) {
    if (std::holds_alternative<command::CommitTransfer>(queued->request)) on_command(std::move(*queued));
  }
  {
    Inputs dropped = std::move(inputs);
  }
  std::vector<TransferId> remaining;
  remaining.reserve(transfers_.size());
  for (const auto& [id, transfer] : transfers_) remaining.push_back(id);
  for (const TransferId& id : remaining) {
    finish(id, Ending{std::nullopt, Outcome::Failed, reason, Reply{ReplyKind::Stop, reason}});
  }
  if (std::exchange(changed_, false)) observer_->changed();
  co_await core_.lanes().close();
}

void EngineTask::on_command(Command command) {
  if (auto* send = std::get_if<command::SendFile>(&command.request)) {
    if (peers_.contains(send->peer)) {
      core_.lanes().acquire(send->peer);
      transfers_.erase(send->id);
      transfers_.emplace(send->id, OutgoingTransfer::start(send->id, send->peer, std::move(send->file), core_));
      publish(send->id);
      return;
    }
    {
      std::lock_guard lock(shared_->mutex);
      shared_->lower_outgoing(send->peer);
      if (const auto view = shared_->views.find(send->id); view != shared_->views.end()) {
        view->second.phase = Phase::Failed;
        view->second.reason = peer_reason_;
      }
    }
    bury(send->id, send->peer, std::nullopt, std::nullopt);
    changed_ = true;
    return;
  }
  if (auto* accept = std::get_if<command::AcceptOffer>(&command.request)) {
    const auto found = transfers_.find(accept->id);
    auto* incoming = found == transfers_.end() ? nullptr : std::get_if<IncomingTransfer>(&found->second);
    if (incoming != nullptr && incoming->peer() == accept->peer && incoming->state() == IncomingTransfer::State::Offered) {
      if (pending_offers_ > 0) --pending_offers_;
      Step step = incoming->accept(std::move(accept->file), std::move(accept->received), core_);
      publish(accept->id);
      apply(accept->id, std::move(step));
      return;
    }
    std::lock_guard lock(shared_->mutex);
    shared_->lower_accepted();
    return;
  }
  if (auto* decline = std::get_if<command::DeclineOffer>(&command.request)) {
    const auto found = transfers_.find(decline->id);
    const auto* incoming = found == transfers_.end() ? nullptr : std::get_if<IncomingTransfer>(&found->second);
    if (incoming != nullptr && incoming->peer() == decline->peer &&
        incoming->state() == IncomingTransfer::State::Offered) {
      finish(decline->id, Ending{core_.timings.initial_rto, Outcome::Refused, decline->reason,
                                 Reply{ReplyKind::Refuse, decline->reason}});
    }
    return;
  }
  if (auto* cancel = std::get_if<command::CancelTransfer>(&command.request)) {
    const auto found = transfers_.find(cancel->id);
    if (found == transfers_.end() || peer_of(found->second) != cancel->peer) return;
    if (const auto* outgoing = std::get_if<OutgoingTransfer>(&found->second)) {
      finish(cancel->id, Ending{outgoing->rto(), Outcome::Failed, stop_reason::CANCELLED,
                                Reply{ReplyKind::Stop, stop_reason::CANCELLED}});
      return;
    }
    switch (std::get<IncomingTransfer>(found->second).state()) {
      case IncomingTransfer::State::Offered:
        finish(cancel->id, Ending{core_.timings.initial_rto, Outcome::Refused, stop_reason::CANCELLED,
                                  Reply{ReplyKind::Refuse, stop_reason::CANCELLED}});
        break;
      case IncomingTransfer::State::Receiving:
      case IncomingTransfer::State::Finalizing:
        finish(cancel->id, Ending{core_.timings.initial_rto, Outcome::Failed, stop_reason::RECEIVER_CANCELLED,
                                  Reply{ReplyKind::Stop, stop_reason::RECEIVER_CANCELLED}});
        break;
      case IncomingTransfer::State::Verified:
        break;
    }
    return;
  }
  const auto& committed = std::get<command::CommitTransfer>(command.request);
  commit(committed.peer, committed.id, committed.stored);
}

void EngineTask::commit(const std::string& peer, const TransferId& id, bool stored) {
  const auto found = transfers_.find(id);
  auto* incoming = found == transfers_.end() ? nullptr : std::get_if<IncomingTransfer>(&found->second);
  if (incoming == nullptr || incoming->peer() != peer || incoming->state() != IncomingTransfer::State::Verified) return;
  if (stored) {
    // Stored means the file written takes its destination name, and never over another file.
    std::expected<void, int> committed = std::unexpected(EBADF);
    if (incoming->received_file()) committed = incoming->received_file()->commit();
    if (!committed) {
      VLOG_WARN(engine_task_detail::TASK_TARGET, "received file could not take its name",
                {"transfer", id.to_string()}, {"error", std::generic_category().message(committed.error())});
      stored = false;
    }
  }
  if (stored) {
    finish(id, Ending{core_.timings.initial_rto, Outcome::Completed, NO_REASON, Reply{ReplyKind::Verdict, NO_REASON}});
  } else {
    finish(id, Ending{core_.timings.initial_rto, Outcome::Failed, stop_reason::NOT_STORED,
                      Reply{ReplyKind::Verdict, stop_reason::NOT_STORED}});
  }
}

void EngineTask::on_frame(InboundFrame frame) {
  if (!peers_.contains(frame.peer)) return;
  auto decoded = wire::decode_transfer_frame(frame.bytes);
  if (!decoded) {
    VLOG_RATE_LIMITED(platform::log::Level::Debug, engine_task_detail::REJECTION_LOG_INTERVAL,
                      engine_task_detail::TASK_TARGET, "file transfer frame rejected",
                      {"error", wire::to_string(decoded.error())});
    const auto offered = wire::offered_transfer_id(frame.bytes);
    if (offered && !transfers_.contains(*offered) && tombstones_.find(*offered) == nullptr) {
      const std::uint8_t reason = engine_task_detail::refusal_reason(decoded.error());
      queue_reply(frame.peer, *offered, Reply{ReplyKind::Refuse, reason}, ControlOrigin::Unsolicited);
    }
    return;
  }
  const TransferId id = decoded->transfer_id;
  if (const auto found = transfers_.find(id); found != transfers_.end()) {
    if (peer_of(found->second) != frame.peer) return;
    Step step = std::visit([&](auto& transfer) { return transfer.on_message(decoded->payload, core_); }, found->second);
    apply(id, std::move(step));
    return;
  }
  if (const Tombstone* tombstone = tombstones_.find(id)) {
    if (tombstone->peer != frame.peer || engine_task_detail::is_terminal_frame(decoded->payload)) return;
    if (tombstone->terminal) {
      queue_reply(frame.peer, id, Reply{*tombstone->terminal, tombstone->reason}, ControlOrigin::Transfer);
    }
    return;
  }
  if (const auto* offer = std::get_if<wire::Offer>(&decoded->payload)) {
    on_offer(frame.peer, id, *offer);
    return;
  }
  VLOG_TRACE(engine_task_detail::TASK_TARGET, "file transfer frame for an unknown transfer dropped",
             {"transfer", id.to_string()});
}

void EngineTask::on_offer(const std::string& peer, const TransferId& id, const wire::Offer& offer) {
  const auto count = incoming_per_peer_.find(peer);
  const bool busy = count != incoming_per_peer_.end() && count->second >= MAX_INCOMING_PER_PEER;
  std::uint8_t reason = stop_reason::NOT_ACCEPTING;
  if (accepting_) {
    if (pending_offers_ < MAX_UNDECIDED_OFFERS && !busy) {
      core_.lanes().acquire(peer);
      IncomingTransfer transfer = IncomingTransfer::offered(id, peer, offer, core_);
      IncomingOfferView view = transfer.offer_view();
      ++pending_offers_;
      ++incoming_per_peer_[peer];
      transfers_.emplace(id, std::move(transfer));
      publish(id);
      observer_->offer_received(std::move(view));
      return;
    }
    reason = stop_reason::AT_CAPACITY;
  }
  // Buried, so that the same offer sent again gets the same answer.
  queue_reply(peer, id, Reply{ReplyKind::Refuse, reason}, ControlOrigin::Unsolicited);
  bury(id, peer, Reply{ReplyKind::Refuse, reason}, std::nullopt);
}

void EngineTask::on_peers(const PeerUpdate& update) {
  peers_ = update.peers;
  peer_reason_ = update.reason;
  std::vector<std::pair<TransferId, Ending>> ending;
  for (const auto& [id, transfer] : transfers_) {
    if (peers_.contains(peer_of(transfer))) continue;
    if (const auto* outgoing = std::get_if<OutgoingTransfer>(&transfer)) {
      ending.emplace_back(id, Ending{outgoing->rto(), Outcome::Failed, update.reason, Reply{ReplyKind::Stop, update.reason}});
    } else if (std::get<IncomingTransfer>(transfer).state() != IncomingTransfer::State::Verified) {
      ending.emplace_back(id, Ending{core_.timings.initial_rto, Outcome::Failed, update.reason,
                                     Reply{ReplyKind::Stop, update.reason}});
    }
  }
  for (const auto& [id, how] : ending) finish(id, how);
}

void EngineTask::on_io(const IoEvent& event) {
  const auto found = transfers_.find(event.id);
  if (found == transfers_.end()) return;
  Step step = std::visit([&](auto& transfer) { return transfer.on_io(event, core_); }, found->second);
  apply(event.id, std::move(step));
}

void EngineTask::on_chunk_sent(const ChunkSent& report) {
  const auto found = transfers_.find(report.id);
  if (found == transfers_.end()) return;
  if (auto* outgoing = std::get_if<OutgoingTransfer>(&found->second)) {
    outgoing->on_chunk_sent(report.index, report.sent_at, core_);
  }
}

}  // namespace korvane_client_lib::file_transfer::engine_detail
