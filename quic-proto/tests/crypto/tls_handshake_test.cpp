// Client and server sessions run a real TLS 1.3 handshake in memory, the way a connection
// drives them: write the pending bytes of the highest space, install returned keys, feed
// the peer's bytes in order.

#include <gtest/gtest.h>

#include "platform/random.hpp"
#include "test_certificate.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/packet_protection.hpp"
#include "veltra_proto/crypto/tls.hpp"

namespace veltra_proto::crypto {
namespace {

using Code = transport_error::Code;

// Made on the first call and then shared by all tests in the process, so the server's chain, the
// client's trust anchor and the expected DER bytes are the same certificate.
const test::TestCertificate& server_certificate() {
  static const test::TestCertificate cert = test::make_test_certificate("localhost");
  return cert;
}

// One endpoint as a connection would hold it: the session, the keys it has returned and the bytes
// it wants sent. The arrays are indexed by space, so keys[1] protects what is in unsent[1]. The
// first error is kept and ends all further reading on this side.
struct Peer {
  std::unique_ptr<Session> session;
  std::size_t highest = 0;  // Initial, Handshake, Data
  std::array<std::optional<Keys>, 3> keys;
  std::array<std::vector<std::uint8_t>, 3> unsent;
  // Counts the reads that returned true, which is how a session announces that its handshake data
  // is available.
  int data_reports = 0;
  std::optional<TransportError> error;
};

// Drains the session until a call yields neither bytes nor keys. Bytes written in the same call
// that returns keys still belong to the space before them. For a server at space 0, the
// ServerHello goes to unsent[0] while the returned keys land in keys[1]; the next pass then writes
// to space 1.
void write_all(Peer& peer) {
  for (;;) {
    // Read before the call, because highest moves on when keys come back, while the bytes of this
    // call belong to the old space.
    std::size_t space = peer.highest;
    std::vector<std::uint8_t> out;
    if (auto keys = peer.session->write_handshake(out)) {
      EXPECT_LT(space, 2u) << "keys after the Data space";
      peer.keys[space + 1] = std::move(*keys);
      peer.highest = space + 1;
    }
    if (out.empty()) {
      // Keys without bytes are no reason to stop: the new space may have something to write, so
      // only a pass that leaves the space unchanged ends the loop.
      if (space == peer.highest) return;
      continue;
    }
    peer.unsent[space].insert(peer.unsent[space].end(), out.begin(), out.end());
  }
}

// After a failure further bytes are dropped, so the error a test examines is the first one and not
// a consequence of it.
void feed(Peer& to, ByteView bytes) {
  if (to.error) return;
  auto result = to.session->read_handshake(bytes);
  if (!result) {
    to.error = result.error();
  } else if (*result) {
    ++to.data_reports;
  }
}

// Hands over what from has to send, space by space, in pieces of at most chunk bytes.
void deliver(Peer& from, Peer& to, std::size_t chunk = SIZE_MAX) {
  for (auto& bytes : from.unsent) {
    // With the default chunk of SIZE_MAX, at goes from 0 to SIZE_MAX after one piece and the loop
    // ends. With chunk 7 and 16 bytes the pieces are 7, 7 and 2. An empty space feeds nothing.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      feed(to, ByteView(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
    }
    bytes.clear();
  }
}

// Runs the handshake until both sides are done or one fails.
void run(Peer& client, Peer& server, std::size_t chunk = SIZE_MAX) {
  // The bound of eight rounds turns a stalled handshake into a failed assertion in the test
  // instead of an endless loop. A HelloRetryRequest costs one extra round trip, which fits.
  for (int round = 0; round < 8 && !client.error && !server.error; ++round) {
    write_all(client);
    deliver(client, server, chunk);
    write_all(server);
    deliver(server, client, chunk);
    if (!client.session->is_handshaking() && !server.session->is_handshaking()) {
      // The last reads may have made more keys or bytes ready. Collecting them here fills keys[2]
      // on both sides; bytes written now stay in unsent and are not delivered.
      write_all(client);
      write_all(server);
      return;
    }
  }
}

// Sealed by one side, opened by the other: both hold the same packet and header keys.
void expect_same_keys(const HeaderKey& local_header, const PacketKey& local, const HeaderKey& remote_header,
                      const PacketKey& remote, std::uint64_t pn) {
  // Three header bytes and twelve of payload. 0x41 is a short header whose low bits announce a
  // two-byte packet number, so that number starts at offset 1, the offset given to the header keys
  // below.
  std::vector<std::uint8_t> packet = {0x41, 0x00, 0x07, 'p', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> plain = packet;
  // Encryption works in place and needs room for the tag at the end: 15 bytes grow by tag_len.
  packet.resize(packet.size() + local.tag_len());
  local.encrypt(pn, packet, 3);
  // Header protection samples the ciphertext, so it has to come after payload encryption and be
  // removed before decryption.
  local_header.encrypt(1, packet);
  remote_header.decrypt(1, packet);
  // The header is the associated data of the payload's seal, so it must be restored exactly before
  // the payload can open.
  EXPECT_TRUE(std::ranges::equal(ByteView(packet).first(3), ByteView(plain).first(3)));
  BytesMut payload = BytesMut::copy_from(ByteView(packet).subspan(3));
  ASSERT_TRUE(remote.decrypt(pn, ByteView(packet).first(3), payload));
  EXPECT_TRUE(std::ranges::equal(payload.view(), ByteView(plain).subspan(3)));
}

// Checks both directions, since each uses its own keys: a seals with local what b opens with
// remote, then the reverse under another packet number.
void expect_same_keys(const Keys& a, const Keys& b) {
  expect_same_keys(*a.header.local, *a.packet.local, *b.header.remote, *b.packet.remote, 17);
  expect_same_keys(*b.header.local, *b.packet.local, *a.header.remote, *a.packet.remote, 18);
}

// Settings for either role; only a server passes the optional part. The connection ID is random on
// each call, so finding the same one at the peer shows that the value really travelled through the
// handshake.
LocalTransportSettings transport_settings(std::optional<ServerTransportSettings> server = std::nullopt) {
  return {.max_concurrent_bidi_streams = VarInt::constant(17),
          .max_concurrent_uni_streams = VarInt::constant(1025),
          .receive_window = VarInt::constant(16777216),
          .stream_receive_window = VarInt::constant(8388608),
          .max_idle_timeout = VarInt::constant(60000),
          .max_udp_payload_size = VarInt::constant(1472),
          .datagram_receive_limit = 32768,
          .grease_quic_bit = true,
          .local_cid_len = 8,
          .initial_source_connection_id = ConnectionId(platform::random_array<8>()),
          .server = std::move(server)};
}

TransportParameters local_params(std::optional<ServerTransportSettings> server = std::nullopt) {
  return TransportParameters::new_local(transport_settings(std::move(server)), [] { return platform::random_u64(); });
}

// Everything a test may change before the sessions exist. Tests start from default_setup, alter a
// field or two and hand the result to start, which consumes it.
struct HandshakeSetup {
  TlsClientSettings client;
  TlsServerSettings server;
  std::uint32_t version = QUIC_VERSION_1;
  std::optional<std::uint32_t> server_version;  // the client's unless set
  std::string server_name = "localhost";
  TransportParameters client_params = local_params();
  // When unset, start creates parameters that name the connection ID it picked. A value set here
  // is used as it is.
  std::optional<TransportParameters> server_params;
};

// A setup that succeeds. The two protocol lists are in opposite order, so the negotiated protocol
// reveals whose preference counts, and the client trusts the very certificate the server presents.
HandshakeSetup default_setup() {
  HandshakeSetup s;
  s.client.alpn_protocols = {"relay/1", "h3"};
  s.client.trust_anchors_pem = server_certificate().certificate_pem;
  s.server.alpn_protocols = {"h3", "relay/1"};
  s.server.certificate_chain_pem = server_certificate().certificate_pem;
  s.server.private_key_pem = platform::SecretString(server_certificate().private_key_pem);
  return s;
}

// Both endpoints, with the server's parameters kept so that a test can compare them with what the
// client received.
struct Pair {
  Peer client;
  Peer server;
  TransportParameters server_params;
};

// Builds both configurations, starts one session on each and installs the Initial keys. No
// handshake byte moves yet; that is left to run, or to a test that steps through by hand.
Pair start(HandshakeSetup setup) {
  auto client_tls = TlsClientConfig::build(std::move(setup.client));
  auto server_tls = TlsServerConfig::build(std::move(setup.server));
  EXPECT_TRUE(client_tls) << client_tls.error();
  EXPECT_TRUE(server_tls) << server_tls.error();
  auto client_config = QuicClientConfig::try_from(*client_tls);
  auto server_config = QuicServerConfig::try_from(*server_tls);
  EXPECT_TRUE(client_config && server_config);
  // Both sides derive their Initial keys from this one connection ID, and the server's default
  // parameters repeat it as the original destination.
  ConnectionId dcid(platform::random_array<8>());
  Pair pair{{}, {},
            setup.server_params.value_or(local_params(ServerTransportSettings{.original_destination_connection_id = dcid}))};
  std::uint32_t server_version = setup.server_version.value_or(setup.version);
  auto client = (*client_config)->start_session(setup.version, setup.server_name, setup.client_params);
  auto server = (*server_config)->start_session(server_version, pair.server_params);
  EXPECT_TRUE(client && server);
  pair.client.session = std::move(*client);
  pair.server.session = std::move(*server);
  // The client asks its session for these keys and the server asks its configuration, so both
  // routes to the Initial keys are exercised and must agree.
  pair.client.keys[0] = pair.client.session->initial_keys(dcid, Side::Client);
  pair.server.keys[0] = *(*server_config)->initial_keys(server_version, dcid);
  return pair;
}

// Runs the complete handshake for each combination and then compares everything the two sessions
// expose: keys, key updates, protocol, parameters, exporters and certificates.
TEST(TlsHandshake, BothSidesAgreeOnEverythingForEachVersionAndSuite) {
  struct Case {
    std::uint32_t version;
    std::string priority_suffix;  // narrows the server's choice of suite or group
    // Expected for the Handshake and Data spaces; the Initial space has a fixed suite.
    CipherSuite suite;
  };
  // The low byte of a draft version is the draft number: 0x1d is 29 and 0x22 is 34. Taking AES-256
  // away from the server leaves ChaCha20 as the result, and taking both away leaves AES-128.
  for (const Case& c : {Case{QUIC_VERSION_1, "", CipherSuite::Aes256GcmSha384},
                        Case{0xff00001d, "", CipherSuite::Aes256GcmSha384},
                        Case{0xff000022, "", CipherSuite::Aes256GcmSha384},
                        Case{QUIC_VERSION_1, ":-AES-256-GCM:-CHACHA20-POLY1305", CipherSuite::Aes128GcmSha256},
                        Case{QUIC_VERSION_1, ":-AES-256-GCM", CipherSuite::ChaCha20Poly1305Sha256},
                        // A group the client sent no key share for: a HelloRetryRequest first.
                        Case{QUIC_VERSION_1, ":-GROUP-ALL:+GROUP-SECP384R1", CipherSuite::Aes256GcmSha384}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version << c.priority_suffix);
    HandshakeSetup setup = default_setup();
    setup.version = c.version;
    // Appended, so the default priority string stays in force and the suffix only takes away or
    // replaces parts of it.
    setup.server.priority += c.priority_suffix;
    // Copied first, because start consumes the setup and the random connection ID in it is
    // compared at the end.
    TransportParameters sent_by_client = setup.client_params;
    Pair pair = start(std::move(setup));
    Peer& client = pair.client;
    Peer& server = pair.server;

    // Nothing is settled before the peers talk.
    EXPECT_FALSE(server.session->handshake_data());
    EXPECT_FALSE(client.session->handshake_data());
    EXPECT_TRUE(client.session->is_handshaking());
    std::array<std::uint8_t, 32> early{};
    EXPECT_FALSE(client.session->export_keying_material(early, platform::as_bytes("label"), {}));

    run(client, server);
    ASSERT_FALSE(client.error) << to_string(*client.error);
    ASSERT_FALSE(server.error) << to_string(*server.error);
    EXPECT_FALSE(client.session->is_handshaking());
    EXPECT_FALSE(server.session->is_handshaking());
    ASSERT_EQ(client.highest, 2u);
    ASSERT_EQ(server.highest, 2u);
    for (std::size_t space = 0; space < 3; ++space) {
      SCOPED_TRACE(space);
      ASSERT_TRUE(client.keys[space] && server.keys[space]);
      expect_same_keys(*client.keys[space], *server.keys[space]);
      const auto* key = dynamic_cast<const AeadPacketKey*>(client.keys[space]->packet.local.get());
      ASSERT_NE(key, nullptr);
      // QUIC protects Initial packets with AES-128-GCM whatever suite TLS negotiates, because
      // their keys exist before any negotiation.
      EXPECT_EQ(key->suite(), space == 0 ? CipherSuite::Aes128GcmSha256 : c.suite);
    }
    // Two key updates in a row stay in step.
    for (int update = 0; update < 2; ++update) {
      // Each call advances that session by one generation, so both sides must be asked equally
      // often or their keys drift apart.
      auto client_next = client.session->next_1rtt_keys();
      auto server_next = server.session->next_1rtt_keys();
      ASSERT_TRUE(client_next && server_next);
      BytesMut payload;
      // Three header bytes, two of payload and sixteen left free for the tag, which the encryption
      // writes in place.
      std::vector<std::uint8_t> packet = {1, 2, 3, 'k', 'u', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      client_next->local->encrypt(99, packet, 3);
      payload = BytesMut::copy_from(ByteView(packet).subspan(3));
      EXPECT_TRUE(server_next->remote->decrypt(99, ByteView(packet).first(3), payload));
      // The old phase's keys no longer open the new phase's packets.
      payload = BytesMut::copy_from(ByteView(packet).subspan(3));
      // keys[2] still holds the first Data keys, because nothing here stores the updated ones. In
      // the second round the packet is therefore two generations ahead of them.
      EXPECT_FALSE(server.keys[2]->packet.remote->decrypt(99, ByteView(packet).first(3), payload));
    }

    // Handshake data arrives once per side, with the first client protocol the server knows.
    EXPECT_EQ(client.data_reports, 1);
    EXPECT_EQ(server.data_reports, 1);
    auto client_data = client.session->handshake_data();
    auto server_data = server.session->handshake_data();
    ASSERT_TRUE(client_data && server_data);
    const std::vector<std::uint8_t> relay = {'r', 'e', 'l', 'a', 'y', '/', '1'};
    EXPECT_EQ(client_data->protocol, relay);
    EXPECT_EQ(server_data->protocol, relay);
    // The name is what a server learns from the client's SNI, so the client's own data leaves it
    // empty.
    EXPECT_FALSE(client_data->server_name);
    EXPECT_EQ(server_data->server_name, "localhost");
    // The server sees what the client offered, in the client's order.
    const std::vector<std::vector<std::uint8_t>> offered = {relay, {'h', '3'}};
    EXPECT_EQ(server_data->offered_protocols, offered);
    EXPECT_TRUE(client_data->offered_protocols.empty());

    // Each side reads what the other sent.
    auto at_server = server.session->transport_parameters();
    auto at_client = client.session->transport_parameters();
    ASSERT_TRUE(at_server && *at_server && at_client && *at_client);
    // This ID was drawn at random for this setup, so equality cannot come from a default value.
    EXPECT_EQ((*at_server)->initial_src_cid, sent_by_client.initial_src_cid);
    EXPECT_EQ((*at_server)->initial_max_streams_uni.into_inner(), 1025u);
    EXPECT_EQ((*at_client)->original_dst_cid, pair.server_params.original_dst_cid);

    // The exporters agree, and differ by label.
    std::array<std::uint8_t, 32> a{}, b{}, c2{};
    ASSERT_TRUE(client.session->export_keying_material(a, platform::as_bytes("EXPORTER-relay"), platform::as_bytes("x")));
    ASSERT_TRUE(server.session->export_keying_material(b, platform::as_bytes("EXPORTER-relay"), platform::as_bytes("x")));
    ASSERT_TRUE(server.session->export_keying_material(c2, platform::as_bytes("EXPORTER-other"), platform::as_bytes("x")));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c2);
    // An empty output buffer is refused even though the secrets are there by now.
    EXPECT_FALSE(client.session->export_keying_material({}, platform::as_bytes("EXPORTER-relay"), {}));

    auto chain = client.session->peer_identity();
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 1u);
    // The identity is the peer's chain in DER, here just the self-signed certificate.
    EXPECT_TRUE(std::ranges::equal((*chain)[0].view(), server_certificate().certificate_der));
    // This server sets no client verifier and the client has no certificate, so there is no
    // identity to report.
    EXPECT_FALSE(server.session->peer_identity());
    EXPECT_FALSE(client.session->early_crypto());
    // Without early data the two sides answer differently: the client says false, the server gives
    // no value.
    EXPECT_EQ(client.session->early_data_accepted(), false);
    EXPECT_EQ(server.session->early_data_accepted(), std::nullopt);
  }
}

// Steps through the first flight by hand to stop the client between its handshake keys and its
// application secrets, then lets run finish and checks that the refused export did no harm.
TEST(TlsHandshake, ExporterWaitsForTheApplicationSecrets) {
  Pair pair = start(default_setup());
  Peer& client = pair.client;
  Peer& server = pair.server;
  write_all(client);
  deliver(client, server);
  write_all(server);
  // The client has read the ServerHello alone: it holds handshake keys but no exporter secret.
  ASSERT_TRUE(client.session->read_handshake(server.unsent[0]));
  // Cleared because run delivers whatever is still unsent; otherwise the client would read the
  // ServerHello twice. The rest of the server's flight stays in unsent[1] for that delivery.
  server.unsent[0].clear();
  std::array<std::uint8_t, 32> out{};
  EXPECT_FALSE(client.session->export_keying_material(out, platform::as_bytes("EXPORTER-relay"), {}));
  run(client, server);
  ASSERT_FALSE(client.error || server.error);
  std::array<std::uint8_t, 32> at_client{}, at_server{};
  ASSERT_TRUE(client.session->export_keying_material(at_client, platform::as_bytes("EXPORTER-relay"), {}));
  ASSERT_TRUE(server.session->export_keying_material(at_server, platform::as_bytes("EXPORTER-relay"), {}));
  EXPECT_EQ(at_client, at_server);
}

// Each case breaks one thing in a working setup and names the side that must notice. Code::crypto
// takes the TLS alert number: 120 is no_application_protocol and 42 is bad_certificate.
TEST(TlsHandshake, FailuresBecomeTheRightCodes) {
  // Same name but a different key, so when it is the only anchor the refusal comes from trust and
  // not from the name.
  const test::TestCertificate other = test::make_test_certificate("localhost");
  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas capture nothing; the second
    // certificate is passed in as an argument.
    void (*change)(HandshakeSetup&, const test::TestCertificate&);
    bool client_fails;  // otherwise the server fails
    Code code;
  };
  const Case cases[] = {
      {"no common protocol", [](HandshakeSetup& s, const test::TestCertificate&) { s.server.alpn_protocols = {"other"}; },
       false, Code::crypto(120)},
      {"client offers no protocol", [](HandshakeSetup& s, const test::TestCertificate&) { s.client.alpn_protocols.clear(); },
       false, Code::crypto(120)},
      {"untrusted certificate",
       [](HandshakeSetup& s, const test::TestCertificate& o) { s.client.trust_anchors_pem = o.certificate_pem; }, true,
       Code::crypto(42)},
      {"name not in the certificate", [](HandshakeSetup& s, const test::TestCertificate&) { s.server_name = "example.com"; },
       true, Code::crypto(42)},
      {"verifier refuses",
       [](HandshakeSetup& s, const test::TestCertificate&) {
         // Without anchors the verifier alone decides, so the failure is its doing.
         s.client.trust_anchors_pem.clear();
         s.client.verifier = [](std::span<const platform::Bytes>, std::string_view) { return false; };
       },
       true, Code::crypto(42)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeSetup setup = default_setup();
    c.change(setup, other);
    Pair pair = start(std::move(setup));
    run(pair.client, pair.server);
    // Only the side that detects the problem is examined. Its error is not sent to the peer here,
    // since deliver carries handshake bytes and nothing else.
    const auto& failed = c.client_fails ? pair.client : pair.server;
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, c.code) << to_string(*failed.error);
    EXPECT_FALSE(failed.error->reason.empty());
  }
}

