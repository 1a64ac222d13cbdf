#pragma once
// Byte views and a ref-counted byte slice for zero-copy parsing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An immutable run of bytes whose storage is shared: copies and slices only bump a
// reference count, so a received buffer can be split into records without copying.
class Bytes {
 public:
  Bytes() = default;

  static Bytes copy_from(ByteView bytes);
  static Bytes from_vector(std::vector<std::uint8_t>&& bytes);
  // A view of bytes that owner keeps alive. Lets a mutable buffer that was split in place
  // hand out read-only shares of a part nobody writes any more, without copying.
  static Bytes share(std::shared_ptr<const void> owner, ByteView bytes) {
    if (bytes.empty()) return {};
    return Bytes(std::move(owner), bytes.data(), bytes.size());
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }
  operator ByteView() const { return view(); }
  std::uint8_t operator[](std::size_t index) const { return data_[index]; }

  // The bytes [offset, offset + length) sharing this storage, or nothing when the range
  // does not lie inside this slice.
  std::optional<Bytes> slice(std::size_t offset, std::size_t length) const;
  // The bytes from offset to the end, or nothing when offset is past the end.
  std::optional<Bytes> slice_from(std::size_t offset) const;

  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
