// Received encrypted payloads: one-shot end-to-end payloads, prepared-cipher payloads and
// the chunked messages of the symmetric cipher.

#include <cstddef>
#include <cstdint>

#include "relay_lib/crypto/aes_cipher.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/prepared_cipher.hpp"

using namespace relay_lib::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SigningKey own = SigningKey::from_bytes(std::array<std::uint8_t, 32>{7});
  static const AesKey key{};
  static const AESCipher cipher(key);
  static const PreparedDecryption prepared = PreparedDecryption::from_key(X25519PublicKey{}, key);
  const platform::ByteView input(data, size);
  (void)AsymCrypt::decrypt_e2e(own, input);
  (void)prepared.decrypt(input);
  (void)cipher.decrypt(input);
  return 0;
}
