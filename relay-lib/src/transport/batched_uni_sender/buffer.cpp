#include "relay_lib/transport/batched_uni_sender/buffer.hpp"

namespace relay_lib::transport::batched_uni_sender {

std::optional<OwnedWireBuffer> OwnedWireBuffer::shared(std::shared_ptr<const flatbuffers::DetachedBuffer> builder,
                                                       std::size_t start) {
  if (builder == nullptr || start > builder->size()) return std::nullopt;
  return OwnedWireBuffer(Shared{std::move(builder), start});
}

platform::ByteView OwnedWireBuffer::as_bytes() const {
  if (const auto* own = std::get_if<std::vector<std::uint8_t>>(&storage_)) return {own->data(), own->size()};
  const auto& shared = std::get<Shared>(storage_);
  return platform::ByteView(shared.builder->data(), shared.builder->size()).subspan(shared.start);
}

}  // namespace relay_lib::transport::batched_uni_sender
