// The handshake between a client and a server connection, carried in CRYPTO frames of
// hand-sealed packets: keys at every level, ALPN, the exporter, transport parameters both
// ways, their checks, CRYPTO reassembly limits and the idle timeout negotiation.

#include <gtest/gtest.h>

#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace {


// True when at least one event is of this kind. Order, duplicates and payload are not looked at.
bool has_event(const std::vector<Event>& events, Event::Kind kind) {
  return std::ranges::any_of(events, [&](const Event& e) { return e.kind == kind; });
}

// Drives one handshake to the end and then compares what the two sides hold: keys, ALPN, exported
// secrets, transport parameters and events. The checks before handshake() fix the starting point,
// where the client has only Initial keys.
TEST(ConnectionHandshake, BothSidesEstablishWithTheSameKeysAlpnExporterAndParameters) {
  ConnectionPair pair;
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  EXPECT_TRUE(client.is_handshaking());
  EXPECT_EQ(client.highest_space(), SpaceId::Initial);

  pair.handshake();
  ASSERT_TRUE(client.state().is_established());
  ASSERT_TRUE(server.state().is_established());

  // Every level's keys were installed; the server dropped Initial and Handshake, the client
  // Handshake on HANDSHAKE_DONE.
  EXPECT_EQ(client.highest_space(), SpaceId::Data);
  EXPECT_EQ(server.highest_space(), SpaceId::Data);
  EXPECT_FALSE(server.space(SpaceId::Initial).crypto);
  EXPECT_FALSE(server.space(SpaceId::Handshake).crypto);
  EXPECT_FALSE(client.space(SpaceId::Handshake).crypto);
  EXPECT_TRUE(client.space(SpaceId::Data).crypto);

  // 1-RTT keys agree both ways.
  pair.send_1rtt(client, server, {0x01});
  pair.send_1rtt(server, client, {0x01});
  // The PINGs above count only if they could be decrypted. A single range also means that the
  // 1-RTT packet numbers received so far have no gap.
  EXPECT_EQ(server.space(SpaceId::Data).pending_acks.ranges().size(), 1u);
  EXPECT_EQ(client.space(SpaceId::Data).pending_acks.ranges().size(), 1u);

  const auto client_data = client.handshake_data();
  const auto server_data = server.handshake_data();
  ASSERT_TRUE(client_data && server_data);
  const std::vector<std::uint8_t> relay = {'r', 'e', 'l', 'a', 'y', '/', '1'};
  EXPECT_EQ(client_data->protocol, relay);
  EXPECT_EQ(server_data->protocol, relay);
  EXPECT_EQ(server_data->server_name, "localhost");

  // Both buffers start as zeros, so comparing them alone would also pass if neither had been
  // written. The two asserted calls rule out a reported failure first.
  std::array<std::uint8_t, 32> client_secret{}, server_secret{};
  ASSERT_TRUE(client.export_keying_material(client_secret, platform::as_bytes("label"), platform::as_bytes("ctx")));
  ASSERT_TRUE(server.export_keying_material(server_secret, platform::as_bytes("label"), platform::as_bytes("ctx")));
  EXPECT_EQ(client_secret, server_secret);

  // Each side holds what the other announced.
  EXPECT_EQ(client.peer_params().initial_max_data, pair.server_params_sent.initial_max_data);
  EXPECT_EQ(client.peer_params().stateless_reset_token, pair.server_params_sent.stateless_reset_token);
  EXPECT_EQ(client.peer_params().initial_src_cid, pair.server_params_sent.initial_src_cid);
  EXPECT_EQ(server.peer_params().initial_max_streams_bidi, pair.client_params_sent.initial_max_streams_bidi);
  EXPECT_EQ(server.peer_params().initial_src_cid, pair.client_params_sent.initial_src_cid);

  // The events are taken once and kept, because reading them empties the queue and each list is
  // searched twice.
  const auto client_events = pair.events(client);
  const auto server_events = pair.events(server);
  EXPECT_TRUE(has_event(client_events, Event::Kind::Connected));
  EXPECT_TRUE(has_event(client_events, Event::Kind::HandshakeDataAvailable));
  EXPECT_TRUE(has_event(server_events, Event::Kind::Connected));
  EXPECT_TRUE(has_event(server_events, Event::Kind::HandshakeDataAvailable));

  // The client announces the server's reset token and both ask for identifiers: the peer's
  // active_connection_id_limit (default 2) less the one in use.
  bool reset_token = false;
  // Stays empty when no request for identifiers turns up, in which case the comparison at the end
  // fails cleanly with no dereference of an empty optional.
  std::optional<std::uint64_t> wanted;
  for (const auto& event : pair.endpoint_events(client)) {
    if (const auto* token = std::get_if<endpoint_event::ResetToken>(&event.inner)) {
      reset_token = true;
      EXPECT_EQ(token->remote, pair.server_address);
    }
    if (const auto* ids = std::get_if<endpoint_event::IdentifiersWanted>(&event.inner)) wanted = ids->count;
  }
  EXPECT_TRUE(reset_token);
  EXPECT_EQ(wanted, pair.server_params_sent.active_connection_id_limit.into_inner() - 1);
}

