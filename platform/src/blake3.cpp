#include "platform/blake3.hpp"

#include "platform/constant_time.hpp"

namespace platform::blake3 {

namespace blake3_dispatch_warmup {

// The C library detects the processor's SIMD support on its first hash and caches the
// answer in a plain global, so two threads hashing first would race on it. Hashing once
// while the program loads, before any thread exists, leaves only reads for later.
[[maybe_unused]] const bool READY = [] {
  Hash out;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return true;
}();

}  // namespace blake3_dispatch_warmup

Hasher::Hasher(Tag) {}

Hasher::Hasher() { blake3_hasher_init(&state_); }

Hasher Hasher::keyed(std::span<const std::uint8_t, KEY_LEN> key) {
  Hasher hasher{Tag{}};
  blake3_hasher_init_keyed(&hasher.state_, key.data());
  return hasher;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher hasher{Tag{}};
  blake3_hasher_init_derive_key_raw(&hasher.state_, context.data(), context.size());
  return hasher;
}

void Hasher::wipe() { secure_wipe(&state_, sizeof state_); }

Hasher& Hasher::update(ByteView bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
  return *this;
}

Hash Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void Hasher::finalize_xof(MutableByteView out, std::uint64_t seek) const {
  blake3_hasher_finalize_seek(&state_, seek, out.data(), out.size());
}

void Hasher::reset() { blake3_hasher_reset(&state_); }

Hash hash(ByteView bytes) { return Hasher().update(bytes).finalize(); }

Hash keyed_hash(std::span<const std::uint8_t, KEY_LEN> key, ByteView bytes) {
  Hasher hasher = Hasher::keyed(key);
  Hash out = hasher.update(bytes).finalize();
  hasher.wipe();
  return out;
}

Hash derive_key(std::string_view context, ByteView material) {
  Hasher hasher = Hasher::derive_key(context);
  Hash out = hasher.update(material).finalize();
  hasher.wipe();
  return out;
}

}  // namespace platform::blake3
