#pragma once
// The TLS 1.3 cipher suites QUIC packet protection supports and their key material
// derivation (RFC 9001 §5.1): "quic key", "quic iv", "quic hp" and, for key updates, "quic ku".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/secret.hpp"
#include "veltra_proto/crypto/keys.hpp"

namespace veltra_proto::crypto {

enum class CipherSuite : std::uint8_t { Aes128GcmSha256, Aes256GcmSha384, ChaCha20Poly1305Sha256 };
enum class HashAlgorithm : std::uint8_t { Sha256, Sha384 };

HashAlgorithm hash_of(CipherSuite suite);
std::size_t hash_len(HashAlgorithm hash);
// AEAD key length; the header protection key has the same length.
std::size_t key_len(CipherSuite suite);
inline constexpr std::size_t IV_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
// "TLS_AES_128_GCM_SHA256" and so on.
std::string_view to_string(CipherSuite suite);

// HMAC (RFC 2104); out holds exactly hash_len(hash) bytes.
void hmac(HashAlgorithm hash, ByteView key, ByteView data, MutableByteView out);

// HKDF (RFC 5869; an empty salt stands for the hash length of zeros) and TLS 1.3's
// HKDF-Expand-Label (RFC 8446 §7.1) with an empty context unless one is given.
platform::SecretBytes hkdf_extract(HashAlgorithm hash, ByteView salt, ByteView ikm);
platform::SecretBytes hkdf_expand(HashAlgorithm hash, ByteView prk, ByteView info, std::size_t len);
platform::SecretBytes hkdf_expand_label(HashAlgorithm hash, ByteView secret, std::string_view label,
                                        ByteView context, std::size_t len);

std::unique_ptr<PacketKey> packet_key_from_secret(CipherSuite suite, ByteView secret);
std::unique_ptr<HeaderKey> header_key_from_secret(CipherSuite suite, ByteView secret);
// The secret of the next key phase: HKDF-Expand-Label(secret, "quic ku", "", Hash.length).
platform::SecretBytes next_secret(CipherSuite suite, ByteView secret);

// Keys from the two traffic secrets of one level.
Keys keys_from_secrets(CipherSuite suite, ByteView local_secret, ByteView remote_secret);

}  // namespace veltra_proto::crypto
