/*
 * Runs one sharing link from engine start to shutdown. A single loop waits on all sources of the
 * link (directory frames, engine notices, verified downloads, hub commands, visibility, finished
 * workers, deadlines) and handles one event at a time, so the link task's own state needs no lock.
 * File work goes to blocking workers and mesh sends to sender tasks; the loop collects both when
 * they finish. Directory updates flow to the engine's peers, the mesh's access list and the hub.
 * When the loop stops, the workers are drained before the link leaves the hub, and the engine
 * shuts down last.
 */
#include "sharing/link.hpp"

#include <algorithm>
#include <chrono>

#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::sharing::link {

namespace rt = platform::runtime;
namespace ft = korvane_client_lib::file_transfer;

namespace link_detail {

// The awaitable's result, or never when the source is not watched now.
template <class A>
rt::Task<std::optional<rt::await_result_t<A>>> when(bool watched, A awaitable) {
  // Nothing signals this local Notify, so the branch stays suspended. An empty task set or a
  // closed channel would otherwise be ready at once on each turn and keep the loop spinning.
  if (!watched) {
    rt::Notify never;
    auto forever = never.notified();
    co_await std::move(forever);
    co_return std::nullopt;
  }
  auto result = co_await std::move(awaitable);
  co_return std::optional<rt::await_result_t<A>>(std::move(result));
}

// Gives true at the deadline. Without a deadline it stays suspended, so time does not wake the run
// loop while no introduction is pending.
rt::Task<bool> until(std::optional<platform::Instant> deadline) {
  if (!deadline) {
    rt::Notify never;
    auto forever = never.notified();
    co_await std::move(forever);
    co_return false;
  }
  co_await rt::sleep_until(*deadline);
  co_return true;
}

// Takes its arguments by value because it runs as a spawned task after the caller has returned. A
// failed send is only logged: the request stays pending and its deadline brings the next attempt.
rt::Task<void> send_request(std::shared_ptr<SharingMesh> mesh, std::string host, std::vector<std::uint8_t> bytes) {
  auto sending = mesh->send_routed(std::move(host), std::move(bytes));
  auto sent = co_await std::move(sending);
  if (!sent) VLOG_WARN(LOG_TARGET, "Home introduction request could not reach the host", {"error", to_string(sent.error())});
}

// Accepts an offer into a part file in the downloads folder while the member is visible;
// declines it when the member is hidden, when there is no downloads folder, or when the
// engine cannot take it. Blocking: the folder may be created and the part file is.
void decide_offer(SharingHub& hub, std::uint64_t link, const TransferView& offer) {
  using Kind = korvane_client_lib::file_transfer::TransferError::Kind;
  // This reason stands when the member is hidden; the branches below replace it when the offer
  // fails for another cause.
  std::uint8_t reason = ft::stop_reason::NOT_ACCEPTING;
  if (hub.visibility() == SharingVisibility::Visible) {
    const std::optional<std::filesystem::path> folder = hub.storage().directory();
    if (!folder) {
      VLOG_WARN(LOG_TARGET, "an incoming file was declined: no downloads folder");
      reason = ft::stop_reason::NOT_STORED;
    } else {
      auto accepted = hub.accept_incoming(link, offer, PartPath{*folder, *folder / storage::part_file_name(offer.id)});
      if (accepted) return;
      const Kind kind = accepted.error().kind;
      // The offer ended meanwhile, or the link did.
      if (kind == Kind::UnknownTransfer || kind == Kind::InvalidState || kind == Kind::Stopped) return;
      VLOG_WARN(LOG_TARGET, "an incoming file could not be accepted", {"error", ft::to_string(accepted.error())});
      // A full engine or a busy peer is reported as a capacity limit; every other failure that
      // gets here is reported as a file that could not be stored.
      reason = kind == Kind::Capacity || kind == Kind::PeerBusy ? ft::stop_reason::AT_CAPACITY
                                                                  : ft::stop_reason::NOT_STORED;
    }
  }
  hub.with_link(link, [&](const SharingEngine& engine) { (void)engine.decline_offer(offer.peer, offer.id, reason); });
}

// Ends the sources of a run: the senders, then the storage work (reported), the hub, the
// part files that can no longer finish, and the engine.
rt::Task<void> finish(LinkTask& task, SharingHub& hub, SharingEngine& engine, std::uint8_t end) {
  // The order matters. Storage workers are joined while the link is still attached, because the
  // hub takes the result of a save only for the attached link; detaching first would lose the
  // outcome of a download that was just moved into place. Part files registered by a late offer
  // decision are also known to the hub by then.
  task.senders().abort_all();
  for (;;) {
    auto ended = co_await task.senders().join_next();
    if (!ended) break;
  }
  for (;;) {
    auto stored = co_await task.storage_workers().join_next();
    if (!stored) break;
    task.storage_done(*stored);
  }
  std::optional<Detached> detached = hub.detach(task.link(), end);
  // Nothing comes back when the link is no longer the attached one, for example after a newer link
  // replaced it. The engine is shut down below in either case.
  if (detached && !detached->discard.empty()) {
    auto cleanup = rt::spawn_blocking([paths = std::move(detached->discard)] {
      for (const auto& path : paths) storage::discard(path);
    });
    auto cleaned = co_await std::move(cleanup);
    if (!cleaned) VLOG_ERROR(LOG_TARGET, "unfinished download cleanup failed", {"error", rt::to_string(cleaned.error())});
  }
  co_await engine.shutdown();
}

}  // namespace link_detail

