#include "veltra_proto/crypto/cipher_suite.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <vector>

#include "veltra_proto/crypto/packet_protection.hpp"

namespace veltra_proto::crypto {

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
  // The TLS library's own HMAC: a handshake derives some thirty keys, and the generic MAC
  // interface of the packet-protection library spent several times the hashing itself on
  // looking up and copying its context for each of them.
  static const std::uint8_t EMPTY = 0;
  const gnutls_mac_algorithm_t algorithm = hash == HashAlgorithm::Sha256 ? GNUTLS_MAC_SHA256 : GNUTLS_MAC_SHA384;
  if (gnutls_hmac_fast(algorithm, key.empty() ? &EMPTY : key.data(), key.size(), data.empty() ? &EMPTY : data.data(),
                       data.size(), out.data()) != 0) {
    std::abort();  // SHA-2 failing is not recoverable
  }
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
  std::uint8_t t[48];  // the longest hash, SHA-384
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
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255> info;
  std::size_t at = 0;
  info[at++] = static_cast<std::uint8_t>(len >> 8);
  info[at++] = static_cast<std::uint8_t>(len);
  info[at++] = static_cast<std::uint8_t>(PREFIX.size() + label.size());
  at = std::copy(PREFIX.begin(), PREFIX.end(), info.begin() + at) - info.begin();
  at = std::copy(label.begin(), label.end(), info.begin() + at) - info.begin();
  info[at++] = static_cast<std::uint8_t>(context.size());
  at = std::copy(context.begin(), context.end(), info.begin() + at) - info.begin();
  return hkdf_expand(hash, secret, ByteView(info).first(at), len);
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
