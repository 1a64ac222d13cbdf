// The relay client configuration against a relay's TLS server, in memory: both sessions
// run a real TLS 1.3 handshake, the bytes of each encryption level handed over whole.

#include "relay_lib/transport/quic/client_config.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/random.hpp"
#include "relay_lib/transport/channel_handshake.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "test_relay/tls.hpp"
#include "veltra_proto/congestion/bbr3.hpp"
#include "veltra_proto/crypto/initial.hpp"

namespace relay_lib::transport::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace vcrypto = veltra_proto::crypto;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const test_relay::SelfSignedCertificate& certificate(int which) {
  // Never the name the client asks for: relay certificates name anything.
  static const auto first = test_relay::make_self_signed_certificate("relay-7.example");
  static const auto second = test_relay::make_self_signed_certificate("relay-8.example");
  const auto& chosen = which == 0 ? first : second;
  EXPECT_TRUE(chosen.has_value());
  return *chosen;
}

veltra_proto::TransportParameters local_params(bool server) {
  veltra_proto::LocalTransportSettings settings{
      .max_concurrent_bidi_streams = veltra_proto::VarInt::constant(17),
      .max_concurrent_uni_streams = veltra_proto::VarInt::constant(1025),
      .receive_window = veltra_proto::VarInt::constant(16'777'216),
      .stream_receive_window = veltra_proto::VarInt::constant(8'388'608),
      .max_idle_timeout = veltra_proto::VarInt::constant(60'000),
      .max_udp_payload_size = veltra_proto::VarInt::constant(1472),
      .datagram_receive_limit = 32'768,
      .local_cid_len = 8,
      .initial_source_connection_id = veltra_proto::ConnectionId(platform::random_array<8>()),
      .server = std::nullopt,
  };
  if (server) {
    settings.server = veltra_proto::ServerTransportSettings{
        .original_destination_connection_id = veltra_proto::ConnectionId(platform::random_array<8>())};
  }
  return veltra_proto::TransportParameters::new_local(settings, [] { return platform::random_u64(); });
}

// One side of the handshake: the bytes it wrote, per level, not yet handed over.
struct Endpoint {
  std::unique_ptr<vcrypto::Session> session;
  std::size_t level = 0;
  std::array<Bytes, 3> unsent;
  std::optional<veltra_proto::TransportError> error;

  void collect() {
    for (;;) {
      const std::size_t at = level;
      Bytes out;
      if (session->write_handshake(out)) level = at + 1;
      if (out.empty() && at == level) return;
      unsent[at].insert(unsent[at].end(), out.begin(), out.end());
    }
  }
  void hand_to(Endpoint& peer) {
    for (Bytes& bytes : unsent) {
      if (!bytes.empty() && !peer.error) {
        auto read = peer.session->read_handshake(bytes);
        if (!read) peer.error = read.error();
      }
      bytes.clear();
    }
  }
};

// Changes the server's Handshake-level flight before the client reads it, knowing the
// ClientHello and ServerHello that precede it in the transcript.
using FlightEdit = std::function<void(const Bytes& hellos, Bytes& server_handshake_flight)>;

struct Outcome {
  Endpoint client;
  Endpoint server;
};

Outcome run_handshake(veltra_proto::crypto::TlsServerSettings relay, const FlightEdit& edit = {}) {
  auto tls = vcrypto::TlsServerConfig::build(std::move(relay));
  EXPECT_TRUE(tls) << tls.error();
  auto server_config = vcrypto::QuicServerConfig::try_from(*tls);
  EXPECT_TRUE(server_config);
  const veltra_proto::ClientConfig client_config = make_client_config();
  Outcome out;
  auto client = client_config.crypto()->start_session(vcrypto::QUIC_VERSION_1, RELAY_SERVER_NAME, local_params(false));
  auto server = (*server_config)->start_session(vcrypto::QUIC_VERSION_1, local_params(true));
  EXPECT_TRUE(client && server);
  out.client.session = std::move(*client);
  out.server.session = std::move(*server);
  Bytes hellos;
  for (int round = 0; round < 6 && !out.client.error && !out.server.error; ++round) {
    out.client.collect();
    hellos.insert(hellos.end(), out.client.unsent[0].begin(), out.client.unsent[0].end());
    out.client.hand_to(out.server);
    out.server.collect();
    hellos.insert(hellos.end(), out.server.unsent[0].begin(), out.server.unsent[0].end());
    if (edit && !out.server.unsent[1].empty()) edit(hellos, out.server.unsent[1]);
    out.server.hand_to(out.client);
    if (!out.client.session->is_handshaking() && !out.server.session->is_handshaking()) break;
  }
  return out;
}

Outcome run_handshake(test_relay::AlpnChoice choice) {
  return run_handshake(test_relay::relay_tls_server_settings(certificate(0), choice));
}

// TLS 1.3 handshake messages (RFC 8446 section 4): type, 24-bit length, body.
constexpr std::uint8_t CERTIFICATE_MESSAGE = 11;
constexpr std::uint8_t CERTIFICATE_VERIFY_MESSAGE = 15;
constexpr std::uint16_t ED25519_SCHEME = 0x0807;

void put_u24(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes message(std::uint8_t type, const Bytes& body) {
  Bytes out = {type};
  put_u24(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A Certificate message carrying the one certificate given (RFC 8446 section 4.4.2).
Bytes certificate_message(const Bytes& der) {
  Bytes body = {0};  // empty certificate_request_context
  put_u24(body, 3 + der.size() + 2);
  put_u24(body, der.size());
  body.insert(body.end(), der.begin(), der.end());
  body.insert(body.end(), {0, 0});  // no extensions
  return message(CERTIFICATE_MESSAGE, body);
}

// The server's CertificateVerify over a transcript (RFC 8446 section 4.4.3), signed by
// `signer` with Ed25519, the scheme of the relay certificates here.
Bytes certificate_verify(const Bytes& transcript, const platform::SecretString& signer_pem) {
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, transcript.data(), transcript.size(), digest.data()), 0);
  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  content.append(digest.begin(), digest.end());

  gnutls_privkey_t key = nullptr;
  EXPECT_EQ(gnutls_privkey_init(&key), 0);
  const std::string_view pem = signer_pem.expose();
  gnutls_datum_t pem_datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                           static_cast<unsigned int>(pem.size())};
  EXPECT_EQ(gnutls_privkey_import_x509_raw(key, &pem_datum, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(content.data()), static_cast<unsigned int>(content.size())};
  gnutls_datum_t signature{};
  EXPECT_EQ(gnutls_privkey_sign_data2(key, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &signature), 0);
  Bytes body = {ED25519_SCHEME >> 8, ED25519_SCHEME & 0xff, static_cast<std::uint8_t>(signature.size >> 8),
                static_cast<std::uint8_t>(signature.size)};
  body.insert(body.end(), signature.data, signature.data + signature.size);
  gnutls_free(signature.data);
  gnutls_privkey_deinit(key);
  return message(CERTIFICATE_VERIFY_MESSAGE, body);
}

// Presents `presented` in place of the server's certificate, with a CertificateVerify that
// `signer` made over the transcript the client sees. The server's Finished still covers the
// transcript the server saw, so even a correct signature ends the handshake at Finished.
FlightEdit present_and_sign(const test_relay::SelfSignedCertificate& presented,
                            const test_relay::SelfSignedCertificate& signer) {
  return [&presented, &signer](const Bytes& hellos, Bytes& flight) {
    Bytes rewritten;
    for (std::size_t at = 0; at + 4 <= flight.size();) {
      const std::size_t length = std::size_t{flight[at + 1]} << 16 | std::size_t{flight[at + 2]} << 8 | flight[at + 3];
      const Bytes original(flight.begin() + static_cast<std::ptrdiff_t>(at),
                           flight.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      if (flight[at] == CERTIFICATE_MESSAGE) {
        const Bytes replacement = certificate_message(presented.certificate_der);
        rewritten.insert(rewritten.end(), replacement.begin(), replacement.end());
      } else if (flight[at] == CERTIFICATE_VERIFY_MESSAGE) {
        Bytes transcript = hellos;
        transcript.insert(transcript.end(), rewritten.begin(), rewritten.end());
        const Bytes replacement = certificate_verify(transcript, signer.private_key_pem);
        rewritten.insert(rewritten.end(), replacement.begin(), replacement.end());
      } else {
        rewritten.insert(rewritten.end(), original.begin(), original.end());
      }
      at += 4 + length;
    }
    flight = std::move(rewritten);
  };
}

TEST(RelayQuicConfig, InitCryptoInstallsOnceWhateverTheRace) {
  std::atomic<int> installed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&installed] { installed += init_crypto() ? 1 : 0; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(installed.load(), 1);  // none when an earlier test of this binary installed it
  EXPECT_FALSE(init_crypto());
  make_client_config();
  make_client_config();
  EXPECT_FALSE(init_crypto());
  EXPECT_EQ(default_crypto_provider(), default_crypto_provider());
  EXPECT_EQ(default_crypto_provider()->library, "GnuTLS");
  EXPECT_EQ(debug_string(SkipServerVerification(default_crypto_provider())),
            "SkipServerVerification(GnuTLS " + default_crypto_provider()->version + ")");
}

TEST(RelayQuicConfig, OffersTheFiveProtocolsInOrderAsFreshLists) {
  const std::vector<Bytes> expected = {bytes_of("korvanemesh-session-batch-v1"), bytes_of("korvanemesh-session-v2"),
                                       bytes_of("korvanemesh-session-v2-0.1.169"),
                                       bytes_of("korvanemesh-session-v2-0.1.168"), bytes_of("hq-29")};
  auto first = relay_alpn_protocols();
  EXPECT_EQ(first, expected);
  first[0].push_back('!');
  EXPECT_EQ(relay_alpn_protocols(), expected);
}

TEST(RelayQuicConfig, TransportTakesTheRelaySettings) {
  const veltra_proto::TransportConfig defaults = *make_client_config().transport();
  EXPECT_EQ(defaults.max_idle_timeout(), veltra_proto::VarInt::constant(60'000));
  EXPECT_EQ(defaults.keep_alive_interval(), std::optional<platform::Duration>(5s));
  EXPECT_EQ(defaults.assumed_rtt(), 1ms);
  EXPECT_EQ(defaults.ack_frequency(),
            (veltra_proto::AckFrequencySettings{veltra_proto::VarInt::constant(1), 1ms, veltra_proto::VarInt::constant(2)}));
  EXPECT_EQ(defaults.max_concurrent_bidi_streams(), veltra_proto::VarInt::constant(17));
  EXPECT_EQ(defaults.max_concurrent_uni_streams(), veltra_proto::VarInt::constant(1'025));
  EXPECT_EQ(defaults.datagram_receive_limit(), 32'768u);
  EXPECT_EQ(defaults.stream_receive_window(), veltra_proto::VarInt::constant(8'388'608));
  EXPECT_EQ(defaults.receive_window(), veltra_proto::VarInt::constant(16'777'216));
  EXPECT_EQ(defaults.send_window(), 8'388'608u);
  EXPECT_FALSE(defaults.fair_scheduling());
  EXPECT_TRUE(defaults.adaptive_loss_recovery().has_value());
  const auto* bbr = dynamic_cast<const veltra_proto::congestion::Bbr3Config*>(
      defaults.congestion_controller_factory().get());
  ASSERT_NE(bbr, nullptr);
  EXPECT_EQ(bbr->initial_window, 12'000u);

  config::QuicConfig quic = default_relay_quic_config();
  ASSERT_TRUE(quic.validate());
  quic.idle_timeout_ms = 15'000;
  quic.max_block_size = 63;
  quic.max_concurrent_uni_streams = 7;
  quic.flow_control.stream_receive_window_bytes = 1'000'000;
  quic.initial_window = 24'000;
  const veltra_proto::TransportConfig custom = transport_config(quic, 3'000'000, 4'000'000);
  EXPECT_EQ(custom.local_idle_timeout(), std::optional<platform::Duration>(15s));
  EXPECT_EQ(custom.assumed_rtt(), 1ms);
  EXPECT_EQ(custom.datagram_receive_limit(), 16'384u);
  EXPECT_EQ(custom.max_concurrent_uni_streams(), veltra_proto::VarInt::constant(8));
  EXPECT_EQ(custom.stream_receive_window(), veltra_proto::VarInt::constant(1'000'000));
  EXPECT_EQ(custom.receive_window(), veltra_proto::VarInt::constant(3'000'000));
  EXPECT_EQ(custom.send_window(), 4'000'000u);
  EXPECT_EQ(dynamic_cast<const veltra_proto::congestion::Bbr3Config&>(*custom.congestion_controller_factory())
                .initial_window,
            24'000u);
}

// Any relay certificate is accepted (self-signed, another name); the relay sees the five
// protocols in offer order and picks the one it speaks, which sets the exporter context.
TEST(RelayQuicConfig, ASelfSignedRelayIsAcceptedWithTheProtocolItChose) {
  struct Case {
    test_relay::AlpnChoice choice;
    std::string_view negotiated;
    std::optional<std::uint8_t> version;
  };
  const std::vector<Bytes> offered = relay_alpn_protocols();
  for (const Case& c : {Case{test_relay::AlpnChoice::SessionBatchV1, SESSION_BATCH_V1, 169},
                        Case{test_relay::AlpnChoice::SessionV2, SESSION_V2, 169},
                        Case{test_relay::AlpnChoice::SessionV2_168, SESSION_V2_168, 168},
                        Case{test_relay::AlpnChoice::Hq29Only, HQ_29, std::nullopt}}) {
    SCOPED_TRACE(c.negotiated);
    Outcome out = run_handshake(c.choice);
    ASSERT_FALSE(out.client.error) << to_string(*out.client.error);
    ASSERT_FALSE(out.server.error) << to_string(*out.server.error);
    EXPECT_FALSE(out.client.session->is_handshaking());
    auto at_server = out.server.session->handshake_data();
    auto at_client = out.client.session->handshake_data();
    ASSERT_TRUE(at_server && at_client);
    EXPECT_EQ(at_server->offered_protocols, offered);
    EXPECT_EQ(at_server->server_name, std::string(RELAY_SERVER_NAME));
    ASSERT_TRUE(at_client->protocol);
    EXPECT_EQ(*at_client->protocol, bytes_of(c.negotiated));

    auto binding_of = [](const vcrypto::Session& session) {
      auto data = session.handshake_data();
      std::optional<platform::ByteView> protocol;
      if (data && data->protocol) protocol = platform::ByteView(*data->protocol);
      return channel_handshake::channel_exporter_binding(
          protocol, [&session](platform::MutableByteView out, platform::ByteView label, platform::ByteView context) {
            return session.export_keying_material(out, label, context).has_value();
          });
    };
    auto client_binding = binding_of(*out.client.session);
    auto server_binding = binding_of(*out.server.session);
    if (c.version) {
      ASSERT_TRUE(client_binding && server_binding);
      EXPECT_EQ(*client_binding, *server_binding);
    } else {
      ASSERT_FALSE(client_binding);
      EXPECT_EQ(client_binding.error().kind, channel_handshake::ChannelHandshakeErrorKind::SessionProtocolNotNegotiated);
    }
  }
}

// The chain is not judged, but the handshake signature is, with the key of the certificate
// presented: a relay presenting another self-signed certificate with that certificate's
// own signature gets past CertificateVerify (and fails only at the Finished this rewrite
// cannot forge), while a CertificateVerify made with another key than the presented
// certificate's fails there, with decrypt_error (RFC 8446 section 4.4.3).
TEST(RelayQuicConfig, AHandshakeSignatureByAnotherKeyIsRefused) {
  auto relay = test_relay::relay_tls_server_settings(certificate(0));
  relay.priority += ":-AES-256-GCM:-CHACHA20-POLY1305";  // SHA-256 transcripts
  Outcome own = run_handshake(relay, present_and_sign(certificate(1), certificate(1)));
  ASSERT_TRUE(own.client.error);
  EXPECT_EQ(own.client.error->reason, gnutls_strerror(GNUTLS_E_ERROR_IN_FINISHED_PACKET));

  Outcome other = run_handshake(relay, present_and_sign(certificate(1), certificate(0)));
  ASSERT_TRUE(other.client.error);
  EXPECT_EQ(other.client.error->code, veltra_proto::transport_error::Code::crypto(51));
  EXPECT_EQ(other.client.error->reason, gnutls_strerror(GNUTLS_E_PK_SIG_VERIFY_FAILED));
  EXPECT_TRUE(other.client.session->is_handshaking());
}

}  // namespace
}  // namespace relay_lib::transport::quic
