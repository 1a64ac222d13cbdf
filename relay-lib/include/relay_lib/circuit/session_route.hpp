#pragma once
// The hop sessions of one verified circuit, as the circuit manager keeps them: the path
// and verification attempt they were opened for, one send session per relay, and a live
// flag that retirement clears while holders still keep the set.
//
// A PreparedSessionRoute sends one packet over such a set to one target: each onion layer
// is encrypted with its relay's hop session and proved to that relay by a session tag over
// the mined block, instead of being signed. Preparing it is CircuitManager's
// prepare_session_target; packing a packet with it is mining::pack_session_packet.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay_lib/circuit/error.hpp"
#include "relay_lib/circuit/types.hpp"
#include "relay_lib/crypto/session/send_session.hpp"
#include "relay_lib/mining/session_packet.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::circuit::session_route {

struct ActiveHopSessionSet {
  NodePath path;  // the circuit's path when the set was activated
  std::vector<std::shared_ptr<const crypto::session::SendSession>> sessions;  // one per relay, in path order
  std::uint64_t revision = 0;  // the circuit's verification attempt revision at activation
  std::atomic<bool> live{true};

  bool sessions_can_encrypt() const {
    for (const auto& session : sessions) {
      if (!session || !session->can_encrypt()) return false;
    }
    return true;
  }
  // The earliest expiry of the sessions; none without sessions.
  std::optional<Instant> expires_at() const;
};

// Lets a caller ask later whether the sessions a packet was built over are still current.
struct CircuitSessionGeneration {
  CircuitId circuit_id;
  std::shared_ptr<const ActiveHopSessionSet> sessions;
};

class PreparedSessionRoute final : public mining::PreparedSessionRoute {
 public:
  PreparedSessionRoute(CircuitId circuit_id, std::string first_hop, std::string target,
                       const pow::Difficulty& minimum_difficulty, std::shared_ptr<const ActiveHopSessionSet> sessions,
                       std::uint32_t first_hop_work_quantum, const pow::Difficulty& first_hop_difficulty)
      : circuit_id_(circuit_id),
        first_hop_(std::move(first_hop)),
        target_(std::move(target)),
        minimum_difficulty_(minimum_difficulty),
        sessions_(std::move(sessions)),
        work_quantum_(first_hop_work_quantum),
        first_hop_difficulty_(first_hop_difficulty) {}

  const CircuitId& circuit_id() const { return circuit_id_; }
  const std::string& first_hop() const { return first_hop_; }
  std::string_view target() const override { return target_; }
  const std::shared_ptr<const ActiveHopSessionSet>& sessions() const { return sessions_; }

  // The difficulty for a block payload of `size` bytes; the first size asked is cached.
  pow::Difficulty mining_difficulty(std::size_t size) const;
  bool express_work(std::size_t sealed_size) const override {
    const pow::Difficulty difficulty = mining_difficulty(sealed_size);
    return difficulty.is_express() && difficulty.n_bits <= mining::INLINE_EXPRESS_N_BITS;
  }
  CircuitSessionGeneration session_generation() const { return {circuit_id_, sessions_}; }
  // A bound, never below the real size, on the first-hop packet pack_session_packet writes
  // for a plaintext of `payload` bytes from an owner whose text has `owner_len` bytes.
  std::expected<std::uint64_t, mining::SessionRouteError> first_hop_packet_size_bound(
      std::size_t payload, std::size_t owner_len) const override;
  // The onion around the sealed record, one hop-session layer per relay, innermost first,
  // in an unmined block whose data is the record. Sequence numbers taken stay spent
  // whatever happens later.
  std::expected<std::unique_ptr<mining::SessionRoutedBlock>, mining::SessionRouteError> build(
      std::vector<std::uint8_t> payload, const crypto::SigningKey& author,
      std::string_view author_text) const override;
  // The same with the author's text encoded here.
  std::expected<std::unique_ptr<mining::SessionRoutedBlock>, mining::SessionRouteError> build(
      std::vector<std::uint8_t> payload, const crypto::SigningKey& author) const;

 private:
  CircuitId circuit_id_;
  std::string first_hop_;
  std::string target_;
  pow::Difficulty minimum_difficulty_;
  std::shared_ptr<const ActiveHopSessionSet> sessions_;
  std::uint32_t work_quantum_;
  pow::Difficulty first_hop_difficulty_;
  mutable std::once_flag difficulty_once_;
  mutable std::pair<std::size_t, pow::Difficulty> cached_difficulty_;
};

namespace target {

// A peer-session target checked against the send session that will carry to it.
class SessionTarget {
 public:
  // "Session recipient does not match target identity" unless the text is exactly the
  // 43-character key text of the session's recipient.
  static std::expected<SessionTarget, CircuitError> for_session(std::string_view target,
                                                                const crypto::session::SendSession& session);
  const std::string& identity() const { return identity_; }

 private:
  explicit SessionTarget(std::string identity) : identity_(std::move(identity)) {}
  std::string identity_;
};

}  // namespace target

}  // namespace relay_lib::circuit::session_route
