#pragma once
// Circuit verification records and the state of one verification run: the request a setup
// block carries (CircuitVerification), the endpoint proof digest, the setup probes waiting
// for their answers (keyed by their random challenge), and the guard that holds a circuit
// reserved for one run and undoes the reservation however the run ends.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/circuit/error.hpp"
#include "relay_lib/circuit/session_setup.hpp"
#include "relay_lib/circuit/types.hpp"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace relay_lib::circuit::verification {

using Bytes = std::vector<std::uint8_t>;
using Challenge = std::array<std::uint8_t, 32>;
using Commitment = std::array<std::uint8_t, 32>;
using session_setup::Digest;
using session_setup::SetupReceipt;

inline constexpr std::uint8_t REQUEST_KIND = 1;
inline constexpr std::uint8_t PHASE_NONE = 0;

struct VerificationRequest {
  std::string circuit_id;
  std::string endpoint;
  Challenge challenge{};
  std::uint8_t setup_phase = PHASE_NONE;  // as stored; not checked here
};

// A CircuitVerification with all five fields, no file identifier.
Bytes serialize_verification(std::uint8_t kind, const Challenge& challenge, std::string_view circuit_id,
                             std::string_view endpoint, std::uint8_t setup_phase);
// Errors: "Invalid circuit verification request: " + the verifier's text, "Circuit
// verification payload is not a request", "Circuit verification challenge must be 32
// bytes", "Circuit verification request has empty identity fields".
std::expected<VerificationRequest, CircuitError> parse_verification_request(platform::ByteView payload);
// BLAKE3(label || commitment || challenge || len(circuit_id) u64 LE || circuit_id ||
// len(endpoint) u64 LE || endpoint): what the endpoint signs.
Digest endpoint_proof_digest(const VerificationRequest& request, const Commitment& commitment);

// A setup probe waiting for its answer.
struct PendingVerification {
  std::string endpoint;
  platform::runtime::oneshot::Sender<std::vector<SetupReceipt>> sender;
  Digest block_digest{};
  std::uint8_t setup_phase = PHASE_NONE;
};

struct ChallengeHash : platform::SeededHash {
  std::size_t operator()(const Challenge& challenge) const noexcept { return SeededHash::operator()(challenge); }
};
using PendingVerifications = platform::ConcurrentMap<Challenge, PendingVerification, ChallengeHash>;

// One verification run of a reserved circuit. Its end (normal, failure or a dropped task)
// removes the probe still registered under its pending challenge, takes the circuit out of
// the in-flight set and wakes every verification waiter. The manager must outlive it.
class InFlightGuard {
 public:
  InFlightGuard(CircuitManager& manager, const CircuitId& circuit_id) : manager_(&manager), circuit_id_(circuit_id) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { release(); }

  const CircuitId& circuit_id() const { return circuit_id_; }
  const std::optional<Challenge>& pending_challenge() const { return pending_challenge_; }
  void set_pending_challenge(std::optional<Challenge> challenge) { pending_challenge_ = challenge; }
  bool path_failure() const { return path_failure_; }
  void mark_path_failure() { path_failure_ = true; }
  // The end of the run; later calls do nothing.
  void release();

 private:
  CircuitManager* manager_;
  CircuitId circuit_id_;
  std::optional<Challenge> pending_challenge_;
  bool path_failure_ = false;
};

}  // namespace relay_lib::circuit::verification
