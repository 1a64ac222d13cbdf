/*
 * Carries one routed block from upload credit to the wire in two separately called halves.
 * mine_managed_block looks up the circuit's first relay, acquires a pacing permit sized by an
 * upper bound and mines the block; the caller then passes both results to
 * send_block_via_specific_circuit, which packs the envelope and hands it to emit. The permit ties
 * the halves together: it is move-only in use, must come from the pacer of the identity that
 * sends, and becomes a reservation just before the stream is opened. The signed timestamp bounds
 * each half, since both derive their deadline from it. Failures that show the first relay is gone
 * go through prune_first_hop.
 */
#include "network/routing.hpp"

#include <algorithm>

#include "client/managed_deadline.hpp"
#include "korvane_client_lib/identity_preview.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/mining/producer.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"

namespace korvane_client_lib::network::routing {

namespace routing_detail {

namespace rt = platform::runtime;
namespace direct = relay_lib::transport::batched_uni_sender::direct;
using client::ClientError;

// Removes the pooled circuits whose first hop is the relay; their count.
std::size_t prune_first_hop(peer_sessions::PeerSessionHost& engine, const std::function<void()>& circuits_pruned,
                            std::string_view relay) {
  // The topology generation is bumped even when no circuit was removed, while the callback runs
  // only for a nonzero count. Callers use the count to decide whether there is anything to log.
  auto& circuits = *engine.circuit_manager();
  const std::size_t removed = circuits.remove_circuits_with_first_hop(relay);
  circuits.bump_topology_generation();
  if (removed > 0 && circuits_pruned) circuits_pruned();
  return removed;
}

// The one managed packet on the first relay's client.
rt::Task<std::expected<void, ClientError>> emit(const client::RelayClient& first_hop,
                                                client::pacing::ManagedPayloadPermit permit,
                                                const std::vector<std::uint8_t>& envelope, std::uint64_t timestamp) {
  // Credit is accounted per local identity, so the permit's gate must be the very same object as
  // the gate of the client that sends. Comparing pointers catches a permit acquired through
  // another identity's pacer before anything is charged or opened.
  if (permit.gate().get() != first_hop.identity_view()->payload_pacer()->emission_gate().get()) {
    co_return std::unexpected(ClientError::message("managed payload permit belongs to a different local identity"));
  }
  // The deadline is worked out anew from the envelope and its timestamp, because mining may have
  // used up much of the time that was left when the credit was acquired. The waits for credit, for
  // the stream and for the write below all share this one deadline.
  auto deadline = client::ensure_managed_envelope_fresh(envelope, timestamp);
  if (!deadline) co_return std::unexpected(std::move(deadline.error()));
  if (envelope.size() > MAX_MANAGED_PAYLOAD_BYTES) {
    co_return std::unexpected(ClientError::message("delayed managed envelope exceeds the receive limit"));
  }
  // The permit was acquired for a size bound before the envelope existed; here it is corrected to
  // the real size. This may wait, hence the deadline around it, and it has to precede
  // into_reservation, which consumes the permit.
  auto adjusting = client::managed_before_deadline(*deadline, permit.adjust(envelope.size()));
  auto adjusted = co_await std::move(adjusting);
  if (!adjusted) co_return std::unexpected(std::move(adjusted.error()));
  auto reservation = std::move(permit).into_reservation();
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));

  const auto& transport = *first_hop.transport();
  const std::optional<veltra::Connection> connection = transport.connection();
  if (!connection) co_return std::unexpected(ClientError::message("Not connected"));
  // The connection is a by-value parameter rather than a capture: the closure is a temporary that
  // dies at the end of this statement, whereas parameters are kept in the coroutine's own frame
  // until it finishes.
  auto opening = [](veltra::Connection on) -> rt::Task<std::expected<veltra::SendStream, ClientError>> {
    auto stream = co_await on.open_uni();
    if (!stream) co_return std::unexpected(ClientError::message(to_string(stream.error())));
    co_return std::move(*stream);
  }(*connection);
  auto opened = co_await client::managed_open_before_deadline(*deadline, std::move(opening));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  veltra::SendStream stream = std::move(*opened);
  // The reservation is started only once a stream is in hand, so a failed or late open never
  // starts it. If starting fails, the stream is already open and is reset, leaving the relay no
  // half-used stream.
  if (auto started = reservation->start(); !started) {
    (void)stream.reset(veltra::VarInt());
    co_return std::unexpected(ClientError::message(std::string(relay_lib::transport::emission_gate::to_string(started.error()))));
  }
  // Two limits apply to the write: SEND_LIMIT counted from now, and the signed deadline, which is
  // reported with its own expiry text. The envelope is passed as a view, so the caller's vector
  // must outlive this await; send_block_via_specific_circuit keeps it in its frame.
  auto writing = direct::write_stream_finished_at_traced(std::nullopt, rt::now() + direct::SEND_LIMIT, *deadline, stream,
                                                         platform::ByteView(envelope), client::MANAGED_DEADLINE_EXPIRED);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(ClientError::message(to_string(written.error())));
  co_return std::expected<void, ClientError>();
}

}  // namespace routing_detail

