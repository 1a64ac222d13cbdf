#pragma once
// Packet and header protection: AES-128-GCM and AES-256-GCM over Nettle for short payloads
// and GnuTLS's AEAD for long ones, ChaCha20-Poly1305 over OpenSSL's EVP ciphers (RFC 9001
// §5.3); AES and ChaCha20 masks (RFC 9001 §5.4). A short packet costs a handful of Nettle
// calls, against an EVP call chain with parameter lookups per step; a handshake protects a
// few dozen small packets and headers, where that chain cost more than the ciphers. Over a
// full-size packet GnuTLS's GCM is about a third cheaper than Nettle's, whose GHASH
// dominates there. Cipher contexts are set up once per key, on first use; each packet only
// changes the nonce. The ChaCha20 mask is one block computed here.

#include <array>
#include <memory>
#include <span>

#include "veltra_proto/crypto/cipher_suite.hpp"

struct evp_cipher_ctx_st;
struct gcm_aes128_ctx;
struct gcm_aes256_ctx;
struct aes128_ctx;
struct aes256_ctx;
struct api_aead_cipher_hd_st;

namespace veltra_proto::crypto {

struct CipherContextDeleter {
  void operator()(evp_cipher_ctx_st* ctx) const;
};
using CipherContext = std::unique_ptr<evp_cipher_ctx_st, CipherContextDeleter>;

// Nettle contexts hold key schedules: they are wiped before their memory is freed.
struct NettleContextDeleter {
  void operator()(gcm_aes128_ctx* ctx) const;
  void operator()(gcm_aes256_ctx* ctx) const;
  void operator()(aes128_ctx* ctx) const;
  void operator()(aes256_ctx* ctx) const;
};
template <class Context>
using NettleContext = std::unique_ptr<Context, NettleContextDeleter>;

struct BulkAeadDeleter {
  void operator()(api_aead_cipher_hd_st* handle) const;
};
using BulkAead = std::unique_ptr<api_aead_cipher_hd_st, BulkAeadDeleter>;

class AeadPacketKey final : public PacketKey {
 public:
  AeadPacketKey(CipherSuite suite, ByteView key, ByteView iv);

  void encrypt(std::uint64_t packet_number, MutableByteView buf, std::size_t header_len) const override;
  std::expected<void, CryptoError> decrypt(std::uint64_t packet_number, ByteView header,
                                           BytesMut& payload) const override;
  std::size_t tag_len() const override { return TAG_LEN; }
  std::uint64_t confidentiality_limit() const override;
  std::uint64_t integrity_limit() const override;
  std::unique_ptr<PacketKey> clone() const override;

  CipherSuite suite() const { return suite_; }

 private:
  AeadPacketKey(const AeadPacketKey& other);

  std::array<std::uint8_t, IV_LEN> nonce_for(std::uint64_t packet_number) const;
  // The context of one direction, keyed on first use: a connection seals only with its
  // own keys and opens only with its peer's, so keying both would cost a second key
  // schedule per key for nothing. (GCM seals and opens with one context.)
  evp_cipher_ctx_st* sealing() const;
  evp_cipher_ctx_st* opening() const;
  gcm_aes128_ctx* gcm128() const;
  gcm_aes256_ctx* gcm256() const;
  // The AES-GCM context for payloads of BULK_PAYLOAD bytes or more, keyed on first use;
  // null when the library refused the key (Nettle then takes every packet).
  api_aead_cipher_hd_st* bulk() const;

  CipherSuite suite_;
  platform::SecretArray<32> key_;  // the first key_len(suite_) bytes
  platform::SecretArray<IV_LEN> iv_;
  mutable CipherContext seal_;  // ChaCha20-Poly1305
  mutable CipherContext open_;
  mutable NettleContext<gcm_aes128_ctx> gcm128_;
  mutable NettleContext<gcm_aes256_ctx> gcm256_;
  mutable BulkAead bulk_;
  mutable bool bulk_refused_ = false;
};

class HeaderProtectionKey final : public HeaderKey {
 public:
  static constexpr std::size_t SAMPLE_LEN = 16;

  HeaderProtectionKey(CipherSuite suite, ByteView key);

  void decrypt(std::size_t pn_offset, MutableByteView packet) const override;
  void encrypt(std::size_t pn_offset, MutableByteView packet) const override;
  std::size_t sample_size() const override { return SAMPLE_LEN; }
  std::unique_ptr<HeaderKey> clone() const override;

  // The five mask bytes for a sample.
  std::array<std::uint8_t, 5> mask(ByteView sample) const;

 private:
  HeaderProtectionKey(const HeaderProtectionKey& other);
  void apply(std::size_t pn_offset, MutableByteView packet, bool unmasking) const;

  CipherSuite suite_;
  NettleContext<aes128_ctx> aes128_;
  NettleContext<aes256_ctx> aes256_;
  platform::SecretArray<32> chacha_key_;
};

// The ChaCha20 header-protection mask of a sample (RFC 9001 §5.4.4).
std::array<std::uint8_t, 5> chacha20_mask(std::span<const std::uint8_t, 32> key, ByteView sample);

}  // namespace veltra_proto::crypto
