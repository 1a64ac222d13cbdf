#pragma once
// Keyed hashing for tables whose keys come from peers (identities, targets, relay names):
// SipHash with a secret random key, so that nobody outside the process can choose keys
// that pile up in one bucket.
//
// SeededHash is a transparent hash functor for std::unordered_map, ConcurrentMap and the
// like: every instance gets a key of its own (a process-wide random key with a per-instance
// counter folded in), so two tables never share a bucket layout. Use it together with
// std::equal_to<> to look up std::string keys with a std::string_view.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/bytes.hpp"

namespace platform {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash-c-d of the bytes under the key (Aumasson and Bernstein, 2012). The tables use
// SipHash-1-3; SipHash-2-4 is the reference form.
std::uint64_t siphash_1_3(const SipKey& key, ByteView bytes) noexcept;
std::uint64_t siphash_2_4(const SipKey& key, ByteView bytes) noexcept;

class SeededHash {
 public:
  using is_transparent = void;

  SeededHash() noexcept;

  std::size_t operator()(std::string_view text) const noexcept { return hash_bytes(as_bytes(text)); }
  std::size_t operator()(ByteView bytes) const noexcept { return hash_bytes(bytes); }
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
    return hash_bytes(ByteView(bytes.data(), N));
  }
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& pair) const noexcept {
    // Each part is keyed on its own; the unkeyed mix cannot be aimed without knowing them.
    const std::size_t first = (*this)(pair.first);
    const std::size_t second = (*this)(pair.second);
    return first ^ (second * 0x9e3779b97f4a7c15ull + 0x7f4a7c15ull + (first << 6) + (first >> 2));
  }

 private:
  std::size_t hash_bytes(ByteView bytes) const noexcept { return static_cast<std::size_t>(siphash_1_3(key_, bytes)); }

  SipKey key_;
};

}  // namespace platform
