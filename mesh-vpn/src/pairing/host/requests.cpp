// Pairing requests from devices: each is checked against the live session it came on,
// decoded strictly, applied under the state lock and answered; an answer of Expired tells the
// device its request belongs to no live pairing and changes nothing.

#include "mesh_vpn/identity.hpp"
#include "mesh_vpn/pairing/host.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "platform/log.hpp"

namespace mesh_vpn::pairing {

namespace pairing_requests_detail {

// Any device can send stale or foreign requests at will: their warnings are rate-limited.
constexpr platform::Duration WARNING_INTERVAL = std::chrono::seconds(1);

Message expired_answer() {
  return message::Status{PairingSnapshot{PairingSnapshot::Expired{}}};
}

}  // namespace pairing_requests_detail

VpnResult<std::vector<std::uint8_t>> PairingHost::receive(std::shared_ptr<PairingMesh> pool,
                                                          std::string_view identity,
                                                          const SessionDescriptor& session,
                                                          platform::ByteView payload) {
  const auto refused = [&](VpnError error) -> VpnResult<std::vector<std::uint8_t>> {
    record_activity(identity, activity::Refused{error});
    return std::unexpected(std::move(error));
  };
  if (!pool) return refused(VpnError::security("Home payload has no matching live authenticated endpoint"));
  if (auto live = pool->bind_home_endpoint(identity, session); !live) return refused(std::move(live.error()));
  auto decoded = codec::decode(payload);
  if (!decoded) return refused(std::move(decoded.error()));
  const std::string_view request = message_name(*decoded);
  const Caller caller{session, std::string(identity), std::move(pool)};

  std::unique_lock guard(state_lock_);
  const bool expired = host::expire(state_, clock_->now());
  const std::uint64_t revision = state_.revision;
  VpnResult<Message> answer = std::visit(
      [&](const auto& message) -> VpnResult<Message> {
        using Kind = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Kind, message::Begin>) {
          return handle_begin(state_, caller, message);
        } else if constexpr (std::is_same_v<Kind, message::Approve>) {
          return client_decision(state_, caller, message.pair_id, message.digest);
        } else if constexpr (std::is_same_v<Kind, message::Reject>) {
          return client_decision(state_, caller, message.pair_id, std::nullopt);
        } else if constexpr (std::is_same_v<Kind, message::Cancel>) {
          return handle_cancel(state_, caller, message.invitation_id);
        } else {
          return std::unexpected(invalid("message is not a pairing request"));
        }
      },
      *decoded);
  const bool changed = expired || state_.revision != revision;
  guard.unlock();
  if (changed) notify_change();

  if (!answer) return refused(std::move(answer.error()));
  auto bytes = codec::encode(*answer);
  if (!bytes) return refused(std::move(bytes.error()));
  record_activity(identity, activity::Answered{request, message_name(*answer)});
  return bytes;
}

VpnResult<Message> PairingHost::handle_begin(PairingState& state, const Caller& caller,
                                             const message::Begin& begin) {
  const std::string client = identity::identity_label(caller.identity);
  if (!state.active || state.active->host_identity != begin.host_identity ||
      !(state.active->invitation_id == begin.invitation_id)) {
    VLOG_RATE_LIMITED(platform::log::Level::Warn, pairing_requests_detail::WARNING_INTERVAL, HOST_LOG_TARGET,
                      "Home pairing request used a code that is no longer valid", {"client", client});
    return pairing_requests_detail::expired_answer();
  }
  ActivePairing& active = *state.active;
  if (!(active.secret == begin.secret)) return std::unexpected(invalid("pairing invitation is invalid"));
  const bool fresh = !active.comparison;
  if (!fresh) {
    const Comparison& existing = *active.comparison;
    if (existing.client_identity != caller.identity || !(existing.client_nonce == begin.client_nonce) ||
        existing.client_name != begin.client_name) {
      VLOG_RATE_LIMITED(platform::log::Level::Warn, pairing_requests_detail::WARNING_INTERVAL,
                        HOST_LOG_TARGET, "Home pairing code was already used by another device",
                        {"client", client});
      return pairing_requests_detail::expired_answer();
    }
  } else {
    auto pair_id = random_value<PairSessionId>();
    if (!pair_id) return std::unexpected(std::move(pair_id.error()));
    auto host_nonce = random_value<PairNonce>();
    if (!host_nonce) return std::unexpected(std::move(host_nonce.error()));
    const PairingInvitation invitation{begin.host_identity, begin.invitation_id, begin.secret};
    auto digest =
        transcript(invitation, caller.identity, begin.client_name, begin.client_nonce, *pair_id, *host_nonce);
    if (!digest) return std::unexpected(std::move(digest.error()));
    active.comparison = Comparison{caller.identity,    begin.client_name, std::move(digest->code), *pair_id,
                                   begin.client_nonce, *host_nonce,       digest->digest,          false};
  }
  const Comparison& comparison = *active.comparison;
  active.deadline = std::min(active.deadline, caller.session.expires_at);
  message::Challenge challenge{begin.invitation_id, comparison.pair_id, comparison.host_nonce,
                               comparison.digest, host::remaining(active.deadline, clock_->now())};
  if (fresh) {
    VLOG_INFO(HOST_LOG_TARGET, "Home pairing comparison started", {"client", client});
    ++state.revision;
  }
  host::bind_remote(state, caller.remote(comparison.pair_id));
  return challenge;
}

