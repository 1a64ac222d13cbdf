#pragma once
// Endpoints with a known reset key and identifier key, real TLS configurations, and packets
// built by hand the way a peer would send them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../crypto/test_certificate.hpp"
#include "crypto/hmac.hpp"
#include "packet/seal.hpp"
#include "platform/random.hpp"
#include "veltra_proto/coding.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/tls.hpp"
#include "veltra_proto/endpoint/endpoint.hpp"
#include "veltra_proto/frame/frame.hpp"

namespace veltra_proto::endpoint::testing {

using namespace std::chrono_literals;

inline constexpr std::uint64_t CID_KEY = 0x5eed'cafe'f00d'1234;
inline const std::array<std::uint8_t, 32> RESET_KEY_BYTES = {1, 2, 3, 4, 5, 6, 7, 8, 9};

inline SocketAddress address(std::uint8_t last, std::uint16_t port = 4433) {
  return {IpAddress::v4({192, 0, 2, last}), port};
}

inline HashedConnectionIdGenerator cid_generator() { return HashedConnectionIdGenerator::with_key(CID_KEY); }

inline std::shared_ptr<const crypto::HmacKey> reset_key() {
  return std::make_shared<const crypto::HmacSha256Key>(ByteView(RESET_KEY_BYTES));
}

inline std::shared_ptr<const EndpointConfig> endpoint_config() {
  auto config = std::make_shared<EndpointConfig>(reset_key());
  config->cid_generator_maker([] { return std::make_unique<HashedConnectionIdGenerator>(cid_generator()); });
  return config;
}

inline const veltra_proto::test::TestCertificate& certificate() {
  static const auto cert = veltra_proto::test::make_test_certificate("localhost");
  return cert;
}

inline std::shared_ptr<const crypto::ClientConfig> tls_client() {
  crypto::TlsClientSettings settings;
  settings.alpn_protocols = {"relay/1"};
  settings.trust_anchors_pem = certificate().certificate_pem;
  return *crypto::QuicClientConfig::try_from(*crypto::TlsClientConfig::build(std::move(settings)));
}

inline std::shared_ptr<const crypto::ServerConfig> tls_server() {
  crypto::TlsServerSettings settings;
  settings.alpn_protocols = {"relay/1"};
  settings.certificate_chain_pem = certificate().certificate_pem;
  settings.private_key_pem = platform::SecretString(certificate().private_key_pem);
  return *crypto::QuicServerConfig::try_from(*crypto::TlsServerConfig::build(std::move(settings)));
}

inline ChaCha12Rng::Seed seed(std::uint8_t value) {
  ChaCha12Rng::Seed out{};
  out.fill(value);
  return out;
}

inline Instant start() { return Instant(std::chrono::seconds(100)); }

// A short-header datagram of `size` bytes (at least 1 + the identifier) to `dst_cid`; its
// last bytes are `tail` when given.
inline std::vector<std::uint8_t> short_datagram(const ConnectionId& dst_cid, std::size_t size,
                                                ByteView tail = {}) {
  std::vector<std::uint8_t> out(size, 0xab);
  out[0] = 0x41;
  std::copy(dst_cid.view().begin(), dst_cid.view().end(), out.begin() + 1);
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

// A long-header packet (type bits 0x00 Initial, 0x20 Handshake) with `payload_len`
// unprotected bytes; the endpoint never decrypts these.
inline std::vector<std::uint8_t> long_datagram(std::uint8_t type_bits, std::uint32_t version,
                                               const ConnectionId& dst_cid, const ConnectionId& src_cid,
                                               std::size_t payload_len) {
  std::vector<std::uint8_t> out;
  put_u8(out, static_cast<std::uint8_t>(0xc0 | type_bits));
  put_u32(out, version);
  put_u8(out, static_cast<std::uint8_t>(dst_cid.size()));
  put_bytes(out, dst_cid.view());
  put_u8(out, static_cast<std::uint8_t>(src_cid.size()));
  put_bytes(out, src_cid.view());
  if (type_bits == 0x00) put_var(out, 0);  // Initial: empty token
  put_u16(out, static_cast<std::uint16_t>(0x4000 | payload_len));
  out.resize(out.size() + payload_len, 0);
  return out;
}

struct InitialSpec {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  std::vector<std::uint8_t> token{};
  std::size_t size = 1200;  // whole datagram, PADDING frames fill it
  std::uint32_t version = 1;
  std::uint8_t reserved_bits = 0;
};

// A client Initial protected with the Initial keys of its destination identifier: one PING
// and PADDING.
inline std::vector<std::uint8_t> client_initial(const InitialSpec& spec) {
  const auto keys = crypto::initial_keys(*crypto::tls_version_for(spec.version), spec.dst_cid, Side::Client);
  std::vector<std::uint8_t> out;
  const Header header(packet::InitialHeader{spec.dst_cid, spec.src_cid, platform::Bytes::copy_from(spec.token),
                                            PacketNumber(PacketNumber::Width::U8, 0), spec.version});
  const auto encoding = header.encode(out);
  out[0] |= spec.reserved_bits;
  out.push_back(0x01);  // PING
  out.resize(spec.size, 0);
  packet::seal_packet(out, encoding, 0, *keys.packet.local, *keys.header.local);
  return out;
}

// Opens an Initial the endpoint built for the client whose first destination id was
// `client_dst_cid` and returns its frames.
inline std::vector<frame::Frame> open_server_initial(ByteView datagram, const ConnectionId& client_dst_cid,
                                                     std::uint32_t version = 1) {
  const auto keys = crypto::initial_keys(*crypto::tls_version_for(version), client_dst_cid, Side::Client);
  auto decoded = PartialDecode::decode(BytesMut::copy_from(datagram), packet::FixedLengthConnectionIdParser{8},
                                       default_supported_versions(), true);
  EXPECT_TRUE(decoded);
  if (!decoded) return {};
  auto packet = std::move(decoded->packet).finish(keys.header.remote.get());
  EXPECT_TRUE(packet);
  if (!packet) return {};
  const auto number = packet->header.number()->expand(0);
  EXPECT_TRUE(keys.packet.remote->decrypt(number, packet->header_data, packet->payload));
  auto iter = frame::Iter::make(platform::Bytes::copy_from(packet->payload.view()));
  std::vector<frame::Frame> frames;
  if (!iter) return frames;
  while (auto next = iter->next()) {
    if (*next) frames.push_back(**next);
  }
  return frames;
}

inline std::optional<DatagramOutcome> feed(Endpoint& endpoint, Instant now, const SocketAddress& from,
                                           std::vector<std::uint8_t> bytes, std::vector<std::uint8_t>& buf) {
  buf.clear();
  return endpoint.handle(now, from, std::nullopt, std::nullopt, BytesMut::from_vector(std::move(bytes)), buf);
}

}  // namespace veltra_proto::endpoint::testing
