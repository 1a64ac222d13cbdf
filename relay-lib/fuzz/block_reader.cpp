// Received block bytes: the owned reader, the zero-copy reader and everything they compute.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/block/block.hpp"

using relay_lib::block::Block;
using relay_lib::block::BlockRef;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  auto ref = BlockRef::from_bytes(bytes);
  auto owned = Block::from_bytes(bytes);
  (void)Block::circuit_commitment_zero_copy(bytes);
  if (ref) {
    (void)ref->outer_route();
    (void)ref->payload();
    (void)ref->pub_key();
    (void)ref->route_len();
    (void)ref->timestamp();
    // Only checks a receiver would make: at most the work of the largest handshake claim.
    relay_lib::pow::Difficulty ceiling = relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY;
    ceiling.n_bits = 16;
    (void)ref->verify_pow_within(relay_lib::pow::CheckCeiling{ceiling.integer_work(), ceiling.hash_cost()});
  }
  if (!owned) return 0;
  // Both readers agree on the hash and the commitment, and the block writes back to
  // bytes that read as the same block.
  auto proof = ref->pow_hash_and_nonce();
  if (!proof || proof->first != owned->compute_hash() || proof->second != owned->nonce) std::abort();
  auto commitment = ref->circuit_commitment();
  if (!commitment || *commitment != owned->circuit_commitment()) std::abort();
  auto builder = owned->serialized_buffer();
  if (!builder) std::abort();
  auto again = Block::from_bytes({builder->GetBufferPointer(), builder->GetSize()});
  owned->hash.reset();
  if (!again || *again != *owned) std::abort();
  return 0;
}
