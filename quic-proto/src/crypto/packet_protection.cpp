#include "veltra_proto/crypto/packet_protection.hpp"

#include <gnutls/crypto.h>
#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "evp_check.hpp"
#include "platform/constant_time.hpp"

namespace veltra_proto::crypto {
namespace {

// Ciphers fetched once: a built-in cipher object passed to an init makes the library look
// its implementation up again on every key, which each handshake does a dozen times.
const EVP_CIPHER* fetched(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) std::abort();
  return cipher;  // kept for the process's life
}

const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* const cipher = fetched("ChaCha20-Poly1305");
  return cipher;
}

CipherContext new_context(const EVP_CIPHER* cipher, ByteView key, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  assert(key.size() == static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)));
  evp_check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0));
  return ctx;
}

// A context in the same state as ctx (keyed, nothing in progress), or none for none.
CipherContext copy_context(const CipherContext& ctx) {
  if (!ctx) return nullptr;
  CipherContext copy(EVP_CIPHER_CTX_new());
  if (!copy) std::abort();
  evp_check(EVP_CIPHER_CTX_copy(copy.get(), ctx.get()));
  return copy;
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The first 5 bytes of the ChaCha20 block (RFC 8439 §2.3) for a 4-byte little-endian
// counter and a 12-byte nonce taken from the sample (RFC 9001 §5.4.4). One block is all
// header protection needs, and computing it here avoids re-keying a cipher context for
// every packet, which costs more than the block itself.
std::array<std::uint8_t, 5> chacha20_mask(std::span<const std::uint8_t, 32> key, ByteView sample) {
  assert(sample.size() >= 16);
  constexpr std::uint32_t C0 = 0x61707865, C1 = 0x3320646e, C2 = 0x79622d32, C3 = 0x6b206574;
  const std::uint8_t* k = key.data();
  const std::uint8_t* s = sample.data();
  // Sixteen locals rather than an array keep the whole state in registers.
  std::uint32_t x0 = C0, x1 = C1, x2 = C2, x3 = C3;
  std::uint32_t x4 = load_le32(k), x5 = load_le32(k + 4), x6 = load_le32(k + 8), x7 = load_le32(k + 12);
  std::uint32_t x8 = load_le32(k + 16), x9 = load_le32(k + 20), x10 = load_le32(k + 24), x11 = load_le32(k + 28);
  std::uint32_t x12 = load_le32(s), x13 = load_le32(s + 4), x14 = load_le32(s + 8), x15 = load_le32(s + 12);
#define VELTRA_QUARTER_ROUND(a, b, c, d) \
  a += b;                                \
  d = rotl(d ^ a, 16);                   \
  c += d;                                \
  b = rotl(b ^ c, 12);                   \
  a += b;                                \
  d = rotl(d ^ a, 8);                    \
  c += d;                                \
  b = rotl(b ^ c, 7);
  for (int round = 0; round < 10; ++round) {
    VELTRA_QUARTER_ROUND(x0, x4, x8, x12)
    VELTRA_QUARTER_ROUND(x1, x5, x9, x13)
    VELTRA_QUARTER_ROUND(x2, x6, x10, x14)
    VELTRA_QUARTER_ROUND(x3, x7, x11, x15)
    VELTRA_QUARTER_ROUND(x0, x5, x10, x15)
    VELTRA_QUARTER_ROUND(x1, x6, x11, x12)
    VELTRA_QUARTER_ROUND(x2, x7, x8, x13)
    VELTRA_QUARTER_ROUND(x3, x4, x9, x14)
  }
#undef VELTRA_QUARTER_ROUND
  // Only output words 0 and 1 are needed: the constants plus the rounds' result.
  std::uint32_t w0 = x0 + C0;
  std::uint32_t w1 = x1 + C1;
  (void)x2, (void)x3, (void)x4, (void)x5, (void)x6, (void)x7, (void)x8, (void)x9, (void)x10, (void)x11;
  return {static_cast<std::uint8_t>(w0), static_cast<std::uint8_t>(w0 >> 8), static_cast<std::uint8_t>(w0 >> 16),
          static_cast<std::uint8_t>(w0 >> 24), static_cast<std::uint8_t>(w1)};
}

void CipherContextDeleter::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

namespace {

template <class Context>
void wipe_and_delete(Context* ctx) {
  platform::secure_wipe(ctx, sizeof(Context));
  delete ctx;
}

// Nettle's contexts are plain values (key schedules and tables, no pointers).
template <class Context>
NettleContext<Context> copy_nettle(const NettleContext<Context>& other) {
  return other ? NettleContext<Context>(new Context(*other)) : NettleContext<Context>();
}

// GCM over a Nettle AES context: the AAD, then the payload in place, then the tag.
template <class Context, class SetIv, class Update, class Crypt, class Digest>
void gcm_seal(Context* ctx, SetIv set_iv, Update update, Crypt encrypt, Digest digest, const std::uint8_t* nonce,
              ByteView header, std::uint8_t* payload, std::size_t payload_len) {
  set_iv(ctx, IV_LEN, nonce);
  update(ctx, header.size(), header.data());
  encrypt(ctx, payload_len, payload, payload);
  digest(ctx, TAG_LEN, payload + payload_len);
}

template <class Context, class SetIv, class Update, class Crypt, class Digest>
bool gcm_open(Context* ctx, SetIv set_iv, Update update, Crypt decrypt, Digest digest, const std::uint8_t* nonce,
              ByteView header, std::uint8_t* payload, std::size_t cipher_len) {
  std::array<std::uint8_t, TAG_LEN> tag;
  set_iv(ctx, IV_LEN, nonce);
  update(ctx, header.size(), header.data());
  decrypt(ctx, cipher_len, payload, payload);
  digest(ctx, TAG_LEN, tag.data());
  return memeql_sec(tag.data(), payload + cipher_len, TAG_LEN) != 0;
}

}  // namespace

// Payloads from this length on are protected by the bulk context: below it Nettle's lower
// per-call cost wins, above it GnuTLS's faster GHASH.
constexpr std::size_t BULK_PAYLOAD = 256;

// The library wipes the key schedule when it frees the handle.
void BulkAeadDeleter::operator()(api_aead_cipher_hd_st* handle) const { gnutls_aead_cipher_deinit(handle); }

void NettleContextDeleter::operator()(gcm_aes128_ctx* ctx) const { wipe_and_delete(ctx); }
void NettleContextDeleter::operator()(gcm_aes256_ctx* ctx) const { wipe_and_delete(ctx); }
void NettleContextDeleter::operator()(aes128_ctx* ctx) const { wipe_and_delete(ctx); }
void NettleContextDeleter::operator()(aes256_ctx* ctx) const { wipe_and_delete(ctx); }

AeadPacketKey::AeadPacketKey(CipherSuite suite, ByteView key, ByteView iv) : suite_(suite) {
  assert(iv.size() == IV_LEN && key.size() == key_len(suite));
  std::copy(key.begin(), key.end(), key_.expose_mut().begin());
  std::copy(iv.begin(), iv.end(), iv_.expose_mut().begin());
}

EVP_CIPHER_CTX* AeadPacketKey::sealing() const {
  if (!seal_) seal_ = new_context(chacha20_poly1305(), ByteView(key_.expose()).first(key_len(suite_)), true);
  return seal_.get();
}

EVP_CIPHER_CTX* AeadPacketKey::opening() const {
  if (!open_) open_ = new_context(chacha20_poly1305(), ByteView(key_.expose()).first(key_len(suite_)), false);
  return open_.get();
}

gcm_aes128_ctx* AeadPacketKey::gcm128() const {
  if (!gcm128_) {
    gcm128_.reset(new gcm_aes128_ctx);
    gcm_aes128_set_key(gcm128_.get(), key_.expose().data());
  }
  return gcm128_.get();
}

gcm_aes256_ctx* AeadPacketKey::gcm256() const {
  if (!gcm256_) {
    gcm256_.reset(new gcm_aes256_ctx);
    gcm_aes256_set_key(gcm256_.get(), key_.expose().data());
  }
  return gcm256_.get();
}

api_aead_cipher_hd_st* AeadPacketKey::bulk() const {
  if (!bulk_ && !bulk_refused_) {
    const std::size_t length = key_len(suite_);
    gnutls_datum_t key{const_cast<unsigned char*>(key_.expose().data()), static_cast<unsigned>(length)};
    gnutls_aead_cipher_hd_t handle = nullptr;
    const auto algorithm = suite_ == CipherSuite::Aes128GcmSha256 ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_AES_256_GCM;
    if (gnutls_aead_cipher_init(&handle, algorithm, &key) == 0) {
      bulk_.reset(handle);
    } else {
      bulk_refused_ = true;
    }
  }
  return bulk_.get();
}

AeadPacketKey::AeadPacketKey(const AeadPacketKey& other)
    : suite_(other.suite_),
      key_(other.key_),
      iv_(other.iv_),
      seal_(copy_context(other.seal_)),
      open_(copy_context(other.open_)),
      gcm128_(copy_nettle(other.gcm128_)),
      gcm256_(copy_nettle(other.gcm256_)) {}  // the bulk context is keyed again on first use

std::unique_ptr<PacketKey> AeadPacketKey::clone() const { return std::unique_ptr<PacketKey>(new AeadPacketKey(*this)); }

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
  std::uint8_t* payload = buf.data() + header_len;
  const ByteView header = ByteView(buf).first(header_len);
  const std::size_t plain_len = buf.size() - header_len - TAG_LEN;
  if (suite_ != CipherSuite::ChaCha20Poly1305Sha256 && plain_len >= BULK_PAYLOAD) {
    if (auto* handle = bulk()) {
      const giovec_t aad{const_cast<std::uint8_t*>(header.data()), header.size()};
      const giovec_t data{payload, plain_len};
      std::size_t tag_size = TAG_LEN;
      // Fails only for arguments that cannot occur here (lengths, tag size).
      if (gnutls_aead_cipher_encryptv2(handle, nonce.data(), nonce.size(), &aad, 1, &data, 1, payload + plain_len,
                                       &tag_size) != 0) {
        std::abort();
      }
      return;
    }
  }
  switch (suite_) {
    case CipherSuite::Aes128GcmSha256:
      gcm_seal(gcm128(), gcm_aes128_set_iv, gcm_aes128_update, gcm_aes128_encrypt, gcm_aes128_digest, nonce.data(),
               header, payload, buf.size() - header_len - TAG_LEN);
      return;
    case CipherSuite::Aes256GcmSha384:
      gcm_seal(gcm256(), gcm_aes256_set_iv, gcm_aes256_update, gcm_aes256_encrypt, gcm_aes256_digest, nonce.data(),
               header, payload, buf.size() - header_len - TAG_LEN);
      return;
    case CipherSuite::ChaCha20Poly1305Sha256: break;
  }
  EVP_CIPHER_CTX* ctx = sealing();
  int payload_len = static_cast<int>(buf.size() - header_len - TAG_LEN);
  int out_len = 0;
  evp_check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
  evp_check(EVP_EncryptUpdate(ctx, nullptr, &out_len, buf.data(), static_cast<int>(header_len)));
  evp_check(EVP_EncryptUpdate(ctx, payload, &out_len, payload, payload_len));
  evp_check(EVP_EncryptFinal_ex(ctx, payload + out_len, &out_len));
  evp_check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, payload + payload_len));
}

