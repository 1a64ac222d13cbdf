#include "korvane_client_lib/file_transfer/engine.hpp"

#include "engine_task.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "relay_lib/file_transfer/offer_rules.hpp"

namespace korvane_client_lib::file_transfer {

namespace engine_handle_detail {

namespace runtime = platform::runtime;
using engine_detail::Command;
using engine_detail::Controls;
using engine_detail::Shared;

constexpr std::string_view ENGINE_TARGET = "korvane_client_lib::file_transfer::engine";

TransferError error_of(TransferError::Kind kind) { return TransferError{kind}; }

// A full queue is reported, never waited out; a closed one means the task has ended.
std::expected<void, TransferError> queue(const Controls* controls, Command command) {
  if (controls == nullptr) return std::unexpected(error_of(TransferError::Kind::Stopped));
  auto sent = controls->commands.try_send(std::move(command));
  if (sent) return {};
  return std::unexpected(error_of(sent.error().kind == runtime::mpsc::TrySendErrorKind::Full
                                      ? TransferError::Kind::Capacity
                                      : TransferError::Kind::Stopped));
}

// The view of `id` if it belongs to `peer`; UnknownTransfer otherwise.
std::expected<const TransferView*, TransferError> view_for(const Shared& shared, std::string_view peer,
                                                           const TransferId& id) {
  const auto view = shared.views.find(id);
  if (view == shared.views.end() || view->second.peer != peer) {
    return std::unexpected(error_of(TransferError::Kind::UnknownTransfer));
  }
  return &view->second;
}

// Checks the offer and the limits, creates the file to receive into, then queues the accept.
template <class Create>
std::expected<void, TransferError> accept_into(Shared& shared, const Controls* controls, std::string_view peer,
                                               const TransferId& id, Create create) {
  using Kind = TransferError::Kind;
  {
    std::lock_guard lock(shared.mutex);
    auto view = view_for(shared, peer, id);
    if (!view) return std::unexpected(view.error());
    if (!(*view)->incoming || (*view)->phase != Phase::AwaitingDecision) {
      return std::unexpected(TransferError{Kind::InvalidState});
    }
    if (!shared.peers.contains(peer)) return std::unexpected(TransferError{Kind::UnknownPeer});
    if (shared.accepted_incoming >= MAX_ACCEPTED_INCOMING) return std::unexpected(TransferError{Kind::Capacity});
  }
  auto created = create();
  if (!created) return std::unexpected(created.error());
  std::lock_guard lock(shared.mutex);
  ++shared.accepted_incoming;
  auto queued = queue(controls, Command{engine_detail::command::AcceptOffer{std::string(peer), id,
                                                                            std::move(created->second),
                                                                            std::move(created->first)}});
  if (!queued) shared.lower_accepted();
  return queued;
}

runtime::Task<void> stop_and_wait(std::unique_ptr<Controls> controls, std::uint8_t reason) {
  if (!controls) co_return;  // already shut down
  if (controls->stop) (void)std::move(*controls->stop).send(reason);
  controls->stop.reset();
  if (!controls->task) co_return;
  auto outcome = co_await std::move(*controls->task);
  if (!outcome) {
    VLOG_WARN(ENGINE_TARGET, "file transfer engine task ended abnormally", {"error", runtime::to_string(outcome.error())});
  }
}

}  // namespace engine_handle_detail

FileTransferEngine::FileTransferEngine(std::shared_ptr<engine_detail::Shared> shared,
                                       std::unique_ptr<engine_detail::Controls> controls)
    : shared_(std::move(shared)), controls_(std::move(controls)) {}
FileTransferEngine::FileTransferEngine(FileTransferEngine&&) noexcept = default;
FileTransferEngine::~FileTransferEngine() = default;

std::expected<FileTransferEngine, TransferError> FileTransferEngine::start(
    std::shared_ptr<TransferNetwork> network, std::string identity,
    platform::runtime::mpsc::Receiver<InboundFrame> frames, std::shared_ptr<TransferObserver> observer, PeerSet peers,
    TransferTimings timings) {
  namespace runtime = platform::runtime;
  using namespace engine_detail;
  if (!timings.valid()) return std::unexpected(TransferError{TransferError::Kind::InvalidTimings});
  const runtime::Handle handle = runtime::current();
  auto own_identity = std::make_shared<const std::string>(std::move(identity));
  auto [commands, command_receiver] = runtime::mpsc::channel<Command>(COMMAND_CAPACITY);
  auto [io_events, io_receiver] = runtime::mpsc::channel<IoEvent>(IO_EVENT_CAPACITY);
  auto [reports, report_receiver] = runtime::mpsc::channel<ChunkSent>(CHUNK_REPORT_CAPACITY);
  auto [peer_watch, peer_receiver] = runtime::watch::channel<PeerUpdate>(PeerUpdate{peers, stop_reason::PEER_LEFT});
  auto [accept_watch, accept_receiver] = runtime::watch::channel<bool>(true);
  auto [stop, stop_receiver] = runtime::oneshot::channel<std::uint8_t>();
  auto shared = std::make_shared<Shared>();
  shared->peers = peers;

  PeerSendLanes lanes(handle, network, own_identity, std::move(reports));
  Core core(handle, std::move(network), own_identity, timings, std::move(io_events), std::move(lanes));
  auto task = std::make_unique<EngineTask>(std::move(core), std::move(observer), shared, std::move(peers));
  Inputs inputs{std::move(stop_receiver),   std::move(peer_receiver), std::move(accept_receiver),
                std::move(command_receiver), std::move(report_receiver), std::move(io_receiver),
                std::move(frames)};
  auto controls = std::make_unique<Controls>(
      Controls{std::move(commands), std::move(peer_watch), std::move(accept_watch), std::move(stop), std::nullopt});
  controls->task.emplace(handle.spawn(EngineTask::run(std::move(task), std::move(inputs))));
  return FileTransferEngine(std::move(shared), std::move(controls));
}

std::expected<TransferId, TransferError> FileTransferEngine::send_file(std::string_view peer,
                                                                       const std::filesystem::path& source,
                                                                       std::string name,
                                                                       std::optional<std::string> media_type) const {
  using Kind = TransferError::Kind;
  auto opened = open_source(source);
  if (!opened) return std::unexpected(opened.error());
  auto& [file, size] = *opened;
  if (size > wire::MAX_FILE_BYTES) return std::unexpected(TransferError{Kind::TooLarge});
  wire::Offer offer;
  offer.name = name;
  if (media_type) offer.media_type = std::string_view(*media_type);
  offer.size = size;
  offer.chunk_count = static_cast<std::uint32_t>((size + CHUNK_BYTES - 1) / CHUNK_BYTES);
  if (auto checked = wire::check_offer(offer); !checked) {
    return std::unexpected(TransferError{checked.error() == wire::FileTransferWireError::FileTooLarge ? Kind::TooLarge
                                                                                                       : Kind::InvalidName});
  }
  const TransferId id(platform::random_array<TransferId::SIZE>());
  const std::string peer_text(peer);

  std::lock_guard lock(shared_->mutex);
  engine_detail::Shared& shared = *shared_;
  if (!shared.peers.contains(peer)) return std::unexpected(TransferError{Kind::UnknownPeer});
  const auto per_peer = shared.outgoing_per_peer.find(peer);
  if (per_peer != shared.outgoing_per_peer.end() && per_peer->second >= MAX_OUTGOING_PER_PEER) {
    return std::unexpected(TransferError{Kind::PeerBusy});
  }
  if (shared.outgoing_total >= MAX_OUTGOING) return std::unexpected(TransferError{Kind::Capacity});
  ++shared.outgoing_total;
  ++shared.outgoing_per_peer[peer_text];
  TransferView view;
  view.peer = peer_text;
  view.name = name;
  view.media_type = media_type;
  view.id = id;
  view.size = size;
  view.phase = Phase::Offering;
  shared.views.insert_or_assign(id, std::move(view));
  auto queued = engine_handle_detail::queue(
      controls_.get(), engine_detail::Command{engine_detail::command::SendFile{
                      peer_text, OutgoingFile{std::move(name), std::move(media_type), size, std::move(file)}, id}});
  if (!queued) {
    shared.lower_outgoing(peer_text);
    shared.views.erase(id);
    return std::unexpected(queued.error());
  }
  return id;
}

std::expected<void, TransferError> FileTransferEngine::accept_offer(std::string_view peer, const TransferId& id,
                                                                    const std::filesystem::path& destination) const {
  return engine_handle_detail::accept_into(*shared_, controls_.get(), peer, id,
                                           [&] { return ReceivedFile::create(destination, id); });
}

std::expected<void, TransferError> FileTransferEngine::accept_offer_part(std::string_view peer, const TransferId& id,
                                                                         const std::filesystem::path& part) const {
  return engine_handle_detail::accept_into(*shared_, controls_.get(), peer, id,
                                           [&] { return ReceivedFile::create_part(part); });
}

std::expected<void, TransferError> FileTransferEngine::decline_offer(std::string_view peer, const TransferId& id,
                                                                     TransferStop reason) const {
  std::lock_guard lock(shared_->mutex);
  auto view = engine_handle_detail::view_for(*shared_, peer, id);
  if (!view) return std::unexpected(view.error());
  if (!(*view)->incoming || (*view)->phase != Phase::AwaitingDecision) {
    return std::unexpected(TransferError{TransferError::Kind::InvalidState});
  }
  return engine_handle_detail::queue(
      controls_.get(), engine_detail::Command{engine_detail::command::DeclineOffer{std::string(peer), id, reason.value()}});
}

void FileTransferEngine::set_accepting(bool accepting) const {
  if (controls_) controls_->accepting.send_replace(accepting);
}

void FileTransferEngine::set_peers(PeerSet peers, TransferStop reason) const {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->peers = peers;
  }
  if (controls_) controls_->peers.send_replace(engine_detail::PeerUpdate{std::move(peers), reason.value()});
}

