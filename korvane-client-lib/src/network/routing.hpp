#pragma once
// Managed blocks (stored-message retries and acknowledgements): a routed block prepared for
// one circuit of a local identity is paid for from the identity's upload budget and mined,
// then packed into a signed envelope and written on a unidirectional stream of its own to
// the circuit's first relay, all before the block's signed deadline. A first relay that has
// gone away costs every pooled circuit through it. Neither operation retries.
//
//   auto mined = co_await mine_managed_block(engine, circuit, key, std::move(block), target);
//   auto sent = co_await send_block_via_specific_circuit(engine, pruned, circuit, mined->first, key, target,
//                                                        std::move(mined->second));

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "korvane_client_lib/client/pacing.hpp"
#include "korvane_client_lib/network/peer_sessions/host.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace korvane_client_lib::network::routing {

inline constexpr std::uint64_t MAX_MANAGED_PAYLOAD_BYTES = 1'049'088;
inline constexpr std::uint32_t MANAGED_ENVELOPE_TTL_SECONDS = 172'800;

using MinedManagedBlock = std::pair<relay_lib::block::Block, client::pacing::ManagedPayloadPermit>;

// Upload credit for the block's signed size bound, then the proof of work under the
// process-wide mining budget. The first error's text; nothing is logged.
platform::runtime::Task<std::expected<MinedManagedBlock, std::string>> mine_managed_block(
    peer_sessions::PeerSessionHost& engine, relay_lib::circuit::CircuitId circuit_id,
    relay_lib::crypto::SigningKey identity, relay_lib::block::Block block, std::string target);

// True once the envelope was written and its stream finished; otherwise false, with the
// reason in the owner's log. `circuits_pruned` runs when a vanished first relay cost at
// least one circuit (the engine settles the acknowledgements that can no longer come and
// wakes its maintenance).
platform::runtime::Task<bool> send_block_via_specific_circuit(peer_sessions::PeerSessionHost& engine,
                                                              std::function<void()> circuits_pruned,
                                                              relay_lib::circuit::CircuitId circuit_id,
                                                              relay_lib::block::Block block,
                                                              relay_lib::crypto::SigningKey identity, std::string target,
                                                              client::pacing::ManagedPayloadPermit permit);

}  // namespace korvane_client_lib::network::routing