TransferTimings link_timings() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The values are matched to the timings by position, so their order must stay that of the
  // fields.
  return TransferTimings{seconds(30), seconds(300), seconds(30), seconds(60), seconds(2),
                         seconds(1),  seconds(20),  milliseconds(40), seconds(120), milliseconds(250)};
}

// The first recorded result wins; later ones are ignored. Only a Home rejection with the reason
// AccessDenied gives END_ACCESS_DENIED (16); success and every other error give END_LINK_ENDED
// (15). A denial followed by a connection error therefore stays 16.
void LinkEnd::record(const VpnResult<void>& result) {
  std::lock_guard guard(mutex_);
  if (end_) {
    VLOG_DEBUG(LOG_TARGET, "Home sharing link end was already recorded");
    return;
  }
  const bool denied = !result && result.error().kind() == VpnError::Kind::HomeRejected &&
                      result.error().rejection_reason() &&
                      result.error().rejection_reason()->kind() == home::HomeRejectionReason::Kind::AccessDenied;
  end_ = denied ? END_ACCESS_DENIED : END_LINK_ENDED;
}

// Falls back to END_LINK_ENDED when the link stops before a result was recorded.
std::uint8_t LinkEnd::end() const {
  std::lock_guard guard(mutex_);
  return end_.value_or(END_LINK_ENDED);
}

EngineStarter engine_starter(std::shared_ptr<ft::TransferNetwork> network, std::string identity,
                             rt::mpsc::Receiver<InboundFrame> frames) {
  // The receiver can be handed over only once, so copies of the starter share this optional. The
  // first call moves the receiver into the engine and empties the optional, even if the start
  // fails; a later call finds it empty and returns "Stopped".
  auto lane = std::make_shared<std::optional<rt::mpsc::Receiver<InboundFrame>>>(std::move(frames));
  return [network = std::move(network), identity = std::move(identity),
          lane](std::shared_ptr<TransferObserver> observer) -> std::expected<std::shared_ptr<SharingEngine>, std::string> {
    if (!*lane) return std::unexpected(std::string("Stopped"));
    // The engine starts with an empty peer set; members are added when the first directory is
    // applied.
    auto started = ft::FileTransferEngine::start(network, identity, std::move(**lane), std::move(observer),
                                                 ft::PeerSet(), link_timings());
    lane->reset();
    if (!started) return std::unexpected(ft::debug_name(started.error()));
    auto engine = std::make_shared<ft::FileTransferEngine>(std::move(*started));
    return std::make_shared<EngineHandle>(std::move(engine));
  };
}

// Queues the id without waiting, so the engine is not held up by disk work. The run loop takes it
// from the other end and passes it to save_verified.
void LinkObserver::verified(const TransferId& id) {
  if (!verified_.try_send(id)) VLOG_WARN(LOG_TARGET, "a verified download could not be queued for saving");
}

