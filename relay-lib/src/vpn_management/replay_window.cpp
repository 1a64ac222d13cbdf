#include "relay_lib/vpn_management/replay_window.hpp"

#include "platform/constant_time.hpp"
#include "platform/random.hpp"
#include "relay_lib/vpn_management/codec.hpp"

namespace relay_lib::vpn_management {

namespace {

bool same(const Bytes32& a, const Bytes32& b) { return platform::constant_time_equal(a, b); }

// An answer is stored for the last accepted request: repeat it, or say it is still being
// answered.
std::expected<ReplayDecision, ManagementError> repeat_or_busy(const ReplayEntry& entry) {
  if (entry.response) return ReplayRepeat{*entry.response};
  return std::unexpected(ManagementErrorKind::Busy);
}

}  // namespace

RequestReplayWindow::RequestReplayWindow() : RequestReplayWindow(manifest::fresh_boot_nonce) {}

RequestReplayWindow::RequestReplayWindow(NonceSource nonces) : nonces_(std::move(nonces)) {
  entries_.reserve(REPLAY_WINDOW_MAX_SENDERS);
}

std::expected<ReplayDecision, ManagementError> RequestReplayWindow::accept(const SignedManagementRequest& request) {
  const ManagementBody& body = request.body;
  if (body.domain != ManagementDomain::Message) return std::unexpected(ManagementErrorKind::InvalidDomain);
  const ManagementDigest digest = request.digest();
  const auto found = entries_.find(body.transport_identity);

  const bool opening =
      std::holds_alternative<InfoRequest>(body.payload) && !body.boot_nonce && body.request_sequence == 0;
  if (opening) {
    if (found != entries_.end()) {
      ReplayEntry& entry = found->second;
      if (!same(entry.request_id, body.request_id)) {
        // A new epoch: every request still carrying the old nonce becomes stale.
        const Bytes32 nonce = nonces_(entry.boot_nonce);
        entry = ReplayEntry{body.request_id, nonce, 0, digest, std::nullopt};
        return ReplayAccepted{nonce};
      }
      if (!same(entry.digest, digest) || entry.request_sequence != 0) {
        return std::unexpected(ManagementErrorKind::ReplayRejected);
      }
      return repeat_or_busy(entry);
    }
    if (entries_.size() >= REPLAY_WINDOW_MAX_SENDERS) return std::unexpected(ManagementErrorKind::Busy);
    const Bytes32 nonce = nonces_(std::nullopt);
    entries_.emplace(body.transport_identity, ReplayEntry{body.request_id, nonce, 0, digest, std::nullopt});
    return ReplayAccepted{nonce};
  }

  if (found == entries_.end()) return std::unexpected(ManagementErrorKind::StaleBoot);
  ReplayEntry& entry = found->second;
  if (!body.boot_nonce || !same(*body.boot_nonce, entry.boot_nonce)) {
    return std::unexpected(ManagementErrorKind::StaleBoot);
  }
  if (body.request_sequence < entry.request_sequence) return std::unexpected(ManagementErrorKind::ReplayRejected);
  if (body.request_sequence > entry.request_sequence) {
    entry.request_sequence = body.request_sequence;
    entry.digest = digest;
    entry.response.reset();
    return ReplayAccepted{entry.boot_nonce};
  }
  if (!same(entry.digest, digest)) return std::unexpected(ManagementErrorKind::ReplayRejected);
  return repeat_or_busy(entry);
}

std::expected<void, ManagementError> RequestReplayWindow::record_response(const SignedManagementRequest& request,
                                                                          platform::ByteView answer) {
  const auto found = entries_.find(request.body.transport_identity);
  if (found == entries_.end()) return std::unexpected(ManagementErrorKind::ReplayRejected);
  ReplayEntry& entry = found->second;
  if (entry.request_sequence != request.body.request_sequence || !same(entry.digest, request.digest())) {
    return std::unexpected(ManagementErrorKind::ReplayRejected);
  }
  entry.response.emplace(answer.begin(), answer.end());
  return {};
}

std::optional<Bytes32> RequestReplayWindow::current_nonce(const TransportIdentity& sender) const {
  const auto found = entries_.find(sender);
  if (found == entries_.end()) return std::nullopt;
  return found->second.boot_nonce;
}

namespace manifest {

Bytes32 fresh_boot_nonce_from(Bytes32 drawn, const std::optional<Bytes32>& previous) {
  if (previous && *previous == drawn) ++drawn[0];
  return drawn;
}

Bytes32 fresh_boot_nonce(const std::optional<Bytes32>& previous) {
  return fresh_boot_nonce_from(platform::random_array<32>(), previous);
}

std::expected<SignedManagementRequest, ManagementError> sign_management_request(const ManagementBody& body,
                                                                                const crypto::SigningKey& key) {
  return codec::encode_signed_request(body, key);
}

}  // namespace manifest

}  // namespace relay_lib::vpn_management
