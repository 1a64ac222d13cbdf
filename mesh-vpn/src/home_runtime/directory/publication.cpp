/*
 * Runs one publication round: it builds a view of the current leases, works out who reconnected,
 * prunes introductions and encodes a frame for each recipient whose last delivery is out of date.
 * The generation counts changes of the member list and decides who needs a new frame, while the
 * revision is the number written into the frames. Introduction decisions made between rounds feed
 * the next round through the recorded grants and the queued answers.
 */
#include "home_runtime/directory/publication.hpp"

#include <algorithm>
#include <limits>

#include "platform/log.hpp"

namespace mesh_vpn::home_runtime::directory {

namespace publication_detail {

// Stops at the largest value instead of wrapping to 0, so revisions never go backwards.
std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

// Binary search, so members must be sorted by identity in the byte order that string comparison
// uses.
bool listed(const std::vector<DirectoryMember>& members, std::string_view identity) {
  auto found = std::lower_bound(members.begin(), members.end(), identity,
                                [](const DirectoryMember& m, std::string_view id) { return m.identity < id; });
  return found != members.end() && found->identity == identity;
}

}  // namespace publication_detail

IdentitySet Publication::rejoined_members(const DirectoryView& view) {
  // Takes the old sessions and leaves the map empty for this view to refill. A device missing from
  // one round is therefore forgotten, and does not count as rejoined when it appears later.
  const auto previous = std::exchange(sessions_, {});
  IdentitySet rejoined;
  for (const auto& [identity, entry] : view.entries) {
    const home::HomeSessionId session = session_of(entry.lease);
    // Hidden devices are not reported as rejoined, but their session is still recorded below.
    if (!entry.lease.hidden && !previous.empty()) {
      auto found = previous.find(identity);
      if (found != previous.end() && found->second != session) rejoined.insert(identity);
    }
    sessions_.insert_or_assign(identity, session);
  }
  return rejoined;
}

std::vector<Outgoing> Publication::departures(const DirectoryView& view, const IdentitySet& rejoined,
                                              std::uint64_t revision) {
  std::vector<Outgoing> frames;
  if (deliveries_.empty()) return frames;
  for (const auto& [identity, entry] : view.entries) {
    if (!has_directory_capability(entry.lease) || rejoined.contains(identity)) continue;
    auto delivered = deliveries_.find(identity);
    // Only a recipient that was sent an available list in its present session has something to
    // remove. The others are skipped here and get their directory from the main loop.
    if (delivered == deliveries_.end() || delivered->second.sharing != SharingState::Available ||
        delivered->second.session != session_of(entry.lease)) {
      continue;
    }
    auto frame = encode(view, entry.lease, SharingState::Available, revision, rejoined);
    if (!frame) {
      VLOG_WARN(LOG_TARGET, "Home directory departure could not be encoded",
                {"client", platform::log::short_identity(identity)}, {"error", to_string(frame.error())});
      continue;
    }
    frames.push_back(Outgoing{identity, entry.lease, revision, std::move(*frame)});
  }
  return frames;
}

VpnResult<std::vector<std::uint8_t>> Publication::encode(const DirectoryView& view, const SharingLease& recipient,
                                                         SharingState sharing, std::uint64_t revision,
                                                         const IdentitySet& excluded) {
  const std::string& self = *recipient.identity;
  std::vector<DirectoryMember> introduced;
  std::vector<const DirectoryMember*> members;
  // In the other sharing states the frame is still encoded, with an empty member list.
  if (sharing == SharingState::Available) {
    for (const DirectoryMember& member : view.members) {
      if (member.identity != self && !excluded.contains(member.identity)) members.push_back(&member);
    }
    if (const IdentitySet* senders = introductions_.senders_of(self)) {
      introduced.reserve(senders->size());
      for (const std::string& sender : *senders) {
        // A sender listed anyway (it turned visible) is not listed twice.
        if (publication_detail::listed(view.members, sender)) continue;
        if (auto member = view.introduced_sender(sender)) introduced.push_back(std::move(*member));
      }
      // Pointers are taken once introduced is complete, because growing the vector could move its
      // elements and leave them dangling.
      for (const DirectoryMember& member : introduced) members.push_back(&member);
    }
  }
  auto frame = ::mesh_vpn::directory::encode_directory(builder_, revision, sharing, members);
  if (!frame) return std::unexpected(VpnError::protocol(std::string(::mesh_vpn::directory::to_string(frame.error()))));
  return std::move(*frame);
}

// The order matters: departures compare against the deliveries of earlier rounds, and the
// introductions must be pruned before any directory is encoded. With revision_ at 7, a round with
// departures sends them as 8 and its directories as 9; without departures the directories take 8.
RoundFrames Publication::round(std::span<const SharingLease> leases, const DeviceRegistry& registry,
                               bool sharing_enabled) {
  RoundFrames frames;
  DirectoryView view = DirectoryView::build(leases, registry);

  const IdentitySet rejoined = rejoined_members(view);
  if (sharing_enabled && !rejoined.empty()) {
    // Makes recipients due for the list that includes the rejoined member again, without relying
    // on the member list itself having changed.
    ++generation_;
    const std::uint64_t departure_revision = publication_detail::next_revision(revision_);
    frames.departures = departures(view, rejoined, departure_revision);
    if (!frames.departures.empty()) revision_ = departure_revision;
  }

  // The first round has no previous list and so raises the generation to at least 1.
  if (!last_members_ || *last_members_ != view.members) ++generation_;
  last_members_ = view.members;

  if (sharing_enabled) {
    introductions_.retain(view);
  } else {
    introductions_.clear();
  }
  // Drained in each round, also with sharing off, so old marks do not leak into a later one.
  const IdentitySet changed = introductions_.take_changed();

  // A device that left loses its record, so it is sent a directory afresh when it returns.
  std::erase_if(deliveries_, [&](const auto& delivered) { return !view.entries.contains(delivered.first); });

  const std::uint64_t revision = publication_detail::next_revision(revision_);
  // Queued answers go first and do not set queued, so a round with answers alone does not use up a
  // revision.
  frames.directories = std::exchange(answers_, {});
  bool queued = false;
  for (const auto& [identity, entry] : view.entries) {
    if (!has_directory_capability(entry.lease)) continue;
    const bool password = is_password_lease(entry.lease);
    const bool member = entry.display_name.has_value();
    if (!password && !member) continue;
    // Sharing turned off on the host takes precedence over the password case.
    const SharingState sharing = !sharing_enabled ? SharingState::DisabledOnHost
                                 : password       ? SharingState::UnavailableToRecipient
                                                  : SharingState::Available;
    const bool listing = member && sharing_enabled;
    const bool refresh = entry.lease.home->take_directory_resend();
    const bool due = refresh || (listing && changed.contains(identity));
    // Recipients without a listing get generation 0, so changes among the members do not cause
    // them to be sent the same state again.
    const Delivery delivery{session_of(entry.lease), listing ? generation_ : 0, sharing};
    if (!due) {
      auto delivered = deliveries_.find(identity);
      if (delivered != deliveries_.end() && delivered->second == delivery) continue;
    }
    // Nothing is excluded here, so rejoined members are back in the list.
    auto frame = encode(view, entry.lease, sharing, revision, {});
    if (!frame) {
      VLOG_WARN(LOG_TARGET, "Home directory could not be encoded", {"client", platform::log::short_identity(identity)},
                {"error", to_string(frame.error())});
      continue;
    }
    frames.directories.push_back(Outgoing{identity, entry.lease, revision, std::move(*frame)});
    deliveries_.insert_or_assign(identity, delivery);
    queued = true;
  }
  // All directories encoded in the round share one revision, which is kept only if at least one
  // was queued.
  if (queued) revision_ = revision;
  return frames;
}

// The checks run from the requester to the host setting to the target, and the first failure
// decides the refusal. A visible requester is accepted without a grant, since it is listed without
// one.
IntroductionOutcome Publication::decide(const DeviceRegistry& registry, const SharingLease& requester,
                                        const std::optional<SharingLease>& target, bool sharing_enabled) {
  if (!is_confirmed_member(registry, requester)) return {IntroductionRefusal::NotMember};
  if (!sharing_enabled) return {IntroductionRefusal::SharingDisabled};
  if (!target || target->hidden || !has_directory_capability(*target) || !is_confirmed_member(registry, *target)) {
    return {IntroductionRefusal::TargetUnavailable};
  }
  if (!requester.hidden) return {};
  // The roles swap here: the target is the recipient of the introduction and the hidden requester
  // is its sender.
  if (introductions_.grant(*target, requester) == introductions::GrantResult::Capacity) {
    return {IntroductionRefusal::Capacity};
  }
  return {};
}

}  // namespace mesh_vpn::home_runtime::directory