VpnResult<Message> PairingHost::client_decision(PairingState& state, const Caller& caller,
                                                const PairSessionId& pair_id,
                                                const std::optional<PairTranscriptDigest>& approval) {
  const std::string client = identity::identity_label(caller.identity);
  if (!state.remote || state.remote->identity != caller.identity || !(state.remote->pair_id == pair_id)) {
    VLOG_RATE_LIMITED(platform::log::Level::Warn, pairing_requests_detail::WARNING_INTERVAL, HOST_LOG_TARGET,
                      "Home pairing decision does not belong to the current pairing", {"client", client});
    return pairing_requests_detail::expired_answer();
  }
  host::bind_remote(state, caller.remote(pair_id));
  const platform::Instant now = clock_->now();
  if (!state.active) return message::Status{host::status(state, now)};
  if (!state.active->comparison || !(state.active->comparison->pair_id == pair_id)) {
    return pairing_requests_detail::expired_answer();
  }
  ActivePairing& active = *state.active;
  Comparison& comparison = *active.comparison;
  if (!approval) {
    if (active.committing) return message::Status{host::status(state, now)};
    VLOG_INFO(HOST_LOG_TARGET, "Home pairing declined on the device", {"client", client});
    state.active.reset();
    state.outcome = PairingSnapshot{PairingSnapshot::Rejected{}};
    ++state.revision;
    return message::Status{host::status(state, now)};
  }
  if (!(*approval == comparison.digest)) return std::unexpected(invalid("pairing transcript changed"));
  if (active.committing || comparison.client_approved) return message::Status{host::status(state, now)};
  comparison.client_approved = true;
  VLOG_INFO(HOST_LOG_TARGET, "Home pairing approved on the device", {"client", client});
  if (auto queued = queue_commit(active); !queued) {
    VLOG_WARN(HOST_LOG_TARGET, "Home pairing enrollment could not be queued",
              {"error", to_string(queued.error())});
    state.active.reset();
    state.outcome = PairingSnapshot{PairingSnapshot::Failed{EnrollmentFailure::Unspecified}};
  }
  ++state.revision;
  return message::Status{host::status(state, now)};
}

Message PairingHost::handle_cancel(PairingState& state, const Caller& caller,
                                   const PairInvitationId& invitation_id) {
  if (!state.remote || state.remote->identity != caller.identity)
    return pairing_requests_detail::expired_answer();
  host::bind_remote(state, caller.remote(state.remote->pair_id));
  if (state.active && state.active->invitation_id == invitation_id && !state.active->committing) {
    VLOG_INFO(HOST_LOG_TARGET, "Home pairing cancelled on the device",
              {"client", identity::identity_label(caller.identity)});
    state.active.reset();
    state.outcome = PairingSnapshot{PairingSnapshot::Rejected{}};
    ++state.revision;
  }
  return message::Status{host::status(state, clock_->now())};
}

}  // namespace mesh_vpn::pairing