// `own_` is read from the `mesh` parameter, which `mesh_` moves from. Members are initialised in
// their order of declaration, so `own_` must be declared before `mesh_`.
LinkTask::LinkTask(std::string host, std::shared_ptr<SharingHub> hub, std::shared_ptr<SharingMesh> mesh,
                   std::shared_ptr<std::atomic<std::uint64_t>> revision, std::shared_ptr<telemetry::Telemetry> status,
                   std::uint64_t link)
    : host_(std::move(host)),
      own_(mesh->local_identity()),
      hub_(std::move(hub)),
      mesh_(std::move(mesh)),
      revision_(std::move(revision)),
      status_(std::move(status)),
      link_(link) {}

void LinkTask::drop_frame(std::string_view reason) {
  if (status_) status_->record_drop();
  VLOG_DEBUG(LOG_TARGET, "Home directory frame dropped", {"reason", reason});
}

// Checks the sender, then that the frame belongs to a current Home session, and only then decodes
// it, so frames from other members never reach the decoder. An introduction answer ends here; a
// directory goes on to apply_directory.
void LinkTask::directory_frame(mesh::ReceivedPayload payload) {
  if (payload.sender != host_) return drop_frame("sender is not the Home host");
  if (!mesh_->bind_home_endpoint(host_, payload.endpoint)) return drop_frame("frame arrived on an ended Home session");
  auto frame = ::mesh_vpn::directory::decode_for_client(payload.payload, own_, host_);
  if (!frame) {
    if (status_) status_->record_drop();
    VLOG_WARN(LOG_TARGET, "Home directory frame rejected", {"error", ::mesh_vpn::directory::to_string(frame.error())});
    return;
  }
  if (const auto* result = std::get_if<::mesh_vpn::directory::IntroductionResult>(&*frame)) {
    // An id comes back only for a refusal; a grant or an answer to an unknown request changes no
    // transfer.
    if (auto failed = pending_.complete(result->request_id, result->outcome)) {
      hub_->fail_outgoing(link_, *failed, END_INTRODUCTION_REFUSED);
    }
    return;
  }
  // std::get throws for another alternative, so a new kind of frame needs its own branch above.
  apply_directory(std::get<::mesh_vpn::directory::Directory>(*frame));
}

// Passes the whole member list of the snapshot, not the difference from the last one. A failure is
// logged and the caller carries on with the remaining steps.
void LinkTask::update_access(const directory::DirectorySnapshot& snapshot) {
  std::vector<std::string> members;
  members.reserve(snapshot.by_identity.size());
  for (const auto& [identity, entry] : snapshot.by_identity) members.push_back(identity);
  if (auto updated = mesh_->set_sharing_access(std::move(members)); !updated) {
    VLOG_ERROR(LOG_TARGET, "Home member access could not be updated", {"error", to_string(updated.error())});
  }
}

void LinkTask::apply_directory(const ::mesh_vpn::directory::Directory& directory) {
  auto applied = store_.apply(directory);
  // When the store yields nothing, the engine, the access list and the hub keep what they had.
  if (!applied) return;
  // The release store pairs with an acquire load elsewhere: a reader that sees the new revision
  // also sees the writes made before it.
  revision_->store(store_.revision(), std::memory_order_release);
  std::vector<std::string> identities;
  for (const auto& [identity, entry] : applied->snapshot->by_identity) identities.push_back(identity);
  PeerSet peers = PeerSet::from_iter(identities);
  // With nobody gone, access is widened first, so the engine does not get a member the mesh does
  // not admit yet. With departures the order is reversed. Going from {a, b} to {b, c}, the engine
  // gets {b, c} first, then access becomes {b, c}, and last the session of a is dropped.
  if (applied->departed.empty()) {
    update_access(*applied->snapshot);
    hub_->set_peers(link_, std::move(peers), directory::REMOVAL_PEER_LEFT);
  } else {
    // Narrow before widening: the engine loses the members before their access goes.
    hub_->set_peers(link_, std::move(peers), applied->removal_reason);
    update_access(*applied->snapshot);
    for (const auto& departed : applied->departed) {
      if (auto dropped = mesh_->invalidate_peer_session(departed); !dropped) {
        VLOG_WARN(LOG_TARGET, "peer session of a departed Home member could not be dropped",
                  {"error", to_string(dropped.error())});
      }
    }
  }
  // Published last, after the engine and the mesh were given the same membership.
  hub_->publish_directory(link_, applied->snapshot);
}

