/*
 * Merges the state of at most one attached link with the history of ended transfers into snapshots
 * that readers share. Each attach gives the link a new id, and calls that pass an outdated id
 * leave the current link alone. Engine views come in through reconcile, which tracks running
 * transfers and records ended ones, and rebuild makes the next snapshot from the result. The mutex
 * guards this shared state; change notifications and the accepting of an offer happen outside it.
 * Unwanted part files are handed to the caller, except when attach replaces a link and discards
 * them itself.
 */
#include "sharing/hub.hpp"

#include <algorithm>
#include <limits>

#include "platform/log.hpp"

namespace mesh_vpn::sharing {

namespace hub_detail {

bool in_progress(const TransferView& view) { return view.active(); }

// Gives the connection number shown in the snapshot. A flag other than 1 gives 2, and flag 1
// without a directory gives 1. With a directory the result is 5 minus its sharing value, so a
// value of 0 gives 5, the one number for which rebuild lists the members.
std::uint8_t connection_of(std::uint8_t flag, const std::shared_ptr<const directory::DirectorySnapshot>& directory) {
  if (flag != 1) return 2;
  if (!directory) return 1;
  return static_cast<std::uint8_t>(5 - static_cast<std::uint8_t>(directory->sharing));
}

}  // namespace hub_detail

void EngineHandle::set_peers(PeerSet peers, std::uint8_t reason) const {
  // Reasons above the engine's range are not engine stops; the peer-left reason stands in.
  const auto stop = korvane_client_lib::file_transfer::TransferStop::from_value(reason)
                        .value_or(*korvane_client_lib::file_transfer::TransferStop::from_value(
                            korvane_client_lib::file_transfer::stop_reason::PEER_LEFT));
  engine_->set_peers(std::move(peers), stop);
}

std::expected<void, TransferError> EngineHandle::decline_offer(std::string_view peer, const TransferId& id,
                                                               std::uint8_t reason) const {
  // An unusable reason becomes NOT_STORED here, not PEER_LEFT as in set_peers. value_or evaluates
  // its argument even when it is not needed, so the constant must be one that from_value accepts.
  const auto stop = korvane_client_lib::file_transfer::TransferStop::from_value(reason)
                        .value_or(*korvane_client_lib::file_transfer::TransferStop::from_value(
                            korvane_client_lib::file_transfer::stop_reason::NOT_STORED));
  return engine_->decline_offer(peer, id, stop);
}

platform::runtime::Task<void> EngineHandle::shutdown() {
  const auto stop = *korvane_client_lib::file_transfer::TransferStop::from_value(
      korvane_client_lib::file_transfer::stop_reason::SHUTDOWN);
  // Called on an rvalue, which lets the engine give up its state; treat the handle as used up from
  // here on.
  auto stopping = std::move(*engine_).shutdown(stop);
  co_await std::move(stopping);
}

std::shared_ptr<SharingHub> SharingHub::create(std::optional<std::filesystem::path> downloads,
                                               SharingVisibility visibility, ChangeCallback changed) {
  auto hub = std::make_shared<SharingHub>(Private{}, std::move(downloads), visibility, std::move(changed));
  // The constructor has already built a snapshot, so a listener that asks for one now gets it.
  hub->notify();
  return hub;
}

SharingHub::SharingHub(Private, std::optional<std::filesystem::path> downloads, SharingVisibility visibility,
                       ChangeCallback changed)
    : storage_(std::move(downloads)),
      visibility_(platform::runtime::watch::channel<SharingVisibility>(visibility).first),
      changed_(std::move(changed)) {
  // No lock is needed yet, because no other thread can reach the hub during construction.
  state_.rebuild(visibility);
}

std::shared_ptr<const FileSharingSnapshot> SharingHub::snapshot() const {
  std::lock_guard guard(mutex_);
  // Copies only the pointer under the lock. A published snapshot is not modified again, so the
  // reader can use it without the lock, even after a newer one replaces it.
  return state_.snapshot;
}

// The caller must hold mutex_, since the rebuild reads and replaces the shared state.
void SharingHub::rebuild_locked() { state_.rebuild(visibility_.borrow()); }

void SharingHub::set_visibility(SharingVisibility visibility) {
  // The comparison and the write form one step inside the channel, so setting the current value
  // again neither rebuilds nor notifies.
  const bool changed = visibility_.send_if_modified([&](SharingVisibility& current) {
    if (current == visibility) return false;
    current = visibility;
    return true;
  });
  if (!changed) return;
  {
    std::lock_guard guard(mutex_);
    rebuild_locked();
  }
  // Called after the lock is released, since a listener that reads snapshot() takes the same
  // mutex.
  notify();
}

void SharingHub::mark_disconnected() {
  {
    std::lock_guard guard(mutex_);
    // Shows only while no link is attached; rebuild takes the number from an attached link
    // instead.
    state_.last_connection = 0;
    rebuild_locked();
  }
  notify();
}

std::uint64_t SharingHub::attach(std::shared_ptr<SharingEngine> engine,
                                 platform::runtime::mpsc::Sender<LinkCommand> commands, std::uint8_t flag) {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(mutex_);
    if (state_.link) {
      LinkState old = std::move(*state_.link);
      // Moving the value out leaves the optional engaged, so it is emptied explicitly.
      state_.link.reset();
      const Detached retired = state_.retire(std::move(old), END_LINK_ENDED);
      // Nobody receives this result, so the files are discarded here; detach leaves that to its
      // caller.
      for (const auto& path : retired.discard) storage::discard(path);
    }
    id = ++state_.next_link;
    state_.link.emplace(LinkState{.transfers = {},
                                  .engine = std::move(engine),
                                  .commands = std::move(commands),
                                  .parts = {},
                                  .saved = {},
                                  .ends = {},
                                  .id = id,
                                  .directory = nullptr,
                                  .flag = flag});
    rebuild_locked();
  }
  notify();
  return id;
}

