#include "hashing.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/pow/verify.hpp"
#include "wire.hpp"

namespace relay_lib::block {

std::expected<BlockRef, BlockError> BlockRef::from_bytes(platform::ByteView bytes) {
  auto verified = wire::verify(bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const korvanemesh::block::BlockWire* root = verified->get();
  // Read in place when the input is aligned for its scalars; otherwise keep the verifier's
  // aligned copy alive with the reader.
  const platform::ByteView verified_bytes = verified->bytes();
  std::shared_ptr<const void> copy;
  if (verified_bytes.data() != bytes.data()) copy = std::make_shared<wire::VerifiedBlock>(std::move(*verified));
  return BlockRef(root, verified_bytes, std::move(copy));
}

std::expected<Difficulty, BlockError> BlockRef::difficulty() const {
  return wire::difficulty(*root_);
}

std::expected<std::pair<Blake3Hash, std::uint64_t>, BlockError> BlockRef::pow_hash_and_nonce() const {
  auto decoded = difficulty();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto hasher = hashing::hash_before_route(*decoded, root_->index(), wire::view(root_->prev_hash()),
                                           root_->timestamp(), wire::view(root_->data()),
                                           pub_key().value_or(std::string_view()));
  const auto* entries = root_->route();
  hashing::feed_le<8>(hasher, entries ? entries->size() : 0);
  if (entries)
    for (const auto* entry : *entries) hasher.update(wire::view(entry->data()));
  return std::pair{Blake3Hash(hasher.finalize(), *decoded), root_->nonce()};
}

bool BlockRef::verify_pow() const {
  auto proof = pow_hash_and_nonce();
  return proof && pow::verify_pow(proof->first, proof->second);
}

bool BlockRef::verify_pow_within(const pow::CheckCeiling& ceiling, const pow::CheckedProof* earlier) const {
  auto proof = pow_hash_and_nonce();
  return proof && pow::verify_pow_within(proof->first, proof->second, ceiling, earlier);
}

std::expected<HashBytes, BlockError> BlockRef::circuit_commitment() const {
  auto decoded = difficulty();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return Block::circuit_commitment_fields(root_->index(), *decoded, wire::view(root_->prev_hash()),
                                          root_->timestamp(), wire::view(root_->data()),
                                          pub_key().value_or(std::string_view()));
}

std::optional<platform::ByteView> BlockRef::outer_route() const {
  const auto* entries = root_->route();
  if (entries == nullptr || entries->size() == 0 || entries->Get(0)->data() == nullptr) return std::nullopt;
  return wire::view(entries->Get(0)->data());
}

std::optional<platform::ByteView> BlockRef::payload() const {
  if (root_->data() == nullptr) return std::nullopt;
  return wire::view(root_->data());
}

std::optional<std::string_view> BlockRef::pub_key() const {
  if (root_->pub_key() == nullptr) return std::nullopt;
  return root_->pub_key()->string_view();
}

std::size_t BlockRef::route_len() const { return root_->route() ? root_->route()->size() : 0; }

std::int64_t BlockRef::timestamp() const { return root_->timestamp(); }

std::uint64_t BlockRef::nonce() const { return root_->nonce(); }

}  // namespace relay_lib::block
