#pragma once
// The device-pairing state of one Home host: at most one pairing at a time, from the owner's
// invitation through the comparison with one device to its outcome, numbered by a revision
// and announced on a change notifier. The owner's operations, the requests of devices, the
// hand-over to the enrollment (the committer) and the rate-limited activity lines all meet
// at one state lock, held only for short steps that never wait.
//
// Lock order: the state lock may be held while the committer lock is taken, never the
// reverse; the activity-log lock is never taken under the state lock.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/pairing/identifiers.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::pairing {

inline constexpr std::string_view HOST_LOG_TARGET = "mesh_vpn::pairing::host";
inline constexpr std::string_view ACTIVITY_LOG_TARGET = "mesh_vpn::pairing::host::activity";
inline constexpr platform::Duration INVITATION_LIFETIME = std::chrono::seconds(300);
inline constexpr std::uint64_t INVITATION_LIFETIME_MILLIS = 300'000;

// The descriptor of the authenticated session a device's payload came on, as the peer-session
// layer delivers it; the pairing host stores it, compares expiry and identifier, and passes
// it back to the mesh pool.
struct SessionDescriptor {
  platform::Instant expires_at{};
  std::array<std::uint8_t, 32> session_id{};
  std::uint8_t binding_kind = 0;
  std::array<std::uint8_t, 32> binding{};
  friend bool operator==(const SessionDescriptor&, const SessionDescriptor&) = default;
};

// What the pairing host uses of the running service's mesh pool.
class PairingMesh {
 public:
  virtual ~PairingMesh() = default;
  // Nothing while the identity holds a live authenticated session matching the descriptor,
  // else the security error "Home payload has no matching live authenticated endpoint".
  virtual VpnResult<void> bind_home_endpoint(std::string_view identity, const SessionDescriptor& session) = 0;
  // Sends the payload to the identity over circuit-only delivery.
  virtual platform::runtime::Task<VpnResult<void>> send_routed(std::string identity,
                                                               std::vector<std::uint8_t> payload) = 0;
};

// The device session a pairing answers and keeps informed. The pool is weak: a remote never
// keeps a stopped service's mesh pool alive.
struct Remote {
  std::string identity;
  SessionDescriptor session;
  std::weak_ptr<PairingMesh> pool;
  PairSessionId pair_id;
};

// The sender of one pairing payload.
struct Caller {
  SessionDescriptor session;
  std::string identity;
  std::shared_ptr<PairingMesh> pool;

  Remote remote(const PairSessionId& pair_id) const { return Remote{identity, session, pool, pair_id}; }
};

struct Comparison {
  std::string client_identity;
  std::string client_name;
  std::string code;
  PairSessionId pair_id;
  PairNonce client_nonce;
  PairNonce host_nonce;
  PairTranscriptDigest digest;
  bool client_approved = false;
};

struct ActivePairing {
  std::string host_identity;
  PairInvitationId invitation_id;
  PairingSecret secret;
  std::optional<Comparison> comparison;
  platform::Instant deadline{};
  bool committing = false;
  bool commit_queued = false;
};

struct PairingState {
  std::optional<std::string> host_name;
  std::optional<ActivePairing> active;
  std::optional<Remote> remote;
  PairingSnapshot outcome{PairingSnapshot::Idle{}};
  std::uint64_t revision = 0;
};

struct RevisedSnapshot {
  PairingSnapshot snapshot;
  std::uint64_t revision = 0;
};

struct CreatedInvitation {
  PairingInvitation invitation;
  std::uint64_t lifetime_millis = INVITATION_LIFETIME_MILLIS;
};

// The owner's answer to a comparison.
struct ApproveDecision {
  PairTranscriptDigest digest;
};
struct DeclineDecision {};
using OwnerDecision = std::variant<ApproveDecision, DeclineDecision>;

// What the committer takes over: the pairing no longer expires, so the enrollment bounds its
// work by the deadline the pairing had at the hand-over.
struct PairingCommit {
  std::string client_identity;
  std::string client_name;
  platform::Instant deadline{};
};

using CommitSender = platform::runtime::mpsc::Sender<PairSessionId>;
using CommitReceiver = platform::runtime::mpsc::Receiver<PairSessionId>;
inline constexpr std::size_t COMMIT_CHANNEL_CAPACITY = 1;

// One event of a pairing request, for the rate-limited activity lines.
namespace activity {
struct Arrived {};
struct Dropped {
  std::string reason;
};
struct Answered {
  std::string_view request;
  std::string_view answer;
};
struct Refused {
  VpnError error;
};
struct AnswerFailed {
  VpnError error;
};
}  // namespace activity
using PairingActivity = std::variant<activity::Arrived, activity::Dropped, activity::Answered,
                                     activity::Refused, activity::AnswerFailed>;

