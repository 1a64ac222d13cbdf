#include "veltra_proto/crypto/cipher_suite.hpp"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <vector>

#include "veltra_proto/crypto/packet_protection.hpp"

namespace veltra_proto::crypto {
namespace {

// An HMAC context with its digest chosen, made once per hash and copied for each MAC: the
// one-shot HMAC() looks the MAC and the digest up again on every call, which made the key
// schedule of each handshake a visible share of its CPU.
class HmacTemplate {
 public:
  explicit HmacTemplate(const char* digest) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) std::abort();
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_, params) != 1) std::abort();
  }
  HmacTemplate(const HmacTemplate&) = delete;
  HmacTemplate& operator=(const HmacTemplate&) = delete;
  ~HmacTemplate() { EVP_MAC_CTX_free(ctx_); }

  // A fresh context for one MAC; the caller frees it (which wipes the key state).
  EVP_MAC_CTX* copy() const {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(ctx_);
    if (ctx == nullptr) std::abort();
    return ctx;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

const HmacTemplate& hmac_template(HashAlgorithm hash) {
  static const HmacTemplate sha256("SHA256");
  static const HmacTemplate sha384("SHA384");
  return hash == HashAlgorithm::Sha256 ? sha256 : sha384;
}

}  // namespace

HashAlgorithm hash_of(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? HashAlgorithm::Sha384 : HashAlgorithm::Sha256;
}

std::size_t hash_len(HashAlgorithm hash) { return hash == HashAlgorithm::Sha256 ? 32 : 48; }

std::size_t key_len(CipherSuite suite) { return suite == CipherSuite::Aes128GcmSha256 ? 16 : 32; }

std::string_view to_string(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case CipherSuite::Aes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case CipherSuite::ChaCha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "";
}

void hmac(HashAlgorithm hash, ByteView key, ByteView data, MutableByteView out) {
  assert(out.size() == hash_len(hash));
  // HMAC needs non-null pointers even for empty input.
  static const std::uint8_t EMPTY = 0;
  EVP_MAC_CTX* ctx = hmac_template(hash).copy();
  std::size_t len = 0;
  const bool done = EVP_MAC_init(ctx, key.empty() ? &EMPTY : key.data(), key.size(), nullptr) == 1 &&
                    EVP_MAC_update(ctx, data.empty() ? &EMPTY : data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!done || len != out.size()) std::abort();  // OpenSSL failing on SHA-2 is not recoverable
}

platform::SecretBytes hkdf_extract(HashAlgorithm hash, ByteView salt, ByteView ikm) {
  platform::SecretBytes prk(hash_len(hash));
  hmac(hash, salt, ikm, prk.expose_mut());
  return prk;
}

platform::SecretBytes hkdf_expand(HashAlgorithm hash, ByteView prk, ByteView info, std::size_t len) {
  assert(len <= 255 * hash_len(hash));
  // T(i) = HMAC(prk, T(i-1) | info | i).
  const std::size_t block = hash_len(hash);
  platform::SecretBytes out(len);
  platform::SecretBytes input(block + info.size() + 1);
  std::uint8_t t[EVP_MAX_MD_SIZE];
  std::size_t t_len = 0;
  for (std::size_t done = 0, counter = 1; done < len; ++counter) {
    auto in = input.expose_mut();
    std::copy(t, t + t_len, in.begin());
    std::copy(info.begin(), info.end(), in.begin() + t_len);
    in[t_len + info.size()] = static_cast<std::uint8_t>(counter);
    hmac(hash, prk, in.first(t_len + info.size() + 1), MutableByteView(t, block));
    t_len = block;
    std::size_t n = std::min(block, len - done);
    std::copy(t, t + n, out.expose_mut().begin() + done);
    done += n;
  }
  platform::secure_wipe(t, sizeof t);
  return out;
}

platform::SecretBytes hkdf_expand_label(HashAlgorithm hash, ByteView secret, std::string_view label,
                                        ByteView context, std::size_t len) {
  constexpr std::string_view PREFIX = "tls13 ";
  assert(len <= 0xffff && PREFIX.size() + label.size() <= 255 && context.size() <= 255);
  // HkdfLabel: length (2 bytes), "tls13 " + label (1-byte length), context (1-byte length).
  std::vector<std::uint8_t> info;
  info.reserve(4 + PREFIX.size() + label.size() + context.size() + 1);
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(PREFIX.size() + label.size()));
  info.insert(info.end(), PREFIX.begin(), PREFIX.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdf_expand(hash, secret, info, len);
}

std::unique_ptr<PacketKey> packet_key_from_secret(CipherSuite suite, ByteView secret) {
  HashAlgorithm hash = hash_of(suite);
  auto key = hkdf_expand_label(hash, secret, "quic key", {}, key_len(suite));
  auto iv = hkdf_expand_label(hash, secret, "quic iv", {}, IV_LEN);
  return std::make_unique<AeadPacketKey>(suite, key.expose(), iv.expose());
}

std::unique_ptr<HeaderKey> header_key_from_secret(CipherSuite suite, ByteView secret) {
  auto hp = hkdf_expand_label(hash_of(suite), secret, "quic hp", {}, key_len(suite));
  return std::make_unique<HeaderProtectionKey>(suite, hp.expose());
}

platform::SecretBytes next_secret(CipherSuite suite, ByteView secret) {
  HashAlgorithm hash = hash_of(suite);
  return hkdf_expand_label(hash, secret, "quic ku", {}, hash_len(hash));
}

Keys keys_from_secrets(CipherSuite suite, ByteView local_secret, ByteView remote_secret) {
  Keys keys;
  keys.header.local = header_key_from_secret(suite, local_secret);
  keys.header.remote = header_key_from_secret(suite, remote_secret);
  keys.packet.local = packet_key_from_secret(suite, local_secret);
  keys.packet.remote = packet_key_from_secret(suite, remote_secret);
  return keys;
}

}  // namespace veltra_proto::crypto