std::expected<void, CryptoError> AeadPacketKey::decrypt(std::uint64_t packet_number, ByteView header,
                                                        BytesMut& payload) const {
  if (payload.size() < TAG_LEN) return std::unexpected(CryptoError{});
  auto nonce = nonce_for(packet_number);
  switch (suite_) {
    case CipherSuite::Aes128GcmSha256:
    case CipherSuite::Aes256GcmSha384: {
      const std::size_t length = payload.size() - TAG_LEN;
      if (length >= BULK_PAYLOAD) {
        if (auto* handle = bulk()) {
          const giovec_t aad{const_cast<std::uint8_t*>(header.data()), header.size()};
          const giovec_t data{payload.data(), length};
          if (gnutls_aead_cipher_decryptv2(handle, nonce.data(), nonce.size(), &aad, 1, &data, 1,
                                           payload.data() + length, TAG_LEN) != 0) {
            return std::unexpected(CryptoError{});
          }
          payload.truncate(length);
          return {};
        }
      }
      const bool authentic =
          suite_ == CipherSuite::Aes128GcmSha256
              ? gcm_open(gcm128(), gcm_aes128_set_iv, gcm_aes128_update, gcm_aes128_decrypt, gcm_aes128_digest,
                         nonce.data(), header, payload.data(), length)
              : gcm_open(gcm256(), gcm_aes256_set_iv, gcm_aes256_update, gcm_aes256_decrypt, gcm_aes256_digest,
                         nonce.data(), header, payload.data(), length);
      if (!authentic) return std::unexpected(CryptoError{});
      payload.truncate(length);
      return {};
    }
    case CipherSuite::ChaCha20Poly1305Sha256: break;
  }
  EVP_CIPHER_CTX* ctx = opening();
  int cipher_len = static_cast<int>(payload.size() - TAG_LEN);
  int out_len = 0;
  evp_check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()));
  evp_check(EVP_DecryptUpdate(ctx, nullptr, &out_len, header.data(), static_cast<int>(header.size())));
  evp_check(EVP_DecryptUpdate(ctx, payload.data(), &out_len, payload.data(), cipher_len));
  evp_check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, payload.data() + cipher_len));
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
    case CipherSuite::Aes128GcmSha256:
      assert(key.size() == AES128_KEY_SIZE);
      aes128_.reset(new aes128_ctx);
      aes128_set_encrypt_key(aes128_.get(), key.data());
      return;
    case CipherSuite::Aes256GcmSha384:
      assert(key.size() == AES256_KEY_SIZE);
      aes256_.reset(new aes256_ctx);
      aes256_set_encrypt_key(aes256_.get(), key.data());
      return;
    case CipherSuite::ChaCha20Poly1305Sha256:
      assert(key.size() == 32);
      std::copy_n(key.begin(), 32, chacha_key_.expose_mut().begin());
      return;
  }
}

HeaderProtectionKey::HeaderProtectionKey(const HeaderProtectionKey& other)
    : suite_(other.suite_),
      aes128_(copy_nettle(other.aes128_)),
      aes256_(copy_nettle(other.aes256_)),
      chacha_key_(other.chacha_key_) {}

std::unique_ptr<HeaderKey> HeaderProtectionKey::clone() const {
  return std::unique_ptr<HeaderKey>(new HeaderProtectionKey(*this));
}

std::array<std::uint8_t, 5> HeaderProtectionKey::mask(ByteView sample) const {
  assert(sample.size() >= SAMPLE_LEN);
  if (suite_ == CipherSuite::ChaCha20Poly1305Sha256) return chacha20_mask(chacha_key_.expose(), sample);
  std::array<std::uint8_t, 5> out{};
  std::array<std::uint8_t, SAMPLE_LEN> block;
  if (aes128_) {
    aes128_encrypt(aes128_.get(), SAMPLE_LEN, block.data(), sample.data());
  } else {
    aes256_encrypt(aes256_.get(), SAMPLE_LEN, block.data(), sample.data());
  }
  std::copy_n(block.begin(), out.size(), out.begin());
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
