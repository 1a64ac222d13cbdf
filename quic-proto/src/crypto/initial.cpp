#include "veltra_proto/crypto/initial.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "platform/constant_time.hpp"
#include "veltra_proto/crypto/cipher_suite.hpp"
#include "veltra_proto/crypto/packet_protection.hpp"

#include "evp_check.hpp"

namespace veltra_proto::crypto {
namespace {

// RFC 9001 §5.2.
constexpr std::array<std::uint8_t, 20> SALT_V1{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// draft-ietf-quic-tls-29 §5.2.
constexpr std::array<std::uint8_t, 20> SALT_DRAFT29{0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// RFC 9001 §5.8.
constexpr std::array<std::uint8_t, 16> RETRY_KEY_V1{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                    0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> RETRY_NONCE_V1{0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                      0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
// draft-ietf-quic-tls-29 §5.8.
constexpr std::array<std::uint8_t, 16> RETRY_KEY_DRAFT29{0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                                         0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr std::array<std::uint8_t, 12> RETRY_NONCE_DRAFT29{0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                                           0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

}  // namespace

std::optional<TlsVersion> tls_version_for(std::uint32_t quic_version) {
  if (quic_version == QUIC_VERSION_1 || quic_version == 0xff000021 || quic_version == 0xff000022) {
    return TlsVersion::V1;
  }
  if (quic_version >= 0xff00001d && quic_version <= 0xff000020) return TlsVersion::Draft29;
  return std::nullopt;
}

Keys initial_keys(TlsVersion version, const ConnectionId& dst_cid, Side side) {
  const auto& salt = version == TlsVersion::V1 ? SALT_V1 : SALT_DRAFT29;
  constexpr HashAlgorithm HASH = HashAlgorithm::Sha256;
  auto initial_secret = hkdf_extract(HASH, salt, dst_cid.view());
  auto client = hkdf_expand_label(HASH, initial_secret.expose(), "client in", {}, 32);
  auto server = hkdf_expand_label(HASH, initial_secret.expose(), "server in", {}, 32);
  const auto& local = side == Side::Client ? client : server;
  const auto& remote = side == Side::Client ? server : client;
  return keys_from_secrets(CipherSuite::Aes128GcmSha256, local.expose(), remote.expose());
}

std::array<std::uint8_t, RETRY_TAG_LEN> retry_integrity_tag(TlsVersion version, const ConnectionId& orig_dst_cid,
                                                             ByteView retry_without_tag) {
  const auto& key = version == TlsVersion::V1 ? RETRY_KEY_V1 : RETRY_KEY_DRAFT29;
  const auto& nonce = version == TlsVersion::V1 ? RETRY_NONCE_V1 : RETRY_NONCE_DRAFT29;
  // The Retry pseudo-packet: the original destination id with its length, then the Retry.
  std::vector<std::uint8_t> pseudo;
  pseudo.reserve(1 + orig_dst_cid.size() + retry_without_tag.size());
  pseudo.push_back(static_cast<std::uint8_t>(orig_dst_cid.size()));
  pseudo.insert(pseudo.end(), orig_dst_cid.view().begin(), orig_dst_cid.view().end());
  pseudo.insert(pseudo.end(), retry_without_tag.begin(), retry_without_tag.end());

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  std::array<std::uint8_t, RETRY_TAG_LEN> tag;
  int len = 0;
  evp_check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()));
  evp_check(EVP_EncryptUpdate(ctx.get(), nullptr, &len, pseudo.data(), static_cast<int>(pseudo.size())));
  evp_check(EVP_EncryptFinal_ex(ctx.get(), tag.data(), &len));
  evp_check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, RETRY_TAG_LEN, tag.data()));
  return tag;
}

bool is_valid_retry(TlsVersion version, const ConnectionId& orig_dst_cid, ByteView header, ByteView payload) {
  if (payload.size() < RETRY_TAG_LEN) return false;
  std::vector<std::uint8_t> packet(header.begin(), header.end());
  packet.insert(packet.end(), payload.begin(), payload.end() - RETRY_TAG_LEN);
  auto expected = retry_integrity_tag(version, orig_dst_cid, packet);
  return platform::constant_time_equal(expected, payload.last(RETRY_TAG_LEN));
}

}  // namespace veltra_proto::crypto
