#include "wire.hpp"

#include "relay_lib/block/block.hpp"

namespace relay_lib::block::wire {
namespace {

constexpr unsigned MAX_DEPTH = 64;
constexpr unsigned MAX_TABLES = 1'000'000;

std::unexpected<BlockError> block_error(std::string_view description) {
  return std::unexpected(BlockError(BlockError::Kind::Wire, std::string(description)));
}

}  // namespace

std::expected<VerifiedBlock, BlockError> verify(platform::ByteView bytes) {
  auto verified = platform::verify_buffer<korvanemesh::block::BlockWire>(
      bytes, {.max_bytes = MAX_BLOCK_BUFFER, .max_depth = MAX_DEPTH, .max_tables = MAX_TABLES});
  if (!verified) return block_error(platform::to_string(verified.error()));
  return std::move(*verified);
}

std::expected<pow::Difficulty, BlockError> difficulty(const korvanemesh::block::BlockWire& root) {
  if (root.diff() == nullptr) return std::unexpected(BlockError::Kind::MissingDifficulty);
  auto parsed = pow::Difficulty::from_wire(view(root.diff()), express_byte(root));
  if (!parsed)
    return std::unexpected(BlockError(BlockError::Kind::Difficulty, pow::to_string(parsed.error())));
  return *parsed;
}

}  // namespace relay_lib::block::wire
