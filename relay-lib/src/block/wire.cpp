#include "wire.hpp"

#include "relay_lib/block/block.hpp"

namespace relay_lib::block::wire {
namespace {

constexpr unsigned MAX_DEPTH = 64;
constexpr unsigned MAX_TABLES = 1'000'000;

std::unexpected<std::string> block_error(std::string_view description) {
  return std::unexpected("FlatBuffer block error: " + std::string(description));
}

}  // namespace

std::expected<const korvanemesh::block::BlockWire*, std::string> verify(platform::ByteView bytes) {
  if (bytes.size() < sizeof(flatbuffers::uoffset_t)) return block_error("buffer is shorter than its root offset");
  // The library's verifier asserts on buffers of 2^31 - 1 bytes or more; refuse them first.
  if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return block_error("buffer exceeds the size limit");
  static_assert(FLATBUFFERS_MAX_BUFFER_SIZE <= MAX_BLOCK_BUFFER);
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), MAX_DEPTH, MAX_TABLES);
  if (!verifier.VerifyBuffer<korvanemesh::block::BlockWire>(nullptr))
    return block_error("buffer is not a well-formed block table");
  return flatbuffers::GetRoot<korvanemesh::block::BlockWire>(bytes.data());
}

std::expected<pow::Difficulty, std::string> difficulty(const korvanemesh::block::BlockWire& root) {
  if (root.diff() == nullptr) return std::unexpected(std::string("Missing difficulty"));
  return pow::Difficulty::from_wire(view(root.diff()), express_byte(root));
}

}  // namespace relay_lib::block::wire
