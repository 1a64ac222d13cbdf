// Mining blocks and re-checking a mined block's serialization before it is signed.
#include <algorithm>

#include "pow/express.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/pow/argon2.hpp"
#include "wire.hpp"

namespace relay_lib::block {
namespace {

std::expected<std::uint64_t, pow::MiningFailure> search(const Blake3Hash& hash,
                                                        const pow::AbandonFlag& abandon,
                                                        const pow::SearchDeadline* deadline = nullptr) {
  if (hash.diff().is_express())
    return pow::express::mine(hash.diff().n_bits, hash.value(), 0, abandon, deadline);
  std::uint64_t counter = 0;
  return pow::try_compute_argon2_pow(hash, abandon, counter, deadline);
}

std::expected<MinedBlock, BlockError> mine(Block block, const pow::AbandonFlag& abandon,
                                           const platform::Clock* clock,
                                           const pow::SearchDeadline* deadline = nullptr) {
  if (auto valid = block.difficulty.validate_runtime(); !valid)
    return std::unexpected(BlockError(BlockError::Kind::Difficulty, pow::to_string(valid.error())));
  const auto started = clock ? clock->now() : platform::Instant{};
  const Blake3Hash hash = block.compute_hash();
  auto found = search(hash, abandon, deadline);
  if (!found) return std::unexpected(BlockError(BlockError::Kind::Mining, std::move(found.error().text)));
  block.nonce = *found;
  MinedBlock mined{std::move(block), *found, hash, std::nullopt};
  if (clock) mined.mining_time = clock->now() - started;
  return mined;
}

template <class WireBytes>
bool same_bytes(const WireBytes* field, platform::ByteView expected) {
  return field != nullptr && std::ranges::equal(wire::view(field), expected);
}

}  // namespace

void Block::mine_until_abandoned(const pow::AbandonFlag& abandon) {
  if (!difficulty.validate_runtime()) {
    hash.reset();
    nonce.reset();
    return;
  }
  auto found = search(compute_hash(), abandon);
  // The caller knows a failure by the flag it raised or by checking the proof.
  nonce = found ? *found : found.error().nonce;
}

std::expected<MinedBlock, BlockError> MinedBlock::mine_until_abandoned(Block block,
                                                                       const pow::AbandonFlag& abandon) {
  return mine(std::move(block), abandon, nullptr);
}

std::expected<MinedBlock, BlockError> MinedBlock::mine_before(Block block, const pow::AbandonFlag& abandon,
                                                              const pow::SearchDeadline& deadline) {
  return mine(std::move(block), abandon, nullptr, &deadline);
}

std::expected<MinedBlock, BlockError> MinedBlock::mine_until_abandoned_timed(Block block,
                                                                             const pow::AbandonFlag& abandon,
                                                                             const platform::Clock& clock) {
  return mine(std::move(block), abandon, &clock);
}

std::expected<void, BlockError> MinedBlock::validate_serialization(platform::ByteView bytes) const {
  auto verified = wire::verify(bytes);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const auto& w = **verified;
  const auto wire_form = block.difficulty.to_wire();
  auto route_matches = [&] {
    const auto* entries = w.route();
    if (entries == nullptr || entries->size() != block.route.size()) return false;
    for (std::size_t i = 0; i < block.route.size(); ++i)
      if (!same_bytes(entries->Get(static_cast<flatbuffers::uoffset_t>(i))->data(), block.route[i])) return false;
    return true;
  };
  const bool fields_match =
      w.index() == block.index && w.timestamp() == block.timestamp && w.pub_key() != nullptr &&
      w.pub_key()->string_view() == block.pub_key && same_bytes(w.prev_hash(), block.prev_hash) &&
      same_bytes(w.data(), block.data) && same_bytes(w.diff(), wire_form) &&
      (w.signature() != nullptr) == block.signature.has_value() &&
      (!block.signature || same_bytes(w.signature(), *block.signature)) && route_matches();
  if (!fields_match) return std::unexpected(BlockError::Kind::FieldsMismatch);
  auto difficulty = wire::difficulty(w);
  if (!difficulty) return std::unexpected(std::move(difficulty.error()));
  if (*difficulty != hash.diff() || w.nonce() != nonce)
    return std::unexpected(BlockError::Kind::ProofMismatch);
  return {};
}

std::expected<std::pair<std::size_t, std::size_t>, BlockError> routed_block_size_bounds(const Block& block) {
  constexpr std::string_view OVERFLOW_TEXT = "routed block size bound overflow";
  constexpr std::size_t BASE = 112, SIGNATURE_EXTRA = 8, EXPRESS_EXTRA = 16, ROUTE_ENTRY_EXTRA = 16;
  const std::size_t fields[] = {pow::DIFFICULTY_WIRE_LEN, block.prev_hash.size(), block.data.size(),
                                block.signature ? block.signature->size() : 0};
  auto raw = checked_builder_capacity(block.pub_key.size(), fields, OVERFLOW_TEXT);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const std::size_t extras[] = {BASE, block.signature ? SIGNATURE_EXTRA : 0,
                                block.difficulty.is_express() ? EXPRESS_EXTRA : 0};
  auto bound = checked_builder_capacity(*raw, extras, OVERFLOW_TEXT);
  std::size_t raw_total = *raw;
  for (const auto& entry : block.route) {
    if (!bound) break;
    const std::size_t entry_parts[] = {ROUTE_ENTRY_EXTRA, entry.size()};
    bound = checked_builder_capacity(*bound, entry_parts, OVERFLOW_TEXT);
    raw_total += entry.size();  // never above the bound, which is capped at 2^31
  }
  if (!bound) return std::unexpected(std::move(bound.error()));
  return std::pair{*bound, raw_total};
}

}  // namespace relay_lib::block
