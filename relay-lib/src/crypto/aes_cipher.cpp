#include "relay_lib/crypto/aes_cipher.hpp"

#include <algorithm>
#include <new>

namespace relay_lib::crypto {

namespace {

std::uint32_t read_u32_be(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

AESCipher::AESCipher(const AesKey& key) : key_(std::make_shared<const primitives::AesGcmKey>(key)) {}

std::expected<std::vector<std::uint8_t>, CryptoError> AESCipher::decrypt_chunk(
    platform::ByteView chunk) const {
  if (chunk.size() <= AES_CHUNK_HEADER_LEN) return std::unexpected(CryptoError::Kind::CiphertextTooShort);
  const std::uint32_t length = read_u32_be(chunk.data());
  if (length == 0 || chunk.size() - AES_CHUNK_HEADER_LEN != length) {
    return std::unexpected(CryptoError::Kind::FramedChunkLengthMismatch);
  }
  const platform::ByteView body = chunk.subspan(AES_CHUNK_HEADER_LEN);
  if (body.size() < GCM_TAG_LEN)
    return std::unexpected(
        CryptoError(CryptoError::Kind::DecryptionFailed, "ciphertext shorter than its tag"));
  GcmNonce nonce;
  GcmTag tag;
  std::copy_n(chunk.begin() + 4, GCM_NONCE_LEN, nonce.begin());
  std::copy_n(body.end() - GCM_TAG_LEN, GCM_TAG_LEN, tag.begin());
  std::vector<std::uint8_t> plaintext;
  try {
    plaintext.resize(body.size() - GCM_TAG_LEN);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CryptoError(CryptoError::Kind::DecryptionFailed, "plaintext allocation failed"));
  }
  if (auto opened = key_->open(nonce, body.first(plaintext.size()), tag, plaintext); !opened) {
    return std::unexpected(
        CryptoError(CryptoError::Kind::DecryptionFailed, std::string(primitives::to_string(opened.error()))));
  }
  return plaintext;
}

std::expected<std::vector<std::uint8_t>, CryptoError> AESCipher::decrypt(platform::ByteView input) const {
  if (input.size() < AES_CIPHER_HEADER_LEN) return std::unexpected(CryptoError::Kind::CiphertextTooShort);
  const platform::ByteView rest = input.subspan(AES_CIPHER_HEADER_LEN);
  if (input.size() <= AES_SINGLE_CHUNK_INPUT_MAX) return decrypt_chunk(rest);

  std::vector<std::uint8_t> plaintext;
  std::size_t offset = 0;
  while (offset < rest.size()) {
    if (rest.size() - offset < AES_CHUNK_HEADER_LEN)
      return std::unexpected(CryptoError::Kind::TruncatedChunkHeader);
    const std::uint32_t length = read_u32_be(rest.data() + offset);
    if (length == 0) return std::unexpected(CryptoError::Kind::InvalidCiphertextLength);
    if (rest.size() - offset - AES_CHUNK_HEADER_LEN < length)
      return std::unexpected(CryptoError::Kind::TruncatedChunkData);
    auto part = decrypt_chunk(rest.subspan(offset, AES_CHUNK_HEADER_LEN + length));
    if (!part) return std::unexpected(std::move(part.error()));
    try {
      plaintext.insert(plaintext.end(), part->begin(), part->end());
    } catch (const std::bad_alloc&) {
      return std::unexpected(CryptoError(CryptoError::Kind::DecryptionFailed, "plaintext allocation failed"));
    }
    offset += AES_CHUNK_HEADER_LEN + length;
  }
  return plaintext;
}

}  // namespace relay_lib::crypto
