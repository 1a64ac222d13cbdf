/*
 * One loop drives everything: a dirty flag asks for a publication round, and the wait that follows
 * sets the flag again when a watched input changes or an introduction answer is queued. A round
 * takes a fresh list of current leases, lets the Publication turn it into frames, and sends them
 * in bounded groups. The Publication outlives the rounds, so its state carries from one pass to
 * the next. Introduction requests that fail decoding or the lease checks are dropped without an
 * answer.
 */
#include "home_runtime/directory/publisher.hpp"

#include <utility>

#include "platform/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::home_runtime::directory {

namespace rt = platform::runtime;

namespace publisher_detail {

VpnError closed(std::string_view input) {
  return VpnError::state("Home directory " + std::string(input) + " channel closed");
}

std::string outcome_text(const IntroductionOutcome& outcome) {
  if (!outcome.refusal) return "Granted";
  switch (*outcome.refusal) {
    case IntroductionRefusal::SharingDisabled:
      return "Refused(SharingDisabled)";
    case IntroductionRefusal::TargetUnavailable:
      return "Refused(TargetUnavailable)";
    case IntroductionRefusal::NotMember:
      return "Refused(NotMember)";
    case IntroductionRefusal::Capacity:
      return "Refused(Capacity)";
  }
  // Needed for a value outside the four enumerators, since the switch has no default.
  return "Refused";
}

// One bounded send; the revision mark is raised whatever came of it.
rt::Task<void> send_one(std::shared_ptr<DirectoryMesh> mesh, Outgoing item) {
  const std::string client = platform::log::short_identity(item.recipient);
  auto sending = mesh->send_home_data(item.lease.home->authorization(), item.recipient, std::move(item.frame));
  auto bounded = rt::timeout(DELIVERY_BOUND, std::move(sending));
  auto sent = co_await std::move(bounded);
  // Revision 0, which introduce gives its answers, leaves the lease's mark alone.
  if (item.revision != 0) item.lease.home->raise_delivered_directory_revision(item.revision);
  // The result has two layers: an empty outer one means the bound ran out, while an error inside
  // it came from the mesh.
  if (!sent) {
    VLOG_DEBUG(LOG_TARGET, "Home directory frame was not delivered within the send bound", {"client", client},
               {"timeout_ms", static_cast<std::uint64_t>(DELIVERY_BOUND.count())});
  } else if (!*sent) {
    VLOG_DEBUG(LOG_TARGET, "Home directory frame was not delivered", {"client", client},
               {"error", to_string(sent->error())});
  }
}

// Answers one introduction request, or drops it; true when an answer was queued.
rt::Task<bool> introduce(DirectoryPublisher& publisher, Publication& publication, DirectoryPayload payload) {
  const std::string client = platform::log::short_identity(payload.sender);
  auto request = ::mesh_vpn::directory::decode_for_host(payload.payload, payload.sender);
  if (!request) {
    VLOG_DEBUG(LOG_TARGET, "Home introduction request refused as malformed", {"client", client},
               {"error", ::mesh_vpn::directory::to_string(request.error())});
    if (publisher.status) publisher.status->record_drop();
    co_return false;
  }
  std::optional<SharingLease> requester = co_await publisher.admission->sharing_lease(payload.sender);
  bool bound = requester.has_value();
  // Each check runs only if the one before passed, so requester is dereferenced only when it holds
  // a lease. The endpoint must satisfy both the mesh and the lease's own authorization.
  if (bound) bound = publisher.mesh->bind_home_endpoint(payload.sender, payload.endpoint).has_value();
  if (bound) bound = requester->home->authorization().validate_endpoint(payload.endpoint).has_value();
  if (!bound) {
    VLOG_DEBUG(LOG_TARGET, "Home introduction request arrived without a current lease", {"client", client});
    if (publisher.status) publisher.status->record_drop();
    co_return false;
  }
  // A missing target is not a drop: the empty optional goes into decide, and the outcome is still
  // encoded as an answer.
  std::optional<SharingLease> target = co_await publisher.admission->sharing_lease(request->target);
  const IntroductionOutcome outcome =
      publication.decide(*publisher.registry, *requester, target, publisher.file_sharing.borrow());
  VLOG_DEBUG(LOG_TARGET, "Home introduction request answered", {"client", client},
             {"target", platform::log::short_identity(request->target)}, {"outcome", outcome_text(outcome)});
  auto answer = ::mesh_vpn::directory::encode_introduction_result(request->request_id, outcome);
  if (!answer) {
    VLOG_WARN(LOG_TARGET, "Home introduction result could not be encoded", {"client", client},
              {"error", ::mesh_vpn::directory::to_string(answer.error())});
    co_return false;
  }
  publication.queue_answer(Outgoing{payload.sender, std::move(*requester), 0, std::move(*answer)});
  co_return true;
}

rt::Task<void> publish(DirectoryPublisher& publisher, Publication& publication) {
  std::vector<SharingLease> leases = co_await current_sharing_leases(*publisher.admission);
  RoundFrames frames = publication.round(leases, *publisher.registry, publisher.file_sharing.borrow());
  // The first batch is awaited to its end, so each departure has been sent, refused or timed out
  // before a directory of the same round goes out.
  if (!frames.departures.empty()) co_await deliver(publisher.mesh, std::move(frames.departures));
  if (!frames.directories.empty()) co_await deliver(publisher.mesh, std::move(frames.directories));
}

}  // namespace publisher_detail

