#pragma once
// The host's memory of administrator epochs. An administrator opens an epoch with an
// InfoRequest that carries no boot nonce and sequence 0; the host answers with a fresh
// 32-byte nonce; later requests carry that nonce and a strictly increasing sequence. The
// window holds, per sender, the nonce, the last accepted sequence, its digest and its
// answer, so each request is acted on once and a retransmission gets the same answer. A
// new window (a restart of the host) knows no nonce, so every older request is stale.
//
// Not thread-safe: one management host calls it from one task.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "relay_lib/vpn_management/records.hpp"

namespace relay_lib::vpn_management {

inline constexpr std::size_t REPLAY_WINDOW_MAX_SENDERS = 32;

struct ReplayEntry {
  Bytes32 request_id{};  // of the InfoRequest that opened the epoch
  Bytes32 boot_nonce{};
  std::uint64_t request_sequence = 0;  // last accepted
  ManagementDigest digest{};           // of the last accepted request
  std::optional<std::vector<std::uint8_t>> response;
};

struct ReplayAccepted {
  Bytes32 boot_nonce;
};
struct ReplayRepeat {
  std::vector<std::uint8_t> response;
};
// Accepted: process it and answer with this nonce. Repeat: send this answer again.
using ReplayDecision = std::variant<ReplayAccepted, ReplayRepeat>;

class RequestReplayWindow {
 public:
  // The nonce source: 32 fresh bytes different from the previous nonce, if any.
  using NonceSource = std::function<Bytes32(const std::optional<Bytes32>& previous)>;

  RequestReplayWindow();
  // Tests pass a nonce source of their own.
  explicit RequestReplayWindow(NonceSource nonces);

  // InvalidDomain, StaleBoot, ReplayRejected or Busy when the request is not to be acted on.
  std::expected<ReplayDecision, ManagementError> accept(const SignedManagementRequest& request);

  // Keeps a copy of the answer to the last accepted request; ReplayRejected when the
  // request is no longer that one.
  std::expected<void, ManagementError> record_response(const SignedManagementRequest& request,
                                                       platform::ByteView answer);

  std::optional<Bytes32> current_nonce(const TransportIdentity& sender) const;

 private:
  std::unordered_map<TransportIdentity, ReplayEntry> entries_;
  NonceSource nonces_;
};

namespace manifest {

// 32 bytes from the secure random source, never equal to `previous`.
Bytes32 fresh_boot_nonce(const std::optional<Bytes32>& previous);
// The same from drawn bytes: when they equal `previous`, the first byte is raised by one
// (wrapping).
Bytes32 fresh_boot_nonce_from(Bytes32 drawn, const std::optional<Bytes32>& previous);

// The signing entry point of the protocol.
std::expected<SignedManagementRequest, ManagementError> sign_management_request(
    const ManagementBody& body, const crypto::SigningKey& key);

}  // namespace manifest

}  // namespace relay_lib::vpn_management