// Takes the link out of the state and returns its engine with the files to discard. An outdated id
// returns nothing and leaves the current link attached, but the snapshot is still rebuilt and
// listeners are notified.
std::optional<Detached> SharingHub::detach(std::uint64_t link, std::uint8_t end) {
  std::optional<Detached> detached;
  {
    std::lock_guard guard(mutex_);
    if (state_.matches(link)) {
      state_.last_connection = 6;
      LinkState old = std::move(*state_.link);
      state_.link.reset();
      detached = state_.retire(std::move(old), end);
    }
    rebuild_locked();
  }
  notify();
  return detached;
}

void SharingHub::publish_directory(std::uint64_t link, std::shared_ptr<const directory::DirectorySnapshot> directory) {
  {
    std::lock_guard guard(mutex_);
    // Running transfers pick up the new names in the rebuild below; history entries keep the name
    // looked up when they were recorded.
    if (state_.matches(link)) state_.link->directory = std::move(directory);
    rebuild_locked();
  }
  notify();
}

void SharingHub::set_peers(std::uint64_t link, PeerSet peers, std::uint8_t reason) {
  std::lock_guard guard(mutex_);
  if (state_.matches(link)) state_.link->engine->set_peers(std::move(peers), reason);
}

// Runs the action under the hub's lock, so the link cannot be detached meanwhile and the action
// must not call hub methods that lock again. False means that it did not run.
bool SharingHub::with_link(std::uint64_t link, const std::function<void(const SharingEngine&)>& action) {
  std::lock_guard guard(mutex_);
  if (!state_.matches(link)) return false;
  action(*state_.link->engine);
  return true;
}

bool SharingHub::register_part(std::uint64_t link, const TransferId& id, PartPath part) {
  std::lock_guard guard(mutex_);
  if (!state_.matches(link)) return false;
  state_.link->parts.insert_or_assign(id, std::move(part));
  return true;
}

// Reads the views stored by the last reconcile, not the engine, so an offer that came in since
// then is not listed yet.
std::vector<TransferView> SharingHub::undecided_offers(std::uint64_t link) const {
  std::vector<TransferView> offers;
  std::lock_guard guard(mutex_);
  if (!state_.matches(link)) return offers;
  for (const auto& view : state_.link->transfers) {
    if (view.incoming && view.phase == korvane_client_lib::file_transfer::Phase::AwaitingDecision) {
      offers.push_back(view);
    }
  }
  return offers;
}

std::expected<void, TransferError> SharingHub::accept_incoming(std::uint64_t link, const TransferView& offer,
                                                               PartPath part) {
  // Copied first, because the part is moved into the map while the path is still needed for the
  // engine and for the undo step.
  const std::filesystem::path path = part.part;
  std::shared_ptr<SharingEngine> engine;
  {
    std::lock_guard guard(mutex_);
    if (!state_.matches(link)) return std::unexpected(TransferError{TransferError::Kind::Stopped});
    // This shared pointer keeps the engine alive after the lock is released, even if the link is
    // detached during the call.
    engine = state_.link->engine;
    // Registered first, so the part file is known before the engine can report it verified.
    state_.link->parts.insert_or_assign(offer.id, std::move(part));
  }
  // Outside the hub's lock: the engine creates the part file.
  auto accepted = engine->accept_offer(offer.peer, offer.id, path);
  if (!accepted) {
    std::lock_guard guard(mutex_);
    if (state_.matches(link)) {
      auto registered = state_.link->parts.find(offer.id);
      // The lock was free during the engine call, so the id may have been registered again with
      // another path. Comparing the path removes only the registration this call made.
      if (registered != state_.link->parts.end() && registered->second.part == path) {
        state_.link->parts.erase(registered);
      }
    }
  }
  return accepted;
}

