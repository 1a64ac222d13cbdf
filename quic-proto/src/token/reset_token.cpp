#include "veltra_proto/token/reset_token.hpp"

#include <cassert>
#include <vector>

#include "platform/constant_time.hpp"

namespace veltra_proto {

std::uint8_t constant_time_ne(platform::ByteView a, platform::ByteView b) {
  assert(a.size() == b.size());
  return platform::constant_time_equal(a, b) ? 0 : 1;
}

ResetToken::ResetToken(const crypto::HmacKey& key, const ConnectionId& id) {
  // HMAC-SHA256 signs 32 bytes; a wider signature goes through the heap.
  std::array<std::uint8_t, 64> inline_signature{};
  std::vector<std::uint8_t> wide;
  platform::MutableByteView signature(inline_signature.data(), key.signature_len());
  if (key.signature_len() > inline_signature.size()) {
    wide.resize(key.signature_len());
    signature = wide;
  }
  key.sign(id.view(), signature);
  std::copy_n(signature.begin(), std::min(SIZE, signature.size()), bytes_.begin());
  platform::secure_wipe(signature.data(), signature.size());
}

}  // namespace veltra_proto

std::size_t std::hash<veltra_proto::ResetToken>::operator()(const veltra_proto::ResetToken& token) const noexcept {
  std::size_t h = 0;
  for (const std::uint8_t b : token.bytes()) h = h * 131 + b;
  return h;
}