// QUIC cannot run without the peer's transport parameters (RFC 9001 §8.2), though TLS
// itself neither requires nor refuses the extension: the side that misses it fails with
// missing_extension.
TEST(TlsHandshake, APeerWithoutTransportParametersIsRefused) {
  // A draft-29 client sends them under the draft codepoint, which a version 1 server ignores.
  HandshakeSetup draft_client = default_setup();
  draft_client.version = 0xff00001d;
  // Set apart from the client's version, so the two sessions look for the parameters under
  // different codepoints. Both cases stop before the difference in Initial keys matters, because
  // run exchanges unprotected bytes.
  draft_client.server_version = QUIC_VERSION_1;
  // A server with nothing to encode leaves the extension out of its EncryptedExtensions.
  HandshakeSetup silent_server = default_setup();
  silent_server.server_params = TransportParameters{};
  // Each pair is copied into the binding: the elements of the list are const, while start needs a
  // setup it can move from.
  for (auto [setup, client_fails] : {std::pair{draft_client, false}, std::pair{silent_server, true}}) {
    SCOPED_TRACE(client_fails ? "server without parameters" : "client without parameters");
    Pair pair = start(std::move(setup));
    run(pair.client, pair.server);
    const Peer& failed = client_fails ? pair.client : pair.server;
    const Peer& other = client_fails ? pair.server : pair.client;
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, Code::crypto(109)) << to_string(*failed.error);
    EXPECT_FALSE(failed.error->reason.empty());
    // The other side is never told of the refusal, so it must not have found a fault of its own.
    EXPECT_FALSE(other.error);
    // Refused before the handshake could complete on the side that checks.
    EXPECT_TRUE(failed.session->is_handshaking());
  }
}