// Combines the link's part with the tracked name. It gives nothing unless the link is current and
// both entries exist.
std::optional<VerifiedDownload> SharingHub::verified(std::uint64_t link, const TransferId& id) const {
  std::lock_guard guard(mutex_);
  auto tracked = state_.tracked.find(id);
  if (tracked == state_.tracked.end() || !state_.matches(link)) return std::nullopt;
  auto part = state_.link->parts.find(id);
  if (part == state_.link->parts.end()) return std::nullopt;
  return VerifiedDownload{part->second.part, part->second.folder, tracked->second.name, id};
}

void SharingHub::committed(std::uint64_t link, const TransferId& id,
                           const std::expected<std::filesystem::path, std::error_code>& result) {
  std::lock_guard guard(mutex_);
  auto tracked = state_.tracked.find(id);
  if (tracked == state_.tracked.end()) return;
  // With the link gone there is no engine to answer, so a file that was saved is only logged.
  if (!state_.matches(link)) {
    if (result) VLOG_WARN(SESSION_LOG_TARGET, "a download finished after its connection ended", {"path", result->string()});
    return;
  }
  bool stored = false;
  if (!result) {
    VLOG_WARN(SESSION_LOG_TARGET, "a verified download could not be saved", {"error", result.error().message()});
  } else {
    // A saved file leaves the parts, so that retire does not list its part path for discarding,
    // and its final path waits in saved until record puts it into the history. After a failure the
    // part stays registered.
    state_.link->parts.erase(id);
    state_.link->saved.insert_or_assign(id, *result);
    stored = true;
  }
  // The engine is answered after a failure too, with stored set to false.
  if (auto answered = state_.link->engine->commit_result(tracked->second.peer, id, stored); !answered) {
    VLOG_WARN(SESSION_LOG_TARGET, "download commit result was not accepted",
              {"error", korvane_client_lib::file_transfer::to_string(answered.error())});
  }
}

// Brings the hub in line with the engine's current transfers and returns the part files of those
// that ended without completing, for the caller to discard.
std::vector<std::filesystem::path> SharingHub::reconcile(std::uint64_t link) {
  std::vector<std::filesystem::path> discard;
  {
    std::lock_guard guard(mutex_);
    if (state_.matches(link)) {
      LinkState& current = *state_.link;
      std::vector<TransferView> views = current.engine->transfers();
      for (const auto& view : views) {
        if (hub_detail::in_progress(view)) {
          state_.track(view);
        } else {
          state_.record(current, view, END_NONE, discard);
        }
      }
      // An entry goes once the history does not hold it and the engine no longer lists it. Entries
      // in the history stay, because their recorded flag keeps a view that the engine still lists
      // from being recorded twice.
      std::erase_if(state_.tracked, [&](const auto& entry) {
        if (state_.history.contains(entry.first)) return false;
        return std::ranges::none_of(views, [&](const TransferView& v) { return v.id == entry.first; });
      });
      // Moved last, because the predicate above still searches the views.
      current.transfers = std::move(views);
    }
    rebuild_locked();
  }
  notify();
  return discard;
}

void SharingHub::fail_outgoing(std::uint64_t link, const TransferId& id, std::uint8_t end) {
  std::lock_guard guard(mutex_);
  auto tracked = state_.tracked.find(id);
  if (tracked == state_.tracked.end() || !state_.matches(link)) return;
  // Stored before the cancel, so the reason is in place when record looks for it as the transfer
  // ends.
  state_.link->ends.insert_or_assign(id, end);
  if (auto cancelled = state_.link->engine->cancel(tracked->second.peer, id); !cancelled) {
    VLOG_DEBUG(SESSION_LOG_TARGET, "refused introduction found its transfer already ended",
               {"error", korvane_client_lib::file_transfer::to_string(cancelled.error())});
  }
}

bool SharingHub::request_introduction(std::string target, const TransferId& transfer) {
  std::lock_guard guard(mutex_);
  if (!state_.link) return false;
  // Goes to whichever link is current. False covers both a missing link and a command that the
  // channel did not take.
  return state_.link->commands.try_send(LinkCommand{std::move(target), transfer}).has_value();
}

