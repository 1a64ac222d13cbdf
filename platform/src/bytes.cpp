#include "platform/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace platform {

Bytes Bytes::copy_from(ByteView bytes) {
  if (bytes.empty()) return {};
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(storage.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = storage.get();
  return Bytes(std::move(storage), data, bytes.size());
}

Bytes Bytes::from_vector(std::vector<std::uint8_t>&& bytes) {
  if (bytes.empty()) return {};
  auto storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const std::uint8_t* data = storage->data();
  std::size_t size = storage->size();
  return Bytes(std::move(storage), data, size);
}

std::optional<Bytes> Bytes::slice(std::size_t offset, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  if (length == 0) return Bytes{};
  return Bytes(owner_, data_ + offset, length);
}

std::optional<Bytes> Bytes::slice_from(std::size_t offset) const {
  if (offset > size_) return std::nullopt;
  return slice(offset, size_ - offset);
}

bool operator==(const Bytes& a, const Bytes& b) {
  return std::ranges::equal(a.view(), b.view());
}

}  // namespace platform