// When the pending table is full, the transfer fails at once with the same code as a refusal by
// the host, although the host was not asked.
void LinkTask::introduce(LinkCommand command) {
  auto request = pending_.begin(rt::now(), command.target, command.transfer);
  if (!request) {
    hub_->fail_outgoing(link_, command.transfer, END_INTRODUCTION_REFUSED);
    return;
  }
  send_introduction(*request);
}

void LinkTask::send_introduction(const introductions::IntroductionSend& request) {
  auto bytes = ::mesh_vpn::directory::encode_introduction_request(request.target, request.request_id);
  if (!bytes) {
    VLOG_ERROR(LOG_TARGET, "Home introduction request could not be encoded",
               {"error", ::mesh_vpn::directory::to_string(bytes.error())});
    // The request is still in the pending table, so its deadline tries it again and finally
    // expires it.
    return;
  }
  // Sent from its own task, so a slow route does not hold up the run loop.
  senders_.spawn(link_detail::send_request(mesh_, host_, std::move(*bytes)));
}

void LinkTask::introduction_deadlines(platform::Instant now) {
  for (const auto& due : pending_.due(now)) {
    if (const auto* resend = std::get_if<introductions::IntroductionSend>(&due)) {
      send_introduction(*resend);
    } else {
      // Unlike a refusal, an expiry does not fail the transfer, so the hub is not called.
      VLOG_INFO(LOG_TARGET, "Home host did not answer an introduction request",
                {"transfer", std::get<introductions::IntroductionExpired>(due).transfer.to_string()});
    }
  }
}

void LinkTask::reconcile() {
  for (auto& path : hub_->reconcile(link_)) {
    storage_workers_.insert(rt::spawn_blocking([path = std::move(path)]() -> StorageOutcome {
      storage::discard(path);
      return Discarded{};
    }));
  }
  // Must follow the hub's reconciliation, since the hub lists the offers as they stood at that
  // point.
  decide_offers();
}

// Starts one worker for each new undecided offer. An offer stays listed until a reconciliation
// sees its decision, so `deciding_` keeps a second worker from starting. With A and B under way
// and {B, C} listed next, A is forgotten, B is skipped and C gets a worker.
void LinkTask::decide_offers() {
  std::vector<TransferView> offers = hub_->undecided_offers(link_);
  // Forget the offers that are decided now; a decision under way keeps its offer undecided.
  std::erase_if(deciding_, [&](const TransferId& id) {
    return std::none_of(offers.begin(), offers.end(), [&](const TransferView& offer) { return offer.id == id; });
  });
  for (auto& offer : offers) {
    if (std::find(deciding_.begin(), deciding_.end(), offer.id) != deciding_.end()) continue;
    // The id is noted before the offer is moved into the worker below.
    deciding_.push_back(offer.id);
    storage_workers_.insert(
        rt::spawn_blocking([hub = hub_, link = link_, offer = std::move(offer)]() -> StorageOutcome {
          link_detail::decide_offer(*hub, link, offer);
          return Decided{};
        }));
  }
}

// Moves the finished part file into place on a blocking worker. The id travels with the result, so
// that storage_done can tell the hub which transfer it belongs to.
void LinkTask::save_verified(const TransferId& id) {
  auto download = hub_->verified(link_, id);
  if (!download) return;
  storage_workers_.insert(rt::spawn_blocking([download = std::move(*download)]() -> StorageOutcome {
    return Committed{download.id, storage::commit(download.part, download.folder, download.name, download.id)};
  }));
}

void LinkTask::storage_done(const std::expected<StorageOutcome, rt::JoinError>& outcome) {
  if (!outcome) {
    VLOG_ERROR(LOG_TARGET, "download storage worker failed", {"error", rt::to_string(outcome.error())});
    return;
  }
  // Only a save has a result to pass on; deletions and offer decisions are complete when their
  // worker returns.
  if (const auto* committed = std::get_if<Committed>(&*outcome)) hub_->committed(link_, committed->id, committed->result);
}

SharingLink::Advertisements SharingLink::advertisements() const {
  auto visibility = hub->subscribe_visibility();
  // Marks the present value as seen, so that the receiver reports only later changes.
  visibility.mark_unchanged();
  return Advertisements{std::move(visibility), directory_revision};
}

