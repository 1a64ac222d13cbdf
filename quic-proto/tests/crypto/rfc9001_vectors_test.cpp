// RFC 9001 Appendix A: Initial secrets and keys, the protected client and server Initial
// packets, the Retry packet and the ChaCha20-Poly1305 short-header packet.

#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "vectors.hpp"
#include "veltra_proto/crypto/cipher_suite.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/packet_protection.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/packet/partial_decode.hpp"

namespace veltra_proto::crypto {
namespace {

using packet::FixedLengthConnectionIdParser;
using packet::InitialHeader;
using packet::PacketNumber;
using packet::ShortHeader;
using platform::hex_encode;

const test::Vectors& rfc() {
  static const test::Vectors vectors("rfc9001_appendix_a.txt");
  return vectors;
}

ConnectionId cid(const std::vector<std::uint8_t>& bytes) { return ConnectionId(bytes); }

const std::uint32_t VERSIONS[] = {QUIC_VERSION_1};

// Writes header and payload, leaves room for the tag, fills the length field, seals and
// masks: what a packet builder does when it finishes a packet.
std::vector<std::uint8_t> seal(const Header& header, std::uint64_t full_number, std::vector<std::uint8_t> payload,
                               const PacketKey& packet_key, const HeaderKey& header_key) {
  std::vector<std::uint8_t> out;
  auto encoding = header.encode(out);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize(out.size() + packet_key.tag_len());
  if (encoding.pn->has_length_field) packet::set_payload_length(out, encoding);
  packet_key.encrypt(full_number, out, encoding.header_len);
  header_key.encrypt(encoding.header_len - encoding.pn->len, out);
  return out;
}

// Decodes and opens a packet, returning the plaintext payload.
struct Opened {
  packet::Packet packet;
  std::uint64_t number;
};
Opened open(const std::vector<std::uint8_t>& datagram, std::size_t local_cid_len, const Keys& keys,
            std::uint64_t expected) {
  auto decoded = PartialDecode::decode(BytesMut::copy_from(datagram), FixedLengthConnectionIdParser{local_cid_len},
                                       VERSIONS, false);
  EXPECT_TRUE(decoded) << to_string(decoded.error());
  EXPECT_FALSE(decoded->rest);
  auto packet = std::move(decoded->packet).finish(keys.header.remote.get());
  EXPECT_TRUE(packet) << to_string(packet.error());
  std::uint64_t number = packet->header.number()->expand(expected);
  EXPECT_TRUE(keys.packet.remote->decrypt(number, packet->header_data, packet->payload));
  EXPECT_TRUE(packet->reserved_bits_valid());
  return {std::move(*packet), number};
}

TEST(Rfc9001, InitialSecrets) {
  auto dcid = rfc().bytes("dcid");
  auto salt = platform::hex_decode("38762cf7f55934b34d179ae6a4c80cadccbb7f0a").value();
  auto initial = hkdf_extract(HashAlgorithm::Sha256, salt, dcid);
  EXPECT_EQ(hex_encode(initial.expose()), rfc().text("initial_secret"));
  for (std::string side : {"client", "server"}) {
    auto secret = hkdf_expand_label(HashAlgorithm::Sha256, initial.expose(), side + " in", {}, 32);
    EXPECT_EQ(hex_encode(secret.expose()), rfc().text(side + "_initial_secret"));
    auto key = hkdf_expand_label(HashAlgorithm::Sha256, secret.expose(), "quic key", {}, 16);
    auto iv = hkdf_expand_label(HashAlgorithm::Sha256, secret.expose(), "quic iv", {}, 12);
    auto hp = hkdf_expand_label(HashAlgorithm::Sha256, secret.expose(), "quic hp", {}, 16);
    EXPECT_EQ(hex_encode(key.expose()), rfc().text(side + "_key"));
    EXPECT_EQ(hex_encode(iv.expose()), rfc().text(side + "_iv"));
    EXPECT_EQ(hex_encode(hp.expose()), rfc().text(side + "_hp"));
  }
}

TEST(Rfc9001, ClientInitialProtectsToTheRfcBytesAndOpensAtTheServer) {
  ConnectionId dcid = cid(rfc().bytes("dcid"));
  Keys client = initial_keys(TlsVersion::V1, dcid, Side::Client);
  Keys server = initial_keys(TlsVersion::V1, dcid, Side::Server);

  auto payload = rfc().bytes("client_initial_crypto_frame");
  payload.resize(rfc().number("client_initial_payload_len"), 0x00);  // PADDING
  Header header = InitialHeader{dcid, ConnectionId(), {}, PacketNumber(PacketNumber::Width::U32, 2), QUIC_VERSION_1};

  std::vector<std::uint8_t> unprotected;
  header.encode(unprotected);
  unprotected.insert(unprotected.end(), payload.begin(), payload.end());
  unprotected.resize(unprotected.size() + 16);
  std::vector<std::uint8_t> encoded_header;
  auto encoding = header.encode(encoded_header);
  packet::set_payload_length(unprotected, encoding);
  EXPECT_EQ(hex_encode(ByteView(unprotected).first(encoding.header_len)),
            rfc().text("client_initial_unprotected_header"));

  auto packet = seal(header, 2, payload, *client.packet.local, *client.header.local);
  EXPECT_EQ(hex_encode(packet), rfc().text("client_initial_packet"));
  EXPECT_EQ(hex_encode(ByteView(packet).subspan(encoding.header_len, 16)), rfc().text("client_initial_sample"));
  EXPECT_EQ(hex_encode(static_cast<const HeaderProtectionKey&>(*client.header.local).mask(
                ByteView(packet).subspan(encoding.header_len, 16))),
            rfc().text("client_initial_mask"));

  // The server reads it back from the RFC's bytes.
  Opened opened = open(rfc().bytes("client_initial_packet"), 8, server, 0);
  EXPECT_EQ(opened.number, 2u);
  EXPECT_EQ(hex_encode(opened.packet.header_data), rfc().text("client_initial_unprotected_header"));
  const auto* initial = opened.packet.header.get_if<InitialHeader>();
  ASSERT_NE(initial, nullptr);
  EXPECT_EQ(initial->dst_cid, dcid);
  EXPECT_TRUE(initial->token.empty());
  EXPECT_EQ(opened.packet.payload.view().size(), payload.size());
  EXPECT_TRUE(std::ranges::equal(opened.packet.payload.view(), payload));

  auto frames = frame::Iter::make(std::move(opened.packet.payload).freeze());
  ASSERT_TRUE(frames);
  auto first = frames->next();
  ASSERT_TRUE(first && *first);
  const auto* crypto = (*first)->get_if<frame::Crypto>();
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(crypto->offset, 0u);
  EXPECT_EQ(crypto->data.size(), 241u);
}

TEST(Rfc9001, ServerInitialProtectsToTheRfcBytesAndOpensAtTheClient) {
  ConnectionId dcid = cid(rfc().bytes("dcid"));
  Keys client = initial_keys(TlsVersion::V1, dcid, Side::Client);
  Keys server = initial_keys(TlsVersion::V1, dcid, Side::Server);
  auto payload = rfc().bytes("server_initial_payload");
  Header header = InitialHeader{ConnectionId(), cid(platform::hex_decode("f067a5502a4262b5").value()), {},
                                PacketNumber(PacketNumber::Width::U16, 1), QUIC_VERSION_1};
  auto packet = seal(header, 1, payload, *server.packet.local, *server.header.local);
  EXPECT_EQ(hex_encode(packet), rfc().text("server_initial_packet"));
  EXPECT_EQ(hex_encode(ByteView(packet).first(20)), rfc().text("server_initial_protected_header"));

  Opened opened = open(packet, 0, client, 1);
  EXPECT_EQ(opened.number, 1u);
  EXPECT_EQ(hex_encode(opened.packet.header_data), rfc().text("server_initial_unprotected_header"));
  EXPECT_TRUE(std::ranges::equal(opened.packet.payload.view(), payload));
}

TEST(Rfc9001, RetryIntegrity) {
  ConnectionId odcid = cid(rfc().bytes("dcid"));
  auto retry = rfc().bytes("retry_packet");
  auto decoded = PartialDecode::decode(BytesMut::copy_from(retry), FixedLengthConnectionIdParser{0}, VERSIONS, false);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->packet.space());
  auto packet = std::move(decoded->packet).finish(nullptr);
  ASSERT_TRUE(packet);
  ASSERT_NE(packet->header.get_if<packet::RetryHeader>(), nullptr);
  EXPECT_EQ(packet->header.get_if<packet::RetryHeader>()->src_cid, cid(platform::hex_decode("f067a5502a4262b5").value()));
  EXPECT_EQ(platform::as_text(packet->payload.view().first(5)), "token");
  EXPECT_TRUE(is_valid_retry(TlsVersion::V1, odcid, packet->header_data, packet->payload.view()));