// Cheap checks come first and the proof of work last, so a missing circuit, an unpackable block or
// an expired timestamp costs no mining. On any error after the acquire, the permit is destroyed
// with this frame; on success its ownership passes to the caller.
platform::runtime::Task<std::expected<MinedManagedBlock, std::string>> mine_managed_block(
    peer_sessions::PeerSessionHost& engine, relay_lib::circuit::CircuitId circuit_id,
    relay_lib::crypto::SigningKey identity, relay_lib::block::Block block, std::string target) {
  namespace rt = platform::runtime;
  const std::string identity_text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(identity.verifying_key());
  auto first_hop = peer_sessions::session_first_hop(engine, circuit_id, identity_text);
  if (!first_hop) co_return std::unexpected(peer_sessions::to_string(first_hop.error()));
  auto bound = relay_lib::api::Packager::signed_routed_packet_size_bound_without_command(block);
  if (!bound) co_return std::unexpected(relay_lib::api::to_string(bound.error()));
  auto deadline = relay_lib::circuit::session_offer_guard::signed_timestamp_deadline_now(block.timestamp, rt::clock());
  if (!deadline) co_return std::unexpected(relay_lib::circuit::to_string(deadline.error()));
  // The request is capped at the largest envelope emit accepts: a bound of 1,100,000 bytes asks
  // for 1,049,088, and a bound of 5,000 asks for 5,000.
  const std::uint64_t bytes = std::min<std::uint64_t>(*bound, MAX_MANAGED_PAYLOAD_BYTES);
  auto acquiring = first_hop->second.identity_view()->payload_pacer()->acquire(*deadline, bytes);
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(permit.error().text());
  // Waiting for credit ages the block, so it is rebuilt for the same circuit, target and identity
  // before mining. This must not move below mine_block, since the proof of work has to cover the
  // block that is finally sent.
  if (permit->waited()) {
    auto refreshed = first_hop->second.refresh_routed_block_for_identity(std::move(block), target, circuit_id, identity);
    if (!refreshed) co_return std::unexpected(refreshed.error().text());
    block = std::move(*refreshed);
  }
  // The clock starts after the credit wait, so the recorded sample covers mine_block alone. The
  // difficulty is copied out here because the next statement moves the block away.
  const platform::Instant started = rt::now();
  const relay_lib::pow::Difficulty difficulty = block.difficulty;
  auto mining = relay_lib::mining::producer::mine_block(std::move(block));
  auto mined = co_await std::move(mining);
  if (!mined) co_return std::unexpected(relay_lib::mining::producer::to_string(mined.error()));
  engine.circuit_manager()->record_mining_sample(difficulty, rt::now() - started);
  co_return MinedManagedBlock(std::move(*mined), std::move(*permit));
}

// Takes the block and permit that mine_managed_block returned, for the same circuit and identity.
// The circuit is looked up again, as it may have been removed during mining. Each failure ends in
// false, and the block and permit are used up either way.
platform::runtime::Task<bool> send_block_via_specific_circuit(peer_sessions::PeerSessionHost& engine,
                                                              std::function<void()> circuits_pruned,
                                                              relay_lib::circuit::CircuitId circuit_id,
                                                              relay_lib::block::Block block,
                                                              relay_lib::crypto::SigningKey identity, std::string target,
                                                              client::pacing::ManagedPayloadPermit permit) {
  using namespace routing_detail;
  auto& circuits = *engine.circuit_manager();
  const auto path = circuits.get_circuit(circuit_id);
  if (!path) {
    engine.notify_log("SEND FAIL: circuit no longer exists");
    co_return false;
  }
  // Element 1 of the path is the first relay, read just below, so a path needs at least two
  // entries.
  if (path->size() < 2) {
    engine.notify_log("SEND FAIL: circuit path too short (" + std::to_string(path->size()) + ")");
    co_return false;
  }
  if (block.route.empty()) {
    engine.notify_log("SEND FAIL: circuit block has no route");
    co_return false;
  }
  const std::string relay = (*path)[1].id;
  const std::string identity_text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(identity.verifying_key());
  auto first_hop = peer_sessions::session_first_hop_client(engine, circuit_id, identity_text);
  if (!first_hop) {
    const std::size_t removed = prune_first_hop(engine, circuits_pruned, relay);
    if (removed > 0) {
      engine.notify_log("SEND blocked: relay " + std::string(identity_preview(relay)) + " unavailable; removed " +
                        std::to_string(removed) + " dependent circuit(s)");
    }
    co_return false;
  }
  // Timestamp, nonce and hash are read before the block is moved into the mined form; afterwards
  // the block must not be used.
  const auto timestamp = static_cast<std::uint64_t>(block.timestamp);
  if (!block.nonce) {
    engine.notify_log("SEND FAIL: pack error: block is not mined");
    co_return false;
  }
  const std::uint64_t nonce = *block.nonce;
  const relay_lib::block::Blake3Hash hash = block.compute_hash();
  const relay_lib::block::MinedBlock mined{std::move(block), nonce, hash, std::nullopt};
  auto envelope = relay_lib::api::Packager::pack_with_ttl(identity, mined, target, std::nullopt, false,
                                                          MANAGED_ENVELOPE_TTL_SECONDS);
  if (!envelope) {
    engine.notify_log("SEND FAIL: pack error: " + relay_lib::api::to_string(envelope.error()));
    co_return false;
  }
  auto emitting = emit(*first_hop, std::move(permit), *envelope, timestamp);
  auto emitted = co_await std::move(emitting);
  if (!emitted) {
    // Circuits are pruned only if the transport is really down. An expired deadline, an oversized
    // envelope or a refused permit on a live connection says nothing against the relay, so its
    // circuits stay.
    if (!first_hop->transport()->is_connected()) prune_first_hop(engine, circuits_pruned, relay);
    engine.notify_log("SEND FAIL: " + emitted.error().text());
    co_return false;
  }
  // Recorded after the write succeeded, so failed attempts do not count as emissions of the
  // circuit.
  circuits.record_emission(circuit_id);
  co_return true;
}

}  // namespace korvane_client_lib::network::routing