// The fixed 60-second window of activity lines: 32 admitted, the rest counted and summed up
// when the next window opens.
class ActivityLog {
 public:
  static constexpr std::uint32_t LINES_PER_WINDOW = 32;
  static constexpr platform::Duration WINDOW = std::chrono::seconds(60);

  explicit ActivityLog(platform::Instant start) : window_start_(start) {}
  // Whether one more line may be written now; writes the summary line of a closed window.
  bool admit(platform::Instant now);

 private:
  platform::Instant window_start_;
  std::uint32_t admitted_ = 0;
  std::uint32_t suppressed_ = 0;
};

// The name of a message in the activity lines: its kind, or a status's state.
std::string_view message_name(const Message& message);

// Steps on a locked state; `now` comes from the host's clock.
namespace host {
// Ends a due pairing that is not committing as Expired; whether it did.
bool expire(PairingState& state, platform::Instant now);
PairingSnapshot status(const PairingState& state, platform::Instant now);
// Whole milliseconds from now to the deadline, 0 once it has passed.
std::uint64_t remaining(platform::Instant deadline, platform::Instant now);
// Installs the remote, replacing the previous one.
void bind_remote(PairingState& state, Remote remote);
}  // namespace host

class PairingHost {
  struct Private {};

 public:
  // The clock must outlive the host; the pairing status task's timers must run on it.
  static std::shared_ptr<PairingHost> make(const platform::Clock& clock = platform::system_clock());
  PairingHost(Private, const platform::Clock& clock);
  PairingHost(const PairingHost&) = delete;
  PairingHost& operator=(const PairingHost&) = delete;

  // The owner's side.
  VpnResult<CreatedInvitation> create(std::string_view host_identity);
  VpnResult<void> cancel(const PairInvitationId& invitation_id);
  VpnResult<PairingSnapshot> decide(const PairSessionId& pair_id, const OwnerDecision& decision);
  VpnResult<platform::Duration> limit_invitation(const PairInvitationId& invitation_id,
                                                 platform::Instant deadline);
  void fail_invitation(const PairInvitationId& invitation_id, EnrollmentFailure failure);
  RevisedSnapshot status();
  std::optional<platform::Instant> deadline();

  // For callers that compose the steps themselves; notify_change() after a change made.
  struct LockedState {
    std::unique_lock<std::mutex> guard;
    PairingState& state;
  };
  LockedState state();
  void notify_change();
  // Register (enable()) before reading the revision: the stored wake-up covers the gap.
  platform::runtime::Notified changed() const { return notifier_.notified(); }
  const platform::Clock& clock() const { return *clock_; }

  // A device's pairing payload: the encoded answer, or the error (nothing is sent back).
  VpnResult<std::vector<std::uint8_t>> receive(std::shared_ptr<PairingMesh> pool, std::string_view identity,
                                               const SessionDescriptor& session, platform::ByteView payload);

  // The commit.
  void set_committer(std::optional<CommitSender> sender);
  VpnResult<PairingCommit> begin_commit(const PairSessionId& pair_id);
  // `failure` none is success. Whether the result was applied to a pairing.
  bool finish_commit(const PairSessionId& pair_id, std::optional<EnrollmentFailure> failure);

  // One activity line, rate-limited per host; never fails.
  void record_activity(std::string_view identity, const PairingActivity& activity);

  // The pairing status task: pushes the snapshot to the bound device after every change and
  // at the active deadline, until the token is cancelled.
  platform::runtime::Task<void> run_updates(platform::runtime::CancellationToken token);
  // One status push; nothing without a remote or once its mesh pool is gone.
  platform::runtime::Task<VpnResult<void>> send_update();

 private:
  VpnResult<Message> handle_begin(PairingState& state, const Caller& caller, const message::Begin& begin);
  VpnResult<Message> client_decision(PairingState& state, const Caller& caller, const PairSessionId& pair_id,
                                     const std::optional<PairTranscriptDigest>& approval);
  Message handle_cancel(PairingState& state, const Caller& caller, const PairInvitationId& invitation_id);
  VpnResult<void> queue_commit(ActivePairing& active);

  const platform::Clock* clock_;
  platform::runtime::Notify notifier_;
  std::mutex state_lock_;
  PairingState state_;
  std::mutex committer_lock_;
  std::optional<CommitSender> committer_;
  std::mutex activity_lock_;
  ActivityLog activity_;
};

}  // namespace mesh_vpn::pairing