  auto tag = retry_integrity_tag(TlsVersion::V1, odcid, ByteView(retry).first(retry.size() - 16));
  EXPECT_TRUE(std::ranges::equal(tag, ByteView(retry).last(16)));

  // Another original id, a changed token, the draft key, a short payload: all invalid.
  EXPECT_FALSE(is_valid_retry(TlsVersion::V1, ConnectionId(), packet->header_data, packet->payload.view()));
  EXPECT_FALSE(is_valid_retry(TlsVersion::Draft29, odcid, packet->header_data, packet->payload.view()));
  auto changed = packet->payload.view();
  std::vector<std::uint8_t> tampered(changed.begin(), changed.end());
  tampered[0] ^= 1;
  EXPECT_FALSE(is_valid_retry(TlsVersion::V1, odcid, packet->header_data, tampered));
  EXPECT_FALSE(is_valid_retry(TlsVersion::V1, odcid, packet->header_data, ByteView(tampered).last(15)));
}

TEST(Rfc9001, ChaCha20Poly1305ShortHeader) {
  auto secret = rfc().bytes("chacha_secret");
  auto suite = CipherSuite::ChaCha20Poly1305Sha256;
  EXPECT_EQ(hex_encode(hkdf_expand_label(HashAlgorithm::Sha256, secret, "quic key", {}, 32).expose()),
            rfc().text("chacha_key"));
  EXPECT_EQ(hex_encode(hkdf_expand_label(HashAlgorithm::Sha256, secret, "quic hp", {}, 32).expose()),
            rfc().text("chacha_hp"));
  EXPECT_EQ(hex_encode(next_secret(suite, secret).expose()), rfc().text("chacha_ku"));

  Keys keys;
  keys.packet.local = packet_key_from_secret(suite, secret);
  keys.packet.remote = packet_key_from_secret(suite, secret);
  keys.header.local = header_key_from_secret(suite, secret);
  keys.header.remote = header_key_from_secret(suite, secret);
  std::uint64_t pn = rfc().number("chacha_pn");
  // The RFC encodes the number in three bytes.
  Header header = ShortHeader{false, false, ConnectionId(), PacketNumber(PacketNumber::Width::U24, pn & 0xffffff)};
  std::vector<std::uint8_t> raw;
  header.encode(raw);
  EXPECT_EQ(hex_encode(raw), rfc().text("chacha_unprotected_header"));

  auto packet = seal(header, pn, rfc().bytes("chacha_payload_plaintext"), *keys.packet.local, *keys.header.local);
  EXPECT_EQ(hex_encode(packet), rfc().text("chacha_packet"));
  EXPECT_EQ(hex_encode(static_cast<const HeaderProtectionKey&>(*keys.header.local).mask(rfc().bytes("chacha_sample"))),
            rfc().text("chacha_mask"));

  Opened opened = open(packet, 0, keys, pn - 5);
  EXPECT_EQ(opened.number, pn);
  EXPECT_EQ(hex_encode(opened.packet.payload.view()), "01");
}

}  // namespace
}  // namespace veltra_proto::crypto
