#include "veltra_proto/crypto/packet_protection.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace veltra_proto::crypto {
namespace {

// A failing EVP call on a context set up with a valid key and cipher is a broken
// library, not an input problem.
void check(int ok) {
  if (ok != 1) std::abort();
}

const EVP_CIPHER* aead_of(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return EVP_aes_128_gcm();
    case CipherSuite::Aes256GcmSha384: return EVP_aes_256_gcm();
    case CipherSuite::ChaCha20Poly1305Sha256: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

CipherContext new_context(const EVP_CIPHER* cipher, ByteView key, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  assert(key.size() == static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)));
  check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0));
  return ctx;
}

}  // namespace

void CipherContextDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

AeadPacketKey::AeadPacketKey(CipherSuite suite, ByteView key, ByteView iv)
    : suite_(suite), seal_(new_context(aead_of(suite), key, true)), open_(new_context(aead_of(suite), key, false)) {
  assert(iv.size() == IV_LEN);
  std::copy(iv.begin(), iv.end(), iv_.expose_mut().begin());
}

std::array<std::uint8_t, IV_LEN> AeadPacketKey::nonce_for(std::uint64_t packet_number) const {
  // RFC 9001 §5.3: the packet number, left-padded to the IV length, XORed into the IV.
  std::array<std::uint8_t, IV_LEN> nonce;
  auto iv = iv_.expose();
  std::copy(iv.begin(), iv.end(), nonce.begin());
  for (std::size_t i = 0; i < 8; ++i) nonce[IV_LEN - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  return nonce;
}

void AeadPacketKey::encrypt(std::uint64_t packet_number, MutableByteView buf, std::size_t header_len) const {
  assert(buf.size() >= header_len + TAG_LEN);
  auto nonce = nonce_for(packet_number);
  EVP_CIPHER_CTX* ctx = seal_.get();
  std::uint8_t* payload = buf.data() + header_len;
  int payload_len = static_cast<int>(buf.size() - header_len - TAG_LEN);
  int out_len = 0;
  check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
  check(EVP_EncryptUpdate(ctx, nullptr, &out_len, buf.data(), static_cast<int>(header_len)));
  check(EVP_EncryptUpdate(ctx, payload, &out_len, payload, payload_len));
  check(EVP_EncryptFinal_ex(ctx, payload + out_len, &out_len));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, payload + payload_len));
}

std::expected<void, CryptoError> AeadPacketKey::decrypt(std::uint64_t packet_number, ByteView header,
                                                        BytesMut& payload) const {
  if (payload.size() < TAG_LEN) return std::unexpected(CryptoError{});
  auto nonce = nonce_for(packet_number);
  EVP_CIPHER_CTX* ctx = open_.get();
  int cipher_len = static_cast<int>(payload.size() - TAG_LEN);
  int out_len = 0;
  check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
  check(EVP_DecryptUpdate(ctx, nullptr, &out_len, header.data(), static_cast<int>(header.size())));
  check(EVP_DecryptUpdate(ctx, payload.data(), &out_len, payload.data(), cipher_len));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, payload.data() + cipher_len));
  if (EVP_DecryptFinal_ex(ctx, payload.data() + out_len, &out_len) != 1) return std::unexpected(CryptoError{});
  payload.truncate(static_cast<std::size_t>(cipher_len));
  return {};
}

std::uint64_t AeadPacketKey::confidentiality_limit() const {
  // RFC 9001 §6.6; ChaCha20-Poly1305's limit exceeds the packet-number space.
  return suite_ == CipherSuite::ChaCha20Poly1305Sha256 ? (std::uint64_t{1} << 62) : (std::uint64_t{1} << 23);
}

std::uint64_t AeadPacketKey::integrity_limit() const {
  return suite_ == CipherSuite::ChaCha20Poly1305Sha256 ? (std::uint64_t{1} << 36) : (std::uint64_t{1} << 52);
}

HeaderProtectionKey::HeaderProtectionKey(CipherSuite suite, ByteView key) : suite_(suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: ctx_ = new_context(EVP_aes_128_ecb(), key, true); break;
    case CipherSuite::Aes256GcmSha384: ctx_ = new_context(EVP_aes_256_ecb(), key, true); break;
    case CipherSuite::ChaCha20Poly1305Sha256: ctx_ = new_context(EVP_chacha20(), key, true); break;
  }
  if (suite != CipherSuite::ChaCha20Poly1305Sha256) check(EVP_CIPHER_CTX_set_padding(ctx_.get(), 0));
}

std::array<std::uint8_t, 5> HeaderProtectionKey::mask(ByteView sample) const {
  assert(sample.size() >= SAMPLE_LEN);
  std::array<std::uint8_t, 5> out{};
  int len = 0;
  if (suite_ == CipherSuite::ChaCha20Poly1305Sha256) {
    // RFC 9001 §5.4.4: the sample is the 4-byte little-endian counter and the 12-byte
    // nonce, which is exactly OpenSSL's 16-byte ChaCha20 IV; the mask encrypts zeros.
    check(EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, sample.data()));
    check(EVP_EncryptUpdate(ctx_.get(), out.data(), &len, out.data(), static_cast<int>(out.size())));
  } else {
    std::array<std::uint8_t, SAMPLE_LEN> block;
    check(EVP_EncryptUpdate(ctx_.get(), block.data(), &len, sample.data(), SAMPLE_LEN));
    std::copy_n(block.begin(), out.size(), out.begin());
  }
  return out;
}

void HeaderProtectionKey::apply(std::size_t pn_offset, MutableByteView packet, bool unmasking) const {
  assert(packet.size() >= pn_offset + 4 + SAMPLE_LEN);
  auto m = mask(ByteView(packet).subspan(pn_offset + 4, SAMPLE_LEN));
  std::uint8_t& first = packet[0];
  std::uint8_t bits = (first & 0x80) != 0 ? 0x0f : 0x1f;
  // The packet-number length sits under the mask: read it from the unprotected byte.
  if (unmasking) first ^= m[0] & bits;
  std::size_t pn_len = (first & 0x03) + 1;
  if (!unmasking) first ^= m[0] & bits;
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= m[1 + i];
}

void HeaderProtectionKey::decrypt(std::size_t pn_offset, MutableByteView packet) const {
  apply(pn_offset, packet, true);
}

void HeaderProtectionKey::encrypt(std::size_t pn_offset, MutableByteView packet) const {
  apply(pn_offset, packet, false);
}

}  // namespace veltra_proto::crypto