// Searches the full identity map, so introduced members get a name although the visible list omits
// them.
std::optional<std::string> SharingHub::member_name(const LinkState& link, std::string_view peer) {
  if (!link.directory || link.directory->by_identity.empty()) return std::nullopt;
  auto found = link.directory->by_identity.find(peer);
  if (found == link.directory->by_identity.end()) return std::nullopt;
  return found->second.display_name;
}

// Finds or creates the entry of a transfer. The sequence is given at first sight and later views
// do not change it, so both the display order and the history order follow first appearance. The
// counter runs on across links.
SharingHub::Tracked& SharingHub::HubState::track(const TransferView& view) {
  auto [entry, created] = tracked.try_emplace(view.id);
  if (created) entry->second = Tracked{view.peer, view.name, ++tracking_sequence, view.size, false};
  return entry->second;
}

// Moves a transfer into the history at most once per tracked entry, using up the link's part,
// forced end and saved path for that id.
void SharingHub::HubState::record(LinkState& current, const TransferView& view, std::uint8_t override_detail,
                                  std::vector<std::filesystem::path>& discard) {
  Tracked& entry = track(view);
  if (entry.recorded) return;
  entry.recorded = true;
  const std::uint64_t sequence = entry.sequence;
  const bool completed = view.phase == korvane_client_lib::file_transfer::Phase::Completed;
  if (view.incoming && !completed) {
    if (auto part = current.parts.find(view.id); part != current.parts.end()) {
      discard.push_back(part->second.part);
      current.parts.erase(part);
    }
  }
  // The override applies only to a transfer still in progress. When retire passes END_LINK_ENDED,
  // a running transfer gets that detail, while one that had already ended gets END_NONE. A forced
  // end from fail_outgoing then replaces either, unless it is END_NONE itself.
  const std::uint8_t caller = hub_detail::in_progress(view) ? override_detail : END_NONE;
  std::uint8_t detail = caller;
  if (auto forced = current.ends.find(view.id); forced != current.ends.end()) {
    if (forced->second != END_NONE) detail = forced->second;
    current.ends.erase(forced);
  }
  std::optional<std::filesystem::path> saved;
  if (auto found = current.saved.find(view.id); found != current.saved.end()) {
    saved = std::move(found->second);
    current.saved.erase(found);
  }
  auto shown = status::sharing_transfer(view, member_name(current, view.peer), detail, std::move(saved));
  // The evicted id leaves the tracked map too. That may be the element `entry` refers to, so
  // `entry` must not be used after this line.
  if (auto evicted = history.record(sequence, std::move(shown))) tracked.erase(*evicted);
}

// Records every transfer that the engine still lists, giving those in progress the end passed in.
// The caller must already have taken the link out of the state.
Detached SharingHub::HubState::retire(LinkState old, std::uint8_t end) {
  Detached detached;
  for (const auto& view : old.engine->transfers()) record(old, view, end, detached.discard);
  // These are the parts that record left behind, such as one of a completed transfer whose file
  // was not saved yet.
  for (auto& [id, part] : old.parts) detached.discard.push_back(std::move(part.part));
  old.parts.clear();
  std::erase_if(tracked, [&](const auto& entry) { return !history.contains(entry.first); });
  detached.engine = std::move(old.engine);
  return detached;
}

// Builds a new snapshot with running transfers first and the history after them, each from the
// latest first-seen to the earliest. The revision rises with every rebuild, even if nothing else
// changed.
void SharingHub::HubState::rebuild(SharingVisibility visibility) {
  auto next = std::make_shared<FileSharingSnapshot>();
  if (link) {
    next->connection = hub_detail::connection_of(link->flag, link->directory);
    // The number 5 arises only when a directory is present, so the pointer can be dereferenced
    // here.
    if (next->connection == 5) next->members = link->directory->members;
    std::vector<std::pair<std::uint64_t, status::SharingTransfer>> active;
    for (const auto& view : link->transfers) {
      if (!hub_detail::in_progress(view)) continue;
      auto found = tracked.find(view.id);
      // A view without a tracked entry gets the highest sequence and so sorts to the front; the
      // stable sort keeps several of them in the engine's order.
      const std::uint64_t sequence =
          found == tracked.end() ? std::numeric_limits<std::uint64_t>::max() : found->second.sequence;
      active.emplace_back(sequence, status::sharing_transfer(view, member_name(*link, view.peer), END_NONE, std::nullopt));
    }
    std::ranges::stable_sort(active, [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [sequence, transfer] : active) next->transfers.push_back(std::move(transfer));
  } else {
    next->connection = last_connection;
  }
  history.append_newest_first(next->transfers);
  next->revision = ++revision;
  next->visibility = static_cast<std::uint8_t>(visibility);
  snapshot = std::move(next);
}

}  // namespace mesh_vpn::sharing