// QUIC replaces the TLS KeyUpdate message with its own key phases (RFC 9001 §6): one in
// CRYPTO data is an unexpected_message error, during the handshake or after it, however
// the bytes are cut.
TEST(TlsHandshake, KeyUpdateMessagesAreRefused) {
  // Message type 24, a three-byte length of 1, and the body 0, which asks for no update in return.
  const std::vector<std::uint8_t> key_update = {24, 0, 0, 1, 0};
  struct Case {
    std::string name;
    bool to_client;
    bool after_handshake;
    // Used for every delivery in the case, and for the whole handshake when the message comes
    // after it.
    std::size_t chunk;
  };
  const Case cases[] = {
      {"client, after the handshake", true, true, SIZE_MAX},
      {"server, after the handshake, byte by byte", false, true, 1},
      {"client, behind the server's Handshake flight, in 7-byte pieces", true, false, 7},
      {"server, behind the ClientHello", false, false, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = start(default_setup());
    Peer& to = c.to_client ? pair.client : pair.server;
    Peer& from = c.to_client ? pair.server : pair.client;
    if (c.after_handshake) {
      run(pair.client, pair.server, c.chunk);
      ASSERT_FALSE(pair.client.error || pair.server.error);
      // Replaces whatever the last write_all left in the Data space, so the KeyUpdate is the first
      // message read there.
      from.unsent[2] = key_update;
    } else {
      // The ClientHello is needed in both remaining cases: either the message is attached to it,
      // or the server must read it before it has a flight of its own.
      write_all(pair.client);
      if (c.to_client) {
        deliver(pair.client, pair.server);
        write_all(pair.server);
      }
      // The message goes behind real handshake bytes: the server's Handshake flight in space 1, or
      // the ClientHello in space 0.
      std::size_t space = c.to_client ? 1 : 0;
      ASSERT_FALSE(from.unsent[space].empty());
      // In 7-byte pieces the end of the flight and the start of this message can share a piece, so
      // the check has to follow message boundaries, not read boundaries.
      from.unsent[space].insert(from.unsent[space].end(), key_update.begin(), key_update.end());
    }
    deliver(from, to, c.chunk);
    ASSERT_TRUE(to.error);
    EXPECT_EQ(to.error->code, Code::crypto(10)) << to_string(*to.error);
    EXPECT_FALSE(to.error->reason.empty());
  }
  // The same cuts without a KeyUpdate complete the handshake.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}}) {
    // A control for the cases above: it shows that the refusals come from the message and not from
    // the cutting.
    Pair pair = start(default_setup());
    run(pair.client, pair.server, chunk);
    ASSERT_FALSE(pair.client.error || pair.server.error) << chunk;
    EXPECT_FALSE(pair.client.session->is_handshaking() || pair.server.session->is_handshaking());
  }
}

