#pragma once
// What a circuit verification run works with: the relay connection its setup blocks
// leave through, the probe a run is started with, the answer of one setup phase and the
// timings of a whole run. The run itself (two phases through the circuit and back,
// opening one hop session per relay) is a set of CircuitManager operations.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "relay_lib/api/envelope_sender.hpp"
#include "relay_lib/circuit/session_setup.hpp"
#include "relay_lib/circuit/types.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/pow/difficulty_controller.hpp"

namespace relay_lib::circuit::session_verification {

// A hop session lives at most this long from the offer, less one verification timeout.
inline constexpr Duration HOP_SESSION_LIFETIME = std::chrono::seconds(7'200);
inline constexpr std::size_t MIN_SETUP_PATH = 2;
inline constexpr std::size_t MAX_SETUP_PATH = 7;

// The relay connection of a circuit's first relay.
struct VerificationTransport {
  std::optional<std::string> relay;
  std::shared_ptr<const api::EnvelopeSender> client;
  std::shared_ptr<const pow::DifficultyController> difficulty;

  // The relay's recorded policy, else the default express difficulty.
  pow::Difficulty current_difficulty() const;
};

struct VerificationProbe {
  CircuitId circuit_id;
  VerificationTransport transport;
  Duration timeout{};
  crypto::SigningKey signing_key;
  bool is_reverify = false;
};

// One answered setup phase.
struct PhaseResponse {
  std::vector<session_setup::SetupReceipt> receipts;
  Duration proof{};       // obtaining the mined envelope, permit wait included
  Duration round_trip{};  // from the send to the receipts
  session_setup::Digest block_digest{};
};

struct VerificationTimings {
  Duration offer_proof{};
  Duration offer_round_trip{};
  Duration finish_proof{};
  Duration finish_round_trip{};
  Duration total{};
};

// The first 8 characters of each node's identity joined by "->".
struct PathSummary {
  std::span<const Node> path;
};
std::ostream& operator<<(std::ostream& out, const PathSummary& summary);
std::string to_string(const PathSummary& summary);

// The whole path, then back along the relays to the source: S R1 R2 T -> S R1 R2 T R2 R1 S.
// A path of fewer than two nodes has none.
std::optional<NodePath> loopback_route(std::span<const Node> path);

}  // namespace relay_lib::circuit::session_verification