std::expected<void, TransferError> FileTransferEngine::cancel(std::string_view peer, const TransferId& id) const {
  std::lock_guard lock(shared_->mutex);
  auto view = engine_handle_detail::view_for(*shared_, peer, id);
  if (!view) return std::unexpected(view.error());
  // Ended transfers, received files waiting for their commit and senders in their last
  // phase cannot be cancelled.
  const auto phase = static_cast<std::uint8_t>((*view)->phase);
  if (phase < 3 || phase > 6) return std::unexpected(TransferError{TransferError::Kind::InvalidState});
  return engine_handle_detail::queue(
      controls_.get(), engine_detail::Command{engine_detail::command::CancelTransfer{std::string(peer), id}});
}

std::expected<void, TransferError> FileTransferEngine::commit_result(std::string_view peer, const TransferId& id,
                                                                     bool stored) const {
  std::lock_guard lock(shared_->mutex);
  auto view = engine_handle_detail::view_for(*shared_, peer, id);
  if (!view) return std::unexpected(view.error());
  if ((*view)->phase != Phase::AwaitingCommit) return std::unexpected(TransferError{TransferError::Kind::InvalidState});
  return engine_handle_detail::queue(
      controls_.get(), engine_detail::Command{engine_detail::command::CommitTransfer{std::string(peer), id, stored}});
}

std::vector<TransferView> FileTransferEngine::transfers() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<TransferView> views;
  views.reserve(shared_->views.size());
  for (const auto& [id, view] : shared_->views) views.push_back(view);
  return views;
}

platform::runtime::Task<void> FileTransferEngine::shutdown(TransferStop reason) && {
  return engine_handle_detail::stop_and_wait(std::move(controls_), reason.value());
}

}  // namespace korvane_client_lib::file_transfer
