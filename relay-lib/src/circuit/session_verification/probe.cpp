// One setup phase of a circuit verification: a mined block carrying a verification request
// out along the circuit and back to its owner, registered before it is sent and answered
// through check_verification_response.

#include <sstream>

#include "platform/blake3.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/mining/producer.hpp"
#include "schema/setup_phase.hpp"

namespace relay_lib::circuit {
namespace session_probe_detail {

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::session_verification";

// Whole milliseconds with the remainder cut off: 1999 us is logged as 1.
std::uint64_t whole_ms(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace session_probe_detail

namespace session_verification {

// Without a difficulty source or a relay to ask it about, the minimum express difficulty applies.
pow::Difficulty VerificationTransport::current_difficulty() const {
  if (!difficulty || !relay) return pow::MINIMUM_EXPRESS_DIFFICULTY;
  return difficulty->difficulty_for_relay(*relay);
}

// Writes at most the first eight characters of each id, joined by arrows, to keep log lines short;
// an empty path writes nothing.
std::ostream& operator<<(std::ostream& out, const PathSummary& summary) {
  bool first = true;
  for (const Node& node : summary.path) {
    if (!first) out << "->";
    first = false;
    out << std::string_view(node.id).substr(0, 8);
  }
  return out;
}

std::string to_string(const PathSummary& summary) {
  std::ostringstream out;
  out << summary;
  return out.str();
}

// Goes out along the path and back over the same relays, visiting the last one once: A, B, C
// becomes A, B, C, B, A. With two nodes the loop adds nothing and the result is A, B, A. Shorter
// paths give nullopt, which also keeps size - 2 from wrapping around.
std::optional<NodePath> loopback_route(std::span<const Node> path) {
  if (path.size() < 2) return std::nullopt;
  NodePath route(path.begin(), path.end());
  for (std::size_t p = path.size() - 2; p >= 1; --p) route.push_back(path[p]);
  route.push_back(path[0]);
  return route;
}

}  // namespace session_verification

// Mines one block for the given phase, sends it around the loop and waits for the receipts. It
// returns them with the proof time, the round trip and the block's digest. The receipts are handed
// over as received; establish_circuit_hops matches them to hops and checks their contents. Only a
// response timeout marks a path failure here.
platform::runtime::Task<std::expected<session_verification::PhaseResponse, CircuitError>>
CircuitManager::session_probe(Duration timeout, std::span<const session_setup::Bytes> setups,
                              std::uint8_t phase, CircuitId circuit_id,
                              const session_verification::VerificationTransport& transport,
                              const crypto::SigningKey& signing_key, std::span<const Node> path,
                              verification::InFlightGuard& guard) {
  using session_verification::PathSummary;
  namespace detail = session_probe_detail;
  // Must come before path.back() and path.front(), which need a non-empty path.
  if (path.empty()) co_return std::unexpected(CircuitError::Kind::MissingProbeEndpoint);
  const std::string endpoint = path.back().id;
  // A one-node path has no loopback: the route preparation refuses its length.
  auto route = session_verification::loopback_route(path);
  if (!route) co_return std::unexpected(onion::PreparedOnionRoute::prepare(path).error());

  // A fresh random challenge for each phase; it is the key under which the waiting entry is
  // stored.
  verification::Challenge challenge;
  platform::random_fill(challenge);
  auto request = verification::serialize_verification(verification::REQUEST_KIND, challenge, circuit_id.view(),
                                                      endpoint, phase);
  const pow::Difficulty difficulty = transport.current_difficulty();
  const std::string owner_text = crypto::AsymCrypt::verifying_key_to_string(signing_key.verifying_key());
  block::Block block = block::Block::create(0, block::Bytes(32, 0), difficulty, {}, std::move(request), owner_text,
                                            clock_);
  // The route is built over the block's circuit commitment, so the block has to exist first and
  // receives its route afterwards.
  auto built = onion::build_setup_route(*route, block.circuit_commitment(), signing_key, setups);
  if (!built) co_return std::unexpected(std::move(built.error()));
  block.route = std::move(*built);

  // Times mining and packing alone. The sample is recorded with the difficulty the block was
  // created with, not one read again later.
  const Instant proof_start = clock_.now();
  auto envelope = co_await mining::producer::mine_and_pack(signing_key, std::move(block), path.front().id,
                                                           commands::CIRCUIT_SETUP, std::nullopt);
  if (!envelope)
    co_return std::unexpected(
        CircuitError(CircuitError::Kind::Mining, mining::producer::to_string(envelope.error())));
  const Duration proof = elapsed_between(proof_start, clock_.now());
  record_mining_sample(difficulty, proof);

  // The packed envelope is parsed again so that the digest covers the data exactly as it will be
  // sent. Both the waiting entry and the phase response carry this digest, and verify_challenge
  // takes it for the offer.
  auto parsed = api::EnvelopeRef::from_bytes(*envelope);
  if (!parsed)
    co_return std::unexpected(CircuitError(CircuitError::Kind::Envelope, api::to_string(parsed.error())));
  const verification::Digest block_digest = platform::blake3::hash(parsed->fields().data);

  auto [sender, receiver] = platform::runtime::oneshot::channel<std::vector<session_setup::SetupReceipt>>();
  // Has to precede the send: an answer may arrive before send_envelope returns and would otherwise
  // find no entry.
  pending_verifications_.insert_or_assign(challenge,
                                          verification::PendingVerification{endpoint, std::move(sender), block_digest, phase});
  guard.set_pending_challenge(challenge);

  // Taken before sending, so the round trip includes the send itself but no mining.
  const Instant sent_at = clock_.now();
  auto sending = transport.client->send_envelope(std::move(*envelope));
  auto sent = co_await std::move(sending);
  // A failed send returns without marking the path, since no relay has had the chance to answer.
  if (!sent) co_return std::unexpected(CircuitError(CircuitError::Kind::Send, api::to_string(sent.error())));

  std::expected<std::vector<session_setup::SetupReceipt>, platform::runtime::oneshot::RecvError> answer =
      std::unexpected(platform::runtime::oneshot::RecvError::Closed);
  // The answer may already have come while the send was awaited; then no timer is started.
  if (auto ready = receiver.try_recv()) {
    answer = std::move(*ready);
  } else if (ready.error() == platform::runtime::oneshot::TryRecvError::Closed) {
    answer = std::unexpected(platform::runtime::oneshot::RecvError::Closed);
  } else {
    // The timeout starts only now, so neither mining nor sending uses it up.
    auto waited = co_await platform::runtime::timeout(timeout, receiver);
    if (!waited) {
      guard.mark_path_failure();
      co_return std::unexpected(
          CircuitError(CircuitError::Kind::SetupResponseTimedOut, to_string(PathSummary{path})));
    }
    answer = std::move(*waited);
  }
  // A closed channel means the sender went away without an answer. It is an error, but unlike a
  // timeout it is not held against the path.
  if (!answer) co_return std::unexpected(CircuitError::Kind::SetupResponseClosed);

  // The exchange is answered, so the guard no longer has a challenge to look after.
  guard.set_pending_challenge(std::nullopt);
  session_verification::PhaseResponse response{std::move(*answer), proof, elapsed_between(sent_at, clock_.now()),
                                               block_digest};
  VLOG_DEBUG(detail::LOG_TARGET, "circuit setup phase completed", {"circuit_id", circuit_id.view()},
             {"phase", schema::debug_string(static_cast<korvanemesh::circuit_verification::SetupPhase>(phase))},
             {"path", to_string(PathSummary{path})}, {"proof_ms", detail::whole_ms(response.proof)},
             {"round_trip_ms", detail::whole_ms(response.round_trip)});
  co_return response;
}

}  // namespace relay_lib::circuit