// Unlike the tests that use hand-sealed packets, this one lets the connections build their own
// datagrams, first for the handshake and then for a stream. The first datagram is taken separately
// so its size can be checked before exchange() runs the rest.
TEST(ConnectionHandshake, ConnectionsHandshakeAndCarryAStreamThroughTheirOwnTransmissions) {
  ConnectionPair pair;
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  const auto first = pair.transmit(client);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), 1200u) << "a client's first datagram is padded to exactly 1200 bytes";
  // The datagram has already been taken from the client, so it must be handed over here;
  // exchange() would not see it again.
  pair.deliver(server, first[0]);
  pair.exchange();
  ASSERT_TRUE(client.state().is_established());
  ASSERT_TRUE(server.state().is_established());
  EXPECT_FALSE(client.space(SpaceId::Initial).crypto);
  EXPECT_FALSE(client.space(SpaceId::Handshake).crypto);
  EXPECT_EQ(client.peer_params().initial_max_data, pair.server_params_sent.initial_max_data);
  EXPECT_EQ(server.peer_params().initial_max_data, pair.client_params_sent.initial_max_data);

  // Opening the stream is dereferenced unchecked, which relies on the established state asserted
  // above and on the server's announced stream limit leaving room for one.
  const StreamId id = *client.streams().open(Dir::Bi);
  ASSERT_TRUE(client.send_stream(id).write(platform::as_bytes("hello over quic")));
  ASSERT_TRUE(client.send_stream(id).finish());
  pair.exchange();
  ASSERT_EQ(server.streams().accept(Dir::Bi), id);
  auto chunks = server.recv_stream(id).read(true);
  ASSERT_TRUE(chunks);
  std::string received;
  // There are two levels of emptiness: a false outer result ends the loop because nothing more can
  // be read now, and an empty inner one marks the end of the stream.
  while (auto chunk = chunks->next(1000)) {
    if (!*chunk) break;
    received.append((*chunk)->bytes.view().begin(), (*chunk)->bytes.view().end());
  }
  (void)chunks->finalize();
  EXPECT_EQ(received, "hello over quic");
  EXPECT_TRUE(client.state().is_established());
  EXPECT_TRUE(server.state().is_established());
}

// Looks at the client before any packet is exchanged. The ClientHello is then both kept in the
// handshake state and queued once at offset 0 of the Initial space, and the crypto offset already
// stands just past it, so further bytes would continue from there.
TEST(ConnectionHandshake, ClientKeepsItsFirstInitialCryptoBytes) {
  ConnectionPair pair;
  const auto& handshake = std::get<state::Handshake>(pair.client->state().value);
  ASSERT_TRUE(handshake.client_hello);
  const auto& queued = Access::space(*pair.client, SpaceId::Initial).pending.crypto;
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front().offset, 0u);
  EXPECT_TRUE(std::ranges::equal(queued.front().data.view(), handshake.client_hello->view()));
  EXPECT_EQ(pair.client->space(SpaceId::Initial).crypto_offset, handshake.client_hello->size());
}

