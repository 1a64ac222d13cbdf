// Identity texts and key bytes come from peers, configuration files and JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay_lib/crypto/asym_crypt.hpp"

using relay_lib::crypto::AsymCrypt;
using relay_lib::crypto::VerifyingKey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = AsymCrypt::verifying_key_from_string(text)) {
    // A parsed key prints as 43 characters that parse to the same key.
    const std::string printed = AsymCrypt::verifying_key_to_string(*key);
    if (printed.size() != 43 || !(*AsymCrypt::verifying_key_from_string(printed) == *key)) __builtin_trap();
    (void)AsymCrypt::ed_pub_to_x25519(*key);
  }
  (void)AsymCrypt::public_key_from_base64(text, size % 2 == 0);
  if (size >= 32) {
    if (auto key = VerifyingKey::from_slice(platform::ByteView(data, 32))) {
      (void)key->verify(platform::ByteView(data + 32, size - 32), platform::ByteView(data, std::min<std::size_t>(size, 64)));
    }
  }
  return 0;
}
