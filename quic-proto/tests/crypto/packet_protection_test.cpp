// Packet protection against vectors from independent code (tools/golden/quic_crypto.py):
// the draft-29 Initial keys and Retry, AES-128-GCM and AES-256-GCM short-header packets
// and "quic ku" key updates; AES-GCM payloads short and long against OpenSSL.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/hex.hpp"
#include "vectors.hpp"
#include "veltra_proto/crypto/cipher_suite.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/packet_protection.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

namespace veltra_proto::crypto {
namespace {

using platform::hex_encode;

const test::Vectors& golden() {
  static const test::Vectors vectors("golden.txt");
  return vectors;
}

// A short-header packet with an 8-byte destination id, decoded and opened in place.
std::expected<std::vector<std::uint8_t>, std::string> open_short(std::vector<std::uint8_t> datagram,
                                                                 const HeaderKey& header_key,
                                                                 const PacketKey& packet_key,
                                                                 std::uint64_t expected) {
  const std::uint32_t versions[] = {QUIC_VERSION_1};
  auto decoded =
      PartialDecode::decode(BytesMut::from_vector(std::move(datagram)), packet::FixedLengthConnectionIdParser{8},
                            versions, false);
  if (!decoded) return std::unexpected(to_string(decoded.error()));
  auto packet = std::move(decoded->packet).finish(&header_key);
  if (!packet) return std::unexpected(to_string(packet.error()));
  std::uint64_t number = packet->header.number()->expand(expected);
  if (!packet_key.decrypt(number, packet->header_data, packet->payload)) return std::unexpected("CryptoError");
  return std::vector<std::uint8_t>(packet->payload.view().begin(), packet->payload.view().end());
}

TEST(PacketProtection, ShortPacketsOfEveryAesSuiteMatchIndependentCode) {
  struct Case {
    std::string name;
    CipherSuite suite;
  };
  for (const Case& c : {Case{"aes128", CipherSuite::Aes128GcmSha256}, Case{"aes256", CipherSuite::Aes256GcmSha384}}) {
    auto secret = golden().bytes(c.name + "_secret");
    auto header_key = header_key_from_secret(c.suite, secret);
    auto packet_key = packet_key_from_secret(c.suite, secret);
    auto payload = open_short(golden().bytes(c.name + "_short_packet"), *header_key, *packet_key, 0x12300);
    ASSERT_TRUE(payload) << c.name << ": " << payload.error();
    EXPECT_EQ(*payload, golden().bytes("short_packet_payload")) << c.name;
    EXPECT_EQ(hex_encode(next_secret(c.suite, secret).expose()), golden().text(c.name + "_ku")) << c.name;

    // Sealing the same packet gives the same bytes.
    std::vector<std::uint8_t> out;
    packet::Header header = packet::ShortHeader{false, true, ConnectionId(platform::hex_decode("0102030405060708").value()),
                                                packet::PacketNumber(packet::PacketNumber::Width::U16, 0x2345)};
    auto encoding = header.encode(out);
    auto plain = golden().bytes("short_packet_payload");
    out.insert(out.end(), plain.begin(), plain.end());
    out.resize(out.size() + TAG_LEN);
    packet_key->encrypt(0x12345, out, encoding.header_len);
    header_key->encrypt(encoding.header_len - 2, out);
    EXPECT_EQ(hex_encode(out), golden().text(c.name + "_short_packet")) << c.name;

    // Any changed byte fails to open; so does a wrong packet number.
    auto tampered = golden().bytes(c.name + "_short_packet");
    tampered.back() ^= 0x80;
    EXPECT_FALSE(open_short(tampered, *header_key, *packet_key, 0x12300)) << c.name;
    EXPECT_FALSE(open_short(golden().bytes(c.name + "_short_packet"), *header_key, *packet_key, 0x32300)) << c.name;
  }
}

TEST(PacketProtection, KeyUpdatesFollowTheQuicKuChain) {
  auto secret = platform::hex_decode("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b").value();
  platform::SecretBytes current(secret);
  for (std::string step : {"1", "2"}) {
    current = next_secret(CipherSuite::ChaCha20Poly1305Sha256, current.expose());
    EXPECT_EQ(hex_encode(current.expose()), golden().text("chacha_ku" + step));
    auto key = packet_key_from_secret(CipherSuite::ChaCha20Poly1305Sha256, current.expose());
    BytesMut sealed = BytesMut::from_vector(golden().bytes("chacha_ku" + step + "_sealed_pn7"));
    ASSERT_TRUE(key->decrypt(7, platform::as_bytes("aad"), sealed)) << step;
    EXPECT_EQ(platform::as_text(sealed.view()), "update");
  }
}

TEST(PacketProtection, Draft29InitialKeysAndRetry) {
  ConnectionId dcid(platform::hex_decode("8394c8f03e515708").value());
  Keys client = initial_keys(TlsVersion::Draft29, dcid, Side::Client);
  Keys server = initial_keys(TlsVersion::Draft29, dcid, Side::Server);
  // Keys built directly from the independently derived values open what ours seal.
  for (std::string side : {"client", "server"}) {
    const Keys& keys = side == "client" ? client : server;
    AeadPacketKey reference(CipherSuite::Aes128GcmSha256, golden().bytes("draft29_" + side + "_key"),
                            golden().bytes("draft29_" + side + "_iv"));
    std::vector<std::uint8_t> buf = {0xc0, 0x01, 0x02, 'h', 'i'};
    buf.resize(buf.size() + TAG_LEN);
    keys.packet.local->encrypt(9, buf, 3);
    BytesMut payload = BytesMut::copy_from(ByteView(buf).subspan(3));
    ASSERT_TRUE(reference.decrypt(9, ByteView(buf).first(3), payload)) << side;
    EXPECT_EQ(platform::as_text(payload.view()), "hi");

    HeaderProtectionKey reference_hp(CipherSuite::Aes128GcmSha256, golden().bytes("draft29_" + side + "_hp"));
    std::vector<std::uint8_t> a(40, 0x5a), b(40, 0x5a);
    a[0] = b[0] = 0xc3;
    keys.header.local->encrypt(2, a);
    reference_hp.encrypt(2, b);
    EXPECT_EQ(a, b) << side;
  }
  // Version 1 keys differ from the draft's.
  Keys v1 = initial_keys(TlsVersion::V1, dcid, Side::Client);
  std::vector<std::uint8_t> buf(30, 1);
  v1.packet.local->encrypt(0, buf, 4);
  BytesMut payload = BytesMut::copy_from(ByteView(buf).subspan(4));
  EXPECT_FALSE(server.packet.remote->decrypt(0, ByteView(buf).first(4), payload));

  auto retry = golden().bytes("draft29_retry_packet");
  const std::uint32_t versions[] = {0xff00001d};
  auto decoded = PartialDecode::decode(BytesMut::copy_from(retry), packet::FixedLengthConnectionIdParser{0},
                                       versions, false);
  ASSERT_TRUE(decoded);
  auto packet = std::move(decoded->packet).finish(nullptr);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(is_valid_retry(TlsVersion::Draft29, dcid, packet->header_data, packet->payload.view()));
  EXPECT_FALSE(is_valid_retry(TlsVersion::V1, dcid, packet->header_data, packet->payload.view()));
}

// AES-GCM of a QUIC packet computed by OpenSSL: the payload sealed in place, tag appended.
std::vector<std::uint8_t> openssl_seal(const EVP_CIPHER* cipher, ByteView key, ByteView iv, std::uint64_t number,
                                       ByteView header, ByteView payload) {
  std::vector<std::uint8_t> nonce(iv.begin(), iv.end());
  for (std::size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.resize(header.size() + payload.size() + TAG_LEN);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &length, header.data(), static_cast<int>(header.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + header.size(), &length, payload.data(), static_cast<int>(payload.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + header.size() + length, &length), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out.data() + header.size() + payload.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Short and full-size payloads take different cipher code; both agree with OpenSSL, open
// what they sealed (also through a clone of the key) and refuse a changed byte.
TEST(PacketProtection, AesGcmPayloadsShortAndLongMatchOpenSsl) {
  struct Case {
    CipherSuite suite;
    const EVP_CIPHER* cipher;
    std::size_t key_length;
  };
  std::vector<std::uint8_t> key(32), iv(12), header(21);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + 3 * i);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0x90 + i);
  for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<std::uint8_t>(i);
  for (const Case& c : {Case{CipherSuite::Aes128GcmSha256, EVP_aes_128_gcm(), 16},
                        Case{CipherSuite::Aes256GcmSha384, EVP_aes_256_gcm(), 32}}) {
    const ByteView cipher_key = ByteView(key).first(c.key_length);
    const AeadPacketKey packet_key(c.suite, cipher_key, iv);
    const auto copy = packet_key.clone();
    for (const std::size_t length : {1, 100, 255, 256, 257, 1200, 1452}) {
      std::vector<std::uint8_t> payload(length);
      for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + length);
      const std::uint64_t number = 0x1234567 + length;
      const auto expected = openssl_seal(c.cipher, cipher_key, iv, number, header, payload);

      std::vector<std::uint8_t> sealed(header);
      sealed.insert(sealed.end(), payload.begin(), payload.end());
      sealed.resize(sealed.size() + TAG_LEN);
      packet_key.encrypt(number, sealed, header.size());
      EXPECT_EQ(hex_encode(sealed), hex_encode(expected)) << length;

      const PacketKey* const openers[] = {&packet_key, copy.get()};
      for (const PacketKey* opener : openers) {
        BytesMut body = BytesMut::copy_from(ByteView(sealed).subspan(header.size()));
        ASSERT_TRUE(opener->decrypt(number, header, body)) << length;
        EXPECT_EQ(std::vector<std::uint8_t>(body.view().begin(), body.view().end()), payload) << length;
        for (const std::size_t flipped : {std::size_t{0}, length + TAG_LEN - 1}) {
          BytesMut changed = BytesMut::copy_from(ByteView(sealed).subspan(header.size()));
          changed.data()[flipped] ^= 0x01;
          EXPECT_FALSE(opener->decrypt(number, header, changed)) << length << " byte " << flipped;
        }
        BytesMut wrong_number = BytesMut::copy_from(ByteView(sealed).subspan(header.size()));
        EXPECT_FALSE(opener->decrypt(number + 1, header, wrong_number)) << length;
      }
    }
  }
}

TEST(PacketProtection, VersionsAndLimits) {
  struct Case {
    std::uint32_t version;
    std::optional<TlsVersion> tls;
  };
  for (const Case& c : {Case{0x00000001, TlsVersion::V1}, Case{0xff00001c, std::nullopt},
                        Case{0xff00001d, TlsVersion::Draft29}, Case{0xff000020, TlsVersion::Draft29},
                        Case{0xff000021, TlsVersion::V1}, Case{0xff000022, TlsVersion::V1},
                        Case{0xff000023, std::nullopt}, Case{0x6b3343cf, std::nullopt}}) {
    EXPECT_EQ(tls_version_for(c.version), c.tls) << std::hex << c.version;
  }
  std::vector<std::uint8_t> key(32, 7), iv(12, 1);
  AeadPacketKey aes128(CipherSuite::Aes128GcmSha256, ByteView(key).first(16), iv);
  AeadPacketKey aes256(CipherSuite::Aes256GcmSha384, key, iv);
  AeadPacketKey chacha(CipherSuite::ChaCha20Poly1305Sha256, key, iv);
  for (const AeadPacketKey* k : {&aes128, &aes256}) {
    EXPECT_EQ(k->confidentiality_limit(), 1ull << 23);
    EXPECT_EQ(k->integrity_limit(), 1ull << 52);
    EXPECT_EQ(k->tag_len(), 16u);
  }
  EXPECT_EQ(chacha.confidentiality_limit(), 1ull << 62);
  EXPECT_EQ(chacha.integrity_limit(), 1ull << 36);

  // A payload shorter than a tag never opens.
  BytesMut short_payload = BytesMut::copy_from(ByteView(key).first(15));
  EXPECT_FALSE(chacha.decrypt(0, {}, short_payload));
}

}  // namespace
}  // namespace veltra_proto::crypto