TEST(ConnectionHandshake, ParametersWithForeignIdentifiersFailCidAuthentication) {
  // Eight random bytes, which for practical purposes never equal an identifier the pair uses.
  const ConnectionId stranger(platform::random_array<8>());
  {
    // The server names another original destination: the client refuses.
    Endpoints setup;
    setup.server_claimed_original_dst = stranger;
    ConnectionPair pair(setup);
    // The client sees the server's parameters only in the server's encrypted handshake messages,
    // so this case has to run the handshake.
    pair.handshake();
    const auto error = close_error(*pair.client);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Code::TRANSPORT_PARAMETER_ERROR);
    EXPECT_EQ(error->reason, "CID authentication failure");
  }
  {
    // The client names another initial source: the server refuses.
    Endpoints setup;
    setup.client_claimed_src = stranger;
    ConnectionPair pair(setup);
    // The client's parameters travel in its ClientHello, so its first flight alone is enough to
    // make the server refuse.
    pair.deliver(*pair.server, pair.flight(*pair.client));
    const auto error = close_error(*pair.server);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Code::TRANSPORT_PARAMETER_ERROR);
    EXPECT_EQ(error->reason, "CID authentication failure");
  }
}

// A TLS session whose peer sent no transport parameters, as a peer that leaves out the
// extension would have it.
class WithoutPeerParameters final : public crypto::Session {
 public:
  // Takes ownership of the real session, which must not be null because it is used unchecked.
  // Every call except transport_parameters() is passed on to it, so the TLS handshake advances
  // with real keys and only the parameters go missing.
  explicit WithoutPeerParameters(std::unique_ptr<crypto::Session> inner) : inner_(std::move(inner)) {}
  crypto::Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return inner_->initial_keys(dst_cid, side);
  }
  std::optional<crypto::HandshakeData> handshake_data() const override { return inner_->handshake_data(); }
  std::optional<std::vector<platform::Bytes>> peer_identity() const override { return inner_->peer_identity(); }
  std::optional<crypto::ZeroRttCrypto> early_crypto() const override { return inner_->early_crypto(); }
  std::optional<bool> early_data_accepted() const override { return inner_->early_data_accepted(); }
  bool is_handshaking() const override { return inner_->is_handshaking(); }
  std::expected<bool, TransportError> read_handshake(platform::ByteView data) override {
    return inner_->read_handshake(data);
  }
  // Reports success with an empty value, not an error. The session itself therefore raises
  // nothing, and the connection has to notice the absence and choose the alert on its own.
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    return std::optional<TransportParameters>{};
  }
  std::optional<crypto::Keys> write_handshake(std::vector<std::uint8_t>& out) override {
    return inner_->write_handshake(out);
  }
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    return inner_->next_1rtt_keys();
  }
  bool is_valid_retry(const ConnectionId& orig_dst_cid, platform::ByteView header,
                      platform::ByteView payload) const override {
    return inner_->is_valid_retry(orig_dst_cid, header, payload);
  }
  std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(
      platform::MutableByteView out, platform::ByteView label, platform::ByteView context) const override {
    return inner_->export_keying_material(out, label, context);
  }

 private:
  std::unique_ptr<crypto::Session> inner_;
};

// Wraps the session of one side at a time and leaves the other untouched, so the wrapped side is
// the one that must close.
TEST(ConnectionHandshake, MissingPeerParametersAreTheMissingExtensionAlertOnEitherSide) {
  for (const Side side : {Side::Client, Side::Server}) {
    SCOPED_TRACE(debug_name(side));
    Endpoints setup;
    auto without = [](std::unique_ptr<crypto::Session> inner) -> std::unique_ptr<crypto::Session> {
      return std::make_unique<WithoutPeerParameters>(std::move(inner));
    };
    (side == Side::Client ? setup.wrap_client_session : setup.wrap_server_session) = without;
    // The pair is built after the wrapper is set, since the sessions are created together with the
    // connections.
    ConnectionPair pair(setup);
    pair.handshake();
    const auto error = close_error(side == Side::Client ? *pair.client : *pair.server);
    ASSERT_TRUE(error);
    // 0x6d is 109, the TLS missing_extension alert. QUIC carries TLS alerts as 0x0100 plus the
    // alert number, giving 0x016d on the wire.
    EXPECT_EQ(error->code, Code::crypto(0x6d));
    EXPECT_EQ(error->reason, "transport parameters missing");
  }
}