// Two handshakes. The first connects to an address and has the client present a certificate; the
// second replaces the client's trust anchors with a verifier that pins the server's certificate.
TEST(TlsHandshake, AddressesVerifiersAndClientCertificates) {
  const test::TestCertificate client_cert = test::make_test_certificate("client.test");
  HandshakeSetup setup = default_setup();
  setup.server_name = "127.0.0.1";  // checked against the certificate's IP address
  std::vector<std::uint8_t> seen_by_server;
  // A client certificate is not checked against a name, so the verifier receives an empty one.
  // Returning name.empty() makes the handshake itself fail if a name turns up.
  setup.server.client_verifier = [&seen_by_server](std::span<const platform::Bytes> chain, std::string_view name) {
    seen_by_server.assign(chain[0].view().begin(), chain[0].view().end());
    return name.empty();
  };
  setup.client.certificate_chain_pem = client_cert.certificate_pem;
  setup.client.private_key_pem = platform::SecretString(client_cert.private_key_pem);
  Pair pair = start(std::move(setup));
  run(pair.client, pair.server);
  ASSERT_FALSE(pair.client.error) << to_string(*pair.client.error);
  ASSERT_FALSE(pair.server.error) << to_string(*pair.server.error);
  // The verifier and peer_identity, checked next, must both show the certificate the client was
  // given.
  EXPECT_EQ(seen_by_server, client_cert.certificate_der);
  auto chain = pair.server.session->peer_identity();
  ASSERT_TRUE(chain);
  EXPECT_TRUE(std::ranges::equal((*chain)[0].view(), client_cert.certificate_der));
  EXPECT_FALSE(pair.server.session->handshake_data()->server_name);  // no SNI for an address

  // A pinning verifier sees the chain and the name asked for.
  HandshakeSetup pinned = default_setup();
  // With no anchors left, acceptance depends on the pin alone.
  pinned.client.trust_anchors_pem.clear();
  std::string asked;
  pinned.client.verifier = [&asked](std::span<const platform::Bytes> chain, std::string_view name) {
    // Recorded so that the test can check that the verifier ran and received the configured server
    // name.
    asked = name;
    return std::ranges::equal(chain[0].view(), server_certificate().certificate_der);
  };
  Pair pinned_pair = start(std::move(pinned));
  run(pinned_pair.client, pinned_pair.server);
  EXPECT_FALSE(pinned_pair.client.error);
  EXPECT_EQ(asked, "localhost");
}

