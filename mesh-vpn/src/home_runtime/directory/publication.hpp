#pragma once
// The state the directory publisher keeps between rounds, and one round: the view of the
// current sharing leases, the members that came back with a new session (the others first
// see them leave, so that the member sees them as new), the introductions, and one frame per
// recipient whose directory changed since it was last sent one. Owned by the publisher task.
//
// Revisions: a round that queues a directory takes the next revision. Departure frames take
// their own revision before it, so a member applies the list with the rejoined member after
// the one without it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "home_runtime/directory/introductions.hpp"
#include "home_runtime/directory/view.hpp"

namespace mesh_vpn::home_runtime::directory {

using ::mesh_vpn::directory::IntroductionOutcome;
using ::mesh_vpn::directory::IntroductionRefusal;
using ::mesh_vpn::directory::SharingState;
using introductions::Introductions;
using introductions::IdentitySet;

// One frame to send; revision 0 for an introduction answer.
struct Outgoing {
  std::string recipient;
  SharingLease lease;
  std::uint64_t revision = 0;
  std::vector<std::uint8_t> frame;
};

// What a recipient was last sent.
struct Delivery {
  home::HomeSessionId session;
  std::uint64_t generation = 0;
  SharingState sharing = SharingState::Available;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The frames of one round, sent batch after batch.
struct RoundFrames {
  std::vector<Outgoing> departures;
  std::vector<Outgoing> directories;  // queued introduction answers first
};

class Publication {
 public:
  // Visible devices that came back with another session since the last round; remembers
  // this round's sessions.
  IdentitySet rejoined_members(const DirectoryView& view);
  // Frames without the rejoined members for the members that hold a current list.
  std::vector<Outgoing> departures(const DirectoryView& view, const IdentitySet& rejoined, std::uint64_t revision);
  // One recipient's directory: the visible members without itself and `excluded`, then the
  // senders introduced to it; no members unless sharing is available. A refusal of the
  // encoder comes back as its protocol error.
  VpnResult<std::vector<std::uint8_t>> encode(const DirectoryView& view, const SharingLease& recipient,
                                              SharingState sharing, std::uint64_t revision,
                                              const IdentitySet& excluded);

  // One publication round over the current sharing leases.
  RoundFrames round(std::span<const SharingLease> leases, const DeviceRegistry& registry, bool sharing_enabled);

  // The answer to an introduction request from `requester` about `target` (absent: the
  // target holds no current lease). A grant for a hidden requester is recorded, and changes
  // the target's next directory.
  IntroductionOutcome decide(const DeviceRegistry& registry, const SharingLease& requester,
                             const std::optional<SharingLease>& target, bool sharing_enabled);
  // An encoded answer, sent at the head of the next round's directories.
  void queue_answer(Outgoing answer) { answers_.push_back(std::move(answer)); }

  std::uint64_t revision() const { return revision_; }
  std::uint64_t generation() const { return generation_; }
  Introductions& introductions() { return introductions_; }

 private:
  std::optional<std::vector<DirectoryMember>> last_members_;
  std::uint64_t generation_ = 0;
  std::uint64_t revision_ = 0;
  std::map<std::string, Delivery, std::less<>> deliveries_;
  std::map<std::string, home::HomeSessionId, std::less<>> sessions_;
  Introductions introductions_;
  std::vector<Outgoing> answers_;
  flatbuffers::FlatBufferBuilder builder_{1024};
};

}  // namespace mesh_vpn::home_runtime::directory