rt::Task<VpnResult<void>> SharingLink::run(SharingLink link, rt::CancellationToken token,
                                           std::shared_ptr<telemetry::Telemetry> status) {
  auto [verified_tx, verified_rx] = rt::mpsc::channel<TransferId>(VERIFIED_CAPACITY);
  auto observer = std::make_shared<LinkObserver>(std::move(verified_tx));
  auto started = link.start_engine(observer);
  // The link is not attached yet, so there is nothing to detach on this path.
  if (!started) co_return std::unexpected(VpnError::config("file transfer engine rejected: " + started.error()));
  std::shared_ptr<SharingEngine> engine = std::move(*started);

  auto visibility = link.hub->subscribe_visibility();
  // Set before attaching, so the engine already follows the owner's choice when the hub first sees
  // it. Reading with borrow_and_update marks the value as seen, and a later change wakes the loop.
  engine->set_accepting(visibility.borrow_and_update() == SharingVisibility::Visible);
  auto [commands_tx, commands_rx] = rt::mpsc::channel<LinkCommand>(LINK_COMMAND_CAPACITY);
  const std::uint64_t id = link.hub->attach(engine, std::move(commands_tx), link.flag);
  LinkTask task(link.host, link.hub, link.mesh, link.directory_revision, status, id);

  bool directory_open = true;
  bool commands_open = true;
  // Every wait is built afresh on each turn, so the conditions for watching a source take in what
  // the last event changed, such as a newly started worker. The case numbers below follow the
  // order of the select's arguments; a new source has to be added in both places.
  for (;;) {
    auto cancelled = token.cancelled();
    auto stored = link_detail::when(!task.storage_workers().empty(), task.storage_workers().join_next());
    auto verified = verified_rx.recv();
    auto payload = link_detail::when(directory_open, link.directory_lane.recv());
    auto notice = observer->notice().notified();
    auto command = link_detail::when(commands_open, commands_rx.recv());
    auto visible = visibility.changed();
    auto sent = link_detail::when(!task.senders().empty(), task.senders().join_next());
    auto deadline = link_detail::until(task.next_deadline());
    auto waiting = rt::select_in_order(std::move(cancelled), std::move(stored), std::move(verified), std::move(payload),
                                       std::move(notice), std::move(command), std::move(visible), std::move(sent),
                                       std::move(deadline));
    auto woke = co_await std::move(waiting);
    bool stop = false;
    switch (woke.index()) {
      case 0:
        stop = true;
        break;
      case 1:
        // The outer optional comes from `when`, the inner one from join_next, which is empty once
        // no worker is left.
        if (auto& outcome = std::get<1>(woke); outcome && *outcome) task.storage_done(**outcome);
        break;
      case 2:
        // The observer's sender lives as long as the engine: the channel does not close here.
        if (auto& transfer = std::get<2>(woke)) task.save_verified(*transfer);
        break;
      case 3: {
        auto& received = std::get<3>(woke);
        if (received && *received) {
          task.directory_frame(std::move(**received));
        } else {
          // A closed lane is no longer watched, but the link goes on with the directory it has.
          directory_open = false;
        }
        break;
      }
      case 4:
        task.reconcile();
        break;
      case 5: {
        auto& received = std::get<5>(woke);
        if (received && *received) {
          task.introduce(std::move(**received));
        } else {
          commands_open = false;
        }
        break;
      }
      case 6:
        // A false result means the visibility source is gone, which ends the run just as
        // cancellation does.
        if (!std::get<6>(woke)) {
          stop = true;
          break;
        }
        {
          const bool accepting = visibility.borrow_and_update() == SharingVisibility::Visible;
          // Goes through the hub, so the change applies only while this link is still the attached
          // one.
          link.hub->with_link(id, [accepting](const SharingEngine& e) { e.set_accepting(accepting); });
        }
        break;
      // A finished sender has logged its own failure; waking here only removes it from the set.
      case 7:
        break;
      default:
        task.introduction_deadlines(rt::now());
        break;
    }
    if (stop) break;
  }

  // The end code is read only now, so a result recorded while the loop was running decides how the
  // hub marks the link's end.
  auto finishing = link_detail::finish(task, *link.hub, *engine, link.end->end());
  co_await std::move(finishing);
  // A stopped loop counts as success; the only error returned is the failed engine start above.
  co_return VpnResult<void>();
}

}  // namespace mesh_vpn::sharing::link
