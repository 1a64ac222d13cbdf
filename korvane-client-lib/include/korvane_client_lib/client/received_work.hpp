#pragma once
// The most proof of work the client checks on a block it received, as one identity's relay
// client sees it: in total, the largest express difficulty or the largest a relay may
// assign in normal mode, whichever is more; for the one hash a check computes (passes x
// memory), the most that the local command policy names or that the relay's assignment to
// this identity gives any message the receive path reads. A claim above either is refused
// unhashed, so a sender cannot make the client spend minutes of Argon2 on one block.
//
// Checking an express proof costs one BLAKE3 hash and happens where the block is read. An
// Argon2 proof is checked off the runtime's worker threads: the receive path picks it out
// (costly_proof), has it checked on the connection's proof-check lane (proof_checks.hpp)
// once the ceiling and every other check let it through, and hands each answer to the
// verification that needs it.

#include <optional>

#include "relay_lib/block/block.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/pow/verify.hpp"

namespace korvane_client_lib::client {

class RelayClient;

relay_lib::pow::CheckCeiling received_pow_ceiling(const RelayClient& client);

// The block's proof when checking it is costly: an Argon2 claim with a valid difficulty.
// Its answer is still unset (false). None for an express proof or a block whose difficulty
// does not read.
std::optional<relay_lib::pow::CheckedProof> costly_proof(const relay_lib::block::BlockRef& block);

}  // namespace korvane_client_lib::client