// The client has received nothing from the server yet, so its CRYPTO stream still stands at 0 and
// the limit counts from there. Data this far ahead can't be read and would have to be buffered.
TEST(ConnectionHandshake, CryptoBeyondTheBacklogLimitIsBufferExceeded) {
  ConnectionPair pair;
  pair.deliver(*pair.server, pair.flight(*pair.client));
  std::vector<std::uint8_t> frames;
  // Ten bytes at offset 16'375 end at 16'385, one past the limit of 16'384.
  frame::Crypto{16'384 - 9, text("0123456789")}.encode(frames);
  pair.deliver(*pair.client, pair.seal(*pair.server, SpaceId::Initial, frames));
  const auto error = close_error(*pair.client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, Code::CRYPTO_BUFFER_EXCEEDED);
  EXPECT_EQ(error->reason, "");

  // Exactly at the limit is accepted.
  ConnectionPair fits;
  fits.deliver(*fits.server, fits.flight(*fits.client));
  std::vector<std::uint8_t> at_limit;
  // Ten bytes at offset 16'374 end at exactly 16'384. The client keeps them and goes on waiting
  // for the gap before them, so it is still handshaking.
  frame::Crypto{16'384 - 10, text("0123456789")}.encode(at_limit);
  fits.deliver(*fits.client, fits.seal(*fits.server, SpaceId::Initial, at_limit));
  EXPECT_TRUE(fits.client->is_handshaking());
}

TEST(ConnectionHandshake, NewCryptoDataInAnEarlierSpaceIsAProtocolViolation) {
  ConnectionPair pair;
  pair.deliver(*pair.server, pair.flight(*pair.client));
  // Precondition of the whole test: the server must already have moved past Initial, or new
  // Initial data would be perfectly legal.
  ASSERT_NE(pair.server->highest_space(), SpaceId::Initial);
  // Repeating bytes already read is fine ...
  const auto& hello = *std::get<state::Handshake>(pair.client->state().value).client_hello;
  std::vector<std::uint8_t> repeat;
  frame::Crypto{0, hello}.encode(repeat);
  // Padded to 1200 bytes, the minimum QUIC demands of datagrams carrying a client's Initial
  // packets.
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Initial, repeat, 1200));
  ASSERT_TRUE(pair.server->is_handshaking());
  // ... new ones are not.
  std::vector<std::uint8_t> fresh;
  // Starts at the first byte after the ClientHello, so all four bytes are new to the server and
  // none repeats what it has read.
  frame::Crypto{hello.size(), text("more")}.encode(fresh);
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Initial, fresh, 1200));
  const auto error = close_error(*pair.server);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(error->reason, "new data at unexpected encryption level");
}

TEST(ConnectionHandshake, IdleTimeoutIsTheSmallerOfBothSidesWhereZeroMeansNone) {
  struct Case {
    // No value means the timeout is left unset, while 0 sets it explicitly to zero. Both must
    // count as no limit, so with a peer value of 10'000 either one gives 10 seconds.
    std::optional<std::uint64_t> local_ms;
    std::uint64_t peer_ms;
    std::optional<Duration> expected;
  };
  using std::chrono::milliseconds;
  const std::uint64_t huge = VarInt::MAX;
  for (const Case& c : {Case{30'000, 0, milliseconds(30'000)}, Case{std::nullopt, 10'000, milliseconds(10'000)},
                        Case{0, 10'000, milliseconds(10'000)}, Case{std::nullopt, 0, std::nullopt},
                        Case{30'000, 10'000, milliseconds(10'000)}, Case{5'000, 10'000, milliseconds(5'000)},
                        // Peer-chosen values beyond what a duration holds saturate.
                        Case{std::nullopt, huge, Duration::max()}}) {
    SCOPED_TRACE(c.peer_ms);
    Endpoints setup;
    // The local value has to be in the configuration before the pair is built below.
    setup.client_transport->max_idle_timeout(c.local_ms ? std::optional<VarInt>(*VarInt::from_u64(*c.local_ms))
                                                        : std::nullopt);
    ConnectionPair pair(setup);
    TransportParameters params;
    params.max_idle_timeout = *VarInt::from_u64(c.peer_ms);
    // The peer's parameters are applied directly, so no handshake is needed: setting them is what
    // settles the idle timeout. With 30'000 locally and 10'000 from the peer the result is 10
    // seconds, and with 5'000 locally it is 5.
    Access::set_peer_params(*pair.client, params);
    EXPECT_EQ(pair.client->idle_timeout(), c.expected);
  }
}

}  // namespace
}  // namespace veltra_proto::connection::test