// The limit of 1 is below the minimum of 2 that QUIC allows. The error comes from
// transport_parameters when the server reads the values, so the test asks there and not in the
// peer's error.
TEST(TlsHandshake, PeerTransportParametersAreChecked) {
  HandshakeSetup setup = default_setup();
  setup.client_params.active_connection_id_limit = VarInt::constant(1);
  Pair pair = start(std::move(setup));
  run(pair.client, pair.server);
  auto params = pair.server.session->transport_parameters();
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error(), TransportError::TRANSPORT_PARAMETER_ERROR("illegal value"));
}

// Covers what is decided before any handshake byte: versions and server names in start_session,
// the salt behind the Initial keys, and settings that no configuration can be built from.
TEST(TlsConfig, SessionStartAndSuiteChecks) {
  HandshakeSetup setup = default_setup();
  auto tls = TlsClientConfig::build(setup.client);
  ASSERT_TRUE(tls);
  auto config = QuicClientConfig::try_from(*tls);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->initial_suite(), CipherSuite::Aes128GcmSha256);
  TransportParameters params = local_params();

  struct Case {
    std::uint32_t version;
    std::string name;
    // Empty when the session must start; otherwise the exact error expected.
    std::optional<ConnectError> error;
  };
  // 0xff00001c is draft 28, one below the oldest draft accepted here. "::1" passes as an address,
  // while a space, an empty name and a leading hyphen are refused with the name repeated in the
  // error.
  for (const Case& c : {Case{QUIC_VERSION_1, "localhost", std::nullopt}, Case{0xff00001c, "localhost",
                                                                               ConnectError{ConnectError::Kind::UnsupportedVersion, {}}},
                        Case{QUIC_VERSION_1, "bad name!", ConnectError::invalid_server_name("bad name!")},
                        Case{QUIC_VERSION_1, "", ConnectError::invalid_server_name("")},
                        Case{QUIC_VERSION_1, "::1", std::nullopt}, Case{QUIC_VERSION_1, "relay-1.example.org", std::nullopt},
                        Case{QUIC_VERSION_1, "-a.example", ConnectError::invalid_server_name("-a.example")}}) {
    auto session = (*config)->start_session(c.version, c.name, params);
    EXPECT_EQ(session.has_value(), !c.error) << c.name;
    if (c.error && !session) {
      EXPECT_EQ(session.error(), *c.error);
    }
  }
  EXPECT_EQ(to_string(ConnectError::invalid_server_name("bad name!")), "invalid server name: bad name!");

  // Draft 32 still uses the draft-29 salt, draft 33 that of version 1.
  ConnectionId dcid(platform::random_array<8>());
  // The second value selects the salt expected for that version.
  for (auto [version, tls_version] : {std::pair{0xff000020u, TlsVersion::Draft29}, std::pair{0xff000021u, TlsVersion::V1}}) {
    auto session = (*config)->start_session(version, "localhost", params);
    ASSERT_TRUE(session);
    Keys ours = (*session)->initial_keys(dcid, Side::Client);
    // Derived by the free function, without a session, so a wrong salt on the session's side makes
    // the packets in expect_same_keys fail to open.
    Keys server = initial_keys(tls_version, dcid, Side::Server);
    expect_same_keys(ours, server);
  }
  EXPECT_EQ(to_string(ConnectError{ConnectError::Kind::UnsupportedVersion, {}}), "unsupported QUIC version");

  // Without TLS_AES_128_GCM_SHA256 no Initial packet could be protected.
  TlsClientSettings no_aes128;
  no_aes128.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-AES-128-GCM";
  no_aes128.trust_anchors_pem = server_certificate().certificate_pem;
  // The TLS configuration itself builds, as the priority string is valid; the refusal comes from
  // the QUIC layer on top.
  auto refused = QuicClientConfig::try_from(*TlsClientConfig::build(std::move(no_aes128)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NoInitialCipherSuite{false});

  TlsClientSettings bad;
  // An unparsable priority string is reported by build, before any session exists.
  bad.priority = "NOT-A-PRIORITY";
  EXPECT_FALSE(TlsClientConfig::build(std::move(bad)));
  TlsServerSettings no_key;
  // A certificate without its private key cannot sign a handshake, so the server configuration is
  // refused as a whole.
  no_key.certificate_chain_pem = server_certificate().certificate_pem;
  EXPECT_FALSE(TlsServerConfig::build(std::move(no_key)));
}

}  // namespace
}  // namespace veltra_proto::crypto