rt::Task<std::vector<SharingLease>> current_sharing_leases(admission::GatewayAdmission& admission) {
  std::vector<SharingLease> leases;
  // One clock reading serves the whole pass, so all entries are judged at the same instant.
  const std::uint64_t now = admission.now_milliseconds();
  auto maps = co_await admission.leases().read();
  leases.reserve(maps->by_identity().size());
  for (const auto& [identity, entry] : maps->by_identity()) {
    if (!entry->is_home() || !entry->is_active_at(now)) continue;
    if (auto lease = SharingLease::current(*entry)) leases.push_back(std::move(*lease));
  }
  co_return leases;
}

rt::Task<void> deliver(std::shared_ptr<DirectoryMesh> mesh, std::vector<Outgoing> batch) {
  std::size_t next = 0;
  while (next < batch.size()) {
    rt::JoinSet<void> sends;
    // Groups do not overlap: a batch of 20 goes out as 8, 8 and 4, and a group starts only when
    // the slowest send of the last one has ended, so with the 5 s bound this batch can take about
    // 15 s.
    for (std::size_t n = 0; n < DELIVERY_CONCURRENCY && next < batch.size(); ++n, ++next) {
      sends.spawn(publisher_detail::send_one(mesh, std::move(batch[next])));
    }
    // Drains the set until it is empty; the results need no look because send_one logs its own
    // failures.
    for (;;) {
      auto joined = co_await sends.join_next();
      if (!joined) break;
    }
  }
}

rt::Task<VpnResult<void>> DirectoryPublisher::run(DirectoryPublisher publisher) {
  // Subscribed before the first round, so a change made while that round runs still wakes the wait
  // below.
  auto registry_revisions = publisher.registry->subscribe();
  auto lease_changes = publisher.admission->home().sharing.subscribe();
  Publication publication;
  bool dirty = true;
  bool file_lane_open = true;
  for (;;) {
    if (dirty) {
      // The flag and the marks are cleared before the round reads its inputs. A change that lands
      // during the round stays unseen and causes another one; clearing afterwards would lose it.
      dirty = false;
      // What changed before this round is in it.
      registry_revisions.mark_unchanged();
      lease_changes.mark_unchanged();
      publisher.file_sharing.mark_unchanged();
      auto cancelled = publisher.token.cancelled();
      auto round = publisher_detail::publish(publisher, publication);
      // Cancellation is listed first, and index 0 ends the run normally without waiting for slow
      // deliveries.
      auto racing = rt::select_in_order(std::move(cancelled), std::move(round));
      const auto published = co_await std::move(racing);
      if (published.index() == 0) co_return VpnResult<void>();
    }

    auto cancelled = publisher.token.cancelled();
    auto registry_changed = registry_revisions.changed();
    auto leases_changed = lease_changes.changed();
    auto sharing_changed = publisher.file_sharing.changed();
    auto payload = publisher.directory_lane.recv();
    // The outer optional tells whether this source woke the wait; the inner one is empty when the
    // lane has ended.
    std::optional<std::optional<korvane_client_lib::file_transfer::InboundFrame>> file_frame;
    std::size_t woke = 0;
    std::optional<std::optional<DirectoryPayload>> received;
    std::expected<void, rt::watch::RecvError> watched;
    // An ended lane has nothing more to wait for and would only wake the loop again and again, so
    // it is left out of the select from then on. Indexes 0 to 4 mean the same in both branches,
    // which lets one switch serve them.
    if (file_lane_open) {
      auto frame = publisher.file_lane.recv();
      auto waiting = rt::select_in_order(std::move(cancelled), std::move(registry_changed), std::move(leases_changed),
                                         std::move(sharing_changed), std::move(payload), std::move(frame));
      auto first = co_await std::move(waiting);
      woke = first.index();
      if (woke == 1) watched = std::get<1>(first);
      if (woke == 2) watched = std::get<2>(first);
      if (woke == 3) watched = std::get<3>(first);
      if (woke == 4) received = std::move(std::get<4>(first));
      if (woke == 5) file_frame = std::move(std::get<5>(first));
    } else {
      auto waiting = rt::select_in_order(std::move(cancelled), std::move(registry_changed), std::move(leases_changed),
                                         std::move(sharing_changed), std::move(payload));
      auto first = co_await std::move(waiting);
      woke = first.index();
      if (woke == 1) watched = std::get<1>(first);
      if (woke == 2) watched = std::get<2>(first);
      if (woke == 3) watched = std::get<3>(first);
      if (woke == 4) received = std::move(std::get<4>(first));
    }

    switch (woke) {
      case 0:
        co_return VpnResult<void>();
      case 1:
        if (!watched) co_return std::unexpected(publisher_detail::closed("device registry"));
        dirty = true;
        break;
      case 2:
        if (!watched) co_return std::unexpected(publisher_detail::closed("lease change"));
        dirty = true;
        break;
      case 3:
        if (!watched) co_return std::unexpected(publisher_detail::closed("file sharing setting"));
        dirty = true;
        break;
      case 4: {
        if (!*received) co_return std::unexpected(publisher_detail::closed("directory lane"));
        auto answering = publisher_detail::introduce(publisher, publication, std::move(**received));
        // Awaited inside the loop, so requests are handled one at a time and no round uses the
        // Publication meanwhile.
        if (co_await std::move(answering)) dirty = true;
        break;
      }
      // Only index 5 gets here, and only from the select that includes the file lane, so
      // file_frame is set.
      default:
        if (!*file_frame) {
          file_lane_open = false;
        } else {
          VLOG_DEBUG(LOG_TARGET, "Home host refused a file transfer frame addressed to it");
          if (publisher.status) publisher.status->record_drop();
        }
        break;
    }
  }
}

}  // namespace mesh_vpn::home_runtime::directory
