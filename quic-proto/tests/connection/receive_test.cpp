// The receive path: drop rules, the duplicate window, stateless resets, protection errors,
// the integrity limit, Version Negotiation, Retry, closing states and ECN.

#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace {

using log_capture::LogCapture;

bool drained_event(ConnectionPair& pair, Connection& c) {
  const auto events = pair.endpoint_events(c);
  return std::ranges::count_if(events, [](const EndpointEvent& e) { return e.is_drained(); }) == 1;
}

TEST(ConnectionReceive, DuplicateWindowDropsRepeatsAndNumbersTooOldToTell) {
  ConnectionPair pair;
  pair.handshake();
  LogCapture logs("veltra_proto::connection=debug");
  auto& received = pair.server->space(SpaceId::Data).pending_acks;

  const auto packet = pair.seal(*pair.client, SpaceId::Data, {0x01}, 0, 500);
  pair.deliver(*pair.server, packet);
  pair.deliver(*pair.server, packet);
  EXPECT_EQ(logs.of("discarding possible duplicate packet").size(), 1u);

  // 128 below the largest is still in the window: accepted once.
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}, 0, 372));
  EXPECT_TRUE(received.ranges().contains(372));
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}, 0, 372));
  EXPECT_EQ(logs.of("discarding possible duplicate packet").size(), 2u);
  // 129 below is too old to tell: treated as a duplicate though never seen.
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}, 0, 371));
  EXPECT_EQ(logs.of("discarding possible duplicate packet").size(), 3u);
  EXPECT_FALSE(received.ranges().contains(371));
  EXPECT_TRUE(pair.server->state().is_established());
}

TEST(ConnectionReceive, StatelessResetIsRecognisedFromTwentyOneBytesEvenWhenThePacketDecrypts) {
  for (std::size_t size : {20u, 21u, 40u}) {
    SCOPED_TRACE(size);
    ConnectionPair pair;
    pair.handshake();
    const auto token = *pair.client->peer_params().stateless_reset_token;
    std::vector<std::uint8_t> reset(size - 16, 0x5a);
    reset[0] = 0x40 | 0x1c;
    reset.insert(reset.end(), token.begin(), token.end());
    pair.endpoint_events(*pair.client);
    pair.deliver(*pair.client, reset);
    if (size < 21) {
      EXPECT_TRUE(pair.client->state().is_established());
      continue;
    }
    EXPECT_TRUE(pair.client->is_drained());
    EXPECT_TRUE(drained_event(pair, *pair.client));
    EXPECT_FALSE(Access::close_flag(*pair.client));
    const auto events = pair.events(*pair.client);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().error, ConnectionError::reset());
  }

  // A packet that authenticates but ends in the token is a reset all the same.
  ConnectionPair pair;
  pair.handshake();
  const auto packet = pair.seal(*pair.server, SpaceId::Data, {0x01});
  ResetTokenBytes tail{};
  std::copy(packet.end() - 16, packet.end(), tail.begin());
  Access::peer_params(*pair.client).stateless_reset_token = tail;
  pair.deliver(*pair.client, packet);
  EXPECT_TRUE(pair.client->is_drained());
}

TEST(ConnectionReceive, ReservedBitsCloseTheConnectionAfterDecryption) {
  {
    ConnectionPair pair;
    pair.handshake();
    pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}, 0, std::nullopt, 0x10));
    const auto close = close_error(*pair.server);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, Code::PROTOCOL_VIOLATION);
    EXPECT_EQ(close->reason, "reserved bits set");
    EXPECT_TRUE(Access::close_flag(*pair.server));
    EXPECT_TRUE(pair.server->timer(Timer::Close));
  }
  {
    // In a long header bit 0x04 is reserved too.
    ConnectionPair pair;
    pair.deliver(*pair.server, pair.flight(*pair.client));
    pair.deliver(*pair.client, pair.flight(*pair.server));
    pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Handshake, {0x01}, 0, std::nullopt, 0x04));
    const auto close = close_error(*pair.server);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->reason, "reserved bits set");
  }
}

TEST(ConnectionReceive, AuthenticationFailuresBeyondTheIntegrityLimitDrainTheConnection) {
  ConnectionPair pair;
  pair.handshake();
  LogCapture logs("veltra_proto::connection=debug");
  const std::uint64_t limit = pair.server->space(SpaceId::Data).crypto->packet.local->integrity_limit();
  Access::authentication_failures(*pair.server) = limit - 1;
  auto garbled = [&] {
    auto packet = pair.seal(*pair.client, SpaceId::Data, {0x01});
    packet.back() ^= 1;
    return packet;
  };
  pair.deliver(*pair.server, garbled());
  EXPECT_TRUE(pair.server->state().is_established()) << "reaching the limit is allowed";
  EXPECT_EQ(logs.of("failed to authenticate packet").size(), 1u);
  pair.deliver(*pair.server, garbled());
  EXPECT_TRUE(pair.server->is_drained());
  EXPECT_FALSE(Access::close_flag(*pair.server));
  const auto error = Access::pending_error(*pair.server);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED("integrity limit violated")));
}

TEST(ConnectionReceive, PacketsWithoutKeysOrTooEarlyAreDropped) {
  ConnectionPair pair;
  pair.deliver(*pair.server, pair.flight(*pair.client));
  pair.deliver(*pair.client, pair.flight(*pair.server));
  ASSERT_TRUE(pair.client->space(SpaceId::Data).crypto);
  LogCapture logs("veltra_proto::connection=trace");
  // The server is still in the handshake: a 1-RTT packet goes unread, without an error.
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}));
  EXPECT_TRUE(pair.server->is_handshaking());
  EXPECT_TRUE(pair.server->space(SpaceId::Data).pending_acks.ranges().empty());

  pair.handshake();
  ASSERT_TRUE(pair.server->state().is_established());
  // The server dropped its Initial keys: a late Initial goes unread.
  const auto late = pair.seal(*pair.client, SpaceId::Initial, {0x01}, 1200);
  pair.deliver(*pair.server, late);
  EXPECT_EQ(logs.of("discarding unexpected Initial packet (1200 bytes)").size(), 1u);
  EXPECT_TRUE(pair.server->state().is_established());

  // A short packet that authenticates while the handshake still runs is dropped too.
  Access::state(*pair.client).value = state::Handshake{};
  pair.deliver(*pair.client, pair.seal(*pair.server, SpaceId::Data, {0x01}));
  EXPECT_EQ(logs.of("dropping short packet during handshake").size(), 1u);
  EXPECT_TRUE(pair.client->is_handshaking());
}

TEST(ConnectionReceive, PacketsFromAnotherAddressDuringTheHandshakeAreDropped) {
  ConnectionPair pair;
  pair.deliver(*pair.server, pair.flight(*pair.client));
  LogCapture logs("veltra_proto::connection=trace");
  pair.deliver(*pair.client, pair.flight(*pair.server), address(9, 9));
  EXPECT_EQ(logs.of("discarding packet from unrecognized peer 192.0.2.9:9").size(), 1u);
  EXPECT_EQ(pair.client->highest_space(), SpaceId::Initial);
}

std::vector<std::uint8_t> version_negotiation(const Connection& to, std::initializer_list<std::uint32_t> versions) {
  std::vector<std::uint8_t> out = {0x80 | 0x40 | 0x0a, 0, 0, 0, 0};
  out.push_back(static_cast<std::uint8_t>(to.local_handshake_cid().size()));
  out.insert(out.end(), to.local_handshake_cid().view().begin(), to.local_handshake_cid().view().end());
  out.push_back(static_cast<std::uint8_t>(to.remote_cid().size()));
  out.insert(out.end(), to.remote_cid().view().begin(), to.remote_cid().view().end());
  for (std::uint32_t v : versions) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

TEST(ConnectionReceive, VersionNegotiationWithoutOurVersionEndsTheHandshake) {
  {
    ConnectionPair pair;
    pair.deliver(*pair.client, version_negotiation(*pair.client, {0xff00001d, crypto::QUIC_VERSION_1}));
    EXPECT_TRUE(pair.client->is_handshaking()) << "a list naming our version is ignored";
  }
  {
    ConnectionPair pair;
    pair.deliver(*pair.client, version_negotiation(*pair.client, {0xff00001d, 0x6b3343cf}));
    EXPECT_TRUE(std::holds_alternative<state::Draining>(pair.client->state().value));
    EXPECT_TRUE(pair.client->timer(Timer::Close));
    const auto events = pair.events(*pair.client);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().error, ConnectionError::version_mismatch());
    EXPECT_EQ(to_string(*events.back().error), "peer doesn't implement any supported version");
  }
  {
    // Not considered once a packet was authenticated before it.
    ConnectionPair pair;
    pair.deliver(*pair.server, pair.flight(*pair.client));
    pair.deliver(*pair.client, pair.flight(*pair.server));
    pair.deliver(*pair.client, version_negotiation(*pair.client, {0x6b3343cf}));
    EXPECT_FALSE(pair.client->is_closed());
  }
  {
    // Nor ever by a server, here one whose first Initial from the client did not decrypt.
    ConnectionPair pair;
    pair.deliver(*pair.server, version_negotiation(*pair.server, {0x6b3343cf}));
    EXPECT_TRUE(pair.server->is_handshaking());
    EXPECT_FALSE(pair.server->is_closed());
  }
}

// A Retry from the server for the client's first Initial, its integrity tag computed by the
// server's TLS configuration.
std::vector<std::uint8_t> retry_packet(ConnectionPair& pair, const ConnectionId& new_cid, std::string_view token) {
  const Connection& client = *pair.client;
  std::vector<std::uint8_t> out = {0xf0, 0, 0, 0, 1};
  out.push_back(static_cast<std::uint8_t>(client.local_handshake_cid().size()));
  out.insert(out.end(), client.local_handshake_cid().view().begin(), client.local_handshake_cid().view().end());
  out.push_back(static_cast<std::uint8_t>(new_cid.size()));
  out.insert(out.end(), new_cid.view().begin(), new_cid.view().end());
  out.insert(out.end(), token.begin(), token.end());
  const auto tag = pair.server_crypto_->retry_tag(crypto::QUIC_VERSION_1, client.remote_cid(), out);
  out.insert(out.end(), tag->begin(), tag->end());
  return out;
}

TEST(ConnectionReceive, RetrySwitchesIdentifierAndTokenAndResendsTheFirstFlight) {
  ConnectionPair pair;
  Connection& client = *pair.client;
  const platform::Bytes hello = *std::get<state::Handshake>(client.state().value).client_hello;
  pair.flight(client);  // the first Initial leaves
  const ConnectionId retry_cid(platform::random_array<8>());

  pair.deliver(client, retry_packet(pair, retry_cid, "token!"));
  EXPECT_EQ(client.remote_cid(), retry_cid);
  const auto& initial = client.space(SpaceId::Initial);
  ASSERT_TRUE(initial.crypto);
  EXPECT_EQ(initial.next_packet_number, 1u) << "packet numbers continue";
  ASSERT_EQ(initial.pending.crypto.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(initial.pending.crypto.front().data.view(), hello.view()));
  EXPECT_EQ(initial.crypto_offset, hello.size());
  EXPECT_TRUE(client.is_handshaking());

  // A second Retry is not accepted once a packet was authenticated.
  const ConnectionId other(platform::random_array<8>());
  pair.deliver(client, retry_packet(pair, other, "again"));
  EXPECT_EQ(client.remote_cid(), retry_cid);

  // A forged Retry (its tag does not verify) is ignored and does not use up the one Retry
  // a client accepts.
  ConnectionPair forged;
  forged.flight(*forged.client);
  std::vector<std::uint8_t> bad = retry_packet(forged, other, "forged");
  bad.back() ^= 1;
  forged.deliver(*forged.client, bad);
  EXPECT_NE(forged.client->remote_cid(), other);
  forged.deliver(*forged.client, retry_packet(forged, retry_cid, "genuine"));
  EXPECT_EQ(forged.client->remote_cid(), retry_cid);

  // Nor does a Version Negotiation naming our version, which the client discards.
  ConnectionPair after_vn;
  after_vn.flight(*after_vn.client);
  after_vn.deliver(*after_vn.client, version_negotiation(*after_vn.client, {crypto::QUIC_VERSION_1}));
  after_vn.deliver(*after_vn.client, retry_packet(after_vn, retry_cid, "genuine"));
  EXPECT_EQ(after_vn.client->remote_cid(), retry_cid);

  // A Retry with nothing but the tag is ignored.
  ConnectionPair bare;
  bare.deliver(*bare.client, retry_packet(bare, retry_cid, ""));
  EXPECT_NE(bare.client->remote_cid(), retry_cid);
  EXPECT_TRUE(bare.client->is_handshaking());

}

// Only servers send Retry: one that reaches a server's connection is forged, and is dropped
// whether or not the client's first Initial has been read.
TEST(ConnectionReceive, ServersDropRetryPackets) {
  for (const bool initial_read : {false, true}) {
    SCOPED_TRACE(initial_read);
    ConnectionPair pair;
    Connection& server = *pair.server;
    if (initial_read) pair.deliver(server, pair.flight(*pair.client));
    const SpaceId highest = server.highest_space();
    std::vector<std::uint8_t> retry = {0xf0, 0, 0, 0, 1};
    const ConnectionId& server_cid = server.local_handshake_cid();
    retry.push_back(static_cast<std::uint8_t>(server_cid.size()));
    retry.insert(retry.end(), server_cid.view().begin(), server_cid.view().end());
    retry.push_back(0);
    retry.insert(retry.end(), 20, 0x11);
    pair.deliver(server, retry);
    EXPECT_TRUE(server.is_handshaking());
    EXPECT_FALSE(server.is_closed());
    EXPECT_EQ(server.highest_space(), highest);
    if (initial_read) {
      // The handshake goes on.
      pair.handshake();
      EXPECT_TRUE(server.state().is_established());
    }
  }
}

// Only clients send 0-RTT packets. The 0-RTT keys a client holds during the handshake would
// open its own 0-RTT packets, sent back to it by anyone on the path: a client reads none.
TEST(ConnectionReceive, ClientsDropZeroRttPackets) {
  ConnectionPair pair;
  Connection& client = *pair.client;
  pair.flight(client);
  const ConnectionId key_id(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  crypto::Keys sender = crypto::initial_keys(crypto::TlsVersion::V1, key_id, Side::Client);
  crypto::Keys receiver = crypto::initial_keys(crypto::TlsVersion::V1, key_id, Side::Server);
  Access::zero_rtt_crypto(client) =
      crypto::ZeroRttCrypto{std::move(receiver.header.remote), std::move(receiver.packet.remote)};
  const PacketNumber number(PacketNumber::Width::U32, 0);
  const Header header = packet::LongHeader{packet::LongHeaderType::ZeroRtt, client.local_handshake_cid(),
                                           client.remote_cid(), number, crypto::QUIC_VERSION_1};
  LogCapture logs("veltra_proto::connection=debug");
  pair.deliver(client, seal_packet(header, {0x01}, *sender.packet.local, *sender.header.local, 0));
  EXPECT_EQ(logs.of("dropping unexpected 0-RTT packet").size(), 1u);
  EXPECT_TRUE(client.space(SpaceId::Data).pending_acks.ranges().empty());
  EXPECT_TRUE(client.is_handshaking());
}

// Packets coalesced behind the first one of a datagram are read only when they carry its
// destination id; the others are skipped and the rest of the datagram is still read.
TEST(ConnectionReceive, CoalescedPacketsForAnotherIdentifierAreDropped) {
  {
    // During the handshake: the server's Initial, then Handshake packets for another id and
    // for the client's own.
    ConnectionPair pair;
    Connection& client = *pair.client;
    pair.deliver(*pair.server, pair.flight(client));
    pair.deliver(client, pair.flight(*pair.server));
    ASSERT_TRUE(client.space(SpaceId::Handshake).crypto);
    const auto& server_keys = *pair.server->space(SpaceId::Handshake).crypto;
    auto handshake_ping = [&](const ConnectionId& dst, std::uint64_t number) {
      const Header header =
          packet::LongHeader{packet::LongHeaderType::Handshake, dst, pair.server->local_handshake_cid(),
                             PacketNumber(PacketNumber::Width::U32, static_cast<std::uint32_t>(number)),
                             crypto::QUIC_VERSION_1};
      return seal_packet(header, {0x01}, *server_keys.packet.local, *server_keys.header.local, number);
    };
    const ConnectionId other(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9});
    auto datagram = pair.seal(*pair.server, SpaceId::Initial, {0x01});
    for (auto packet : {handshake_ping(other, 10), handshake_ping(client.local_handshake_cid(), 11)}) {
      datagram.insert(datagram.end(), packet.begin(), packet.end());
    }
    LogCapture logs("veltra_proto::connection=trace");
    pair.deliver(client, datagram);
    EXPECT_EQ(logs.of("discarding coalesced packet with mismatched destination CID: 0909090909090909 != " +
                      to_string(client.local_handshake_cid()))
                  .size(),
              1u);
    const auto& received = client.space(SpaceId::Handshake).pending_acks.ranges();
    EXPECT_FALSE(received.contains(10));
    EXPECT_TRUE(received.contains(11));
  }
  // Established: a short packet, whose id is read at the connection's own id length, behind
  // a long one for the client's id and for a longer id starting with it.
  for (const bool longer : {false, true}) {
    SCOPED_TRACE(longer);
    ConnectionPair pair;
    pair.handshake();
    Connection& client = *pair.client;
    ASSERT_TRUE(client.state().is_established());
    std::vector<std::uint8_t> dst(client.local_handshake_cid().view().begin(),
                                  client.local_handshake_cid().view().end());
    if (longer) dst.push_back(0);
    const ConnectionId key_id(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
    crypto::Keys keys = crypto::initial_keys(crypto::TlsVersion::V1, key_id, Side::Server);
    const Header first =
        packet::LongHeader{packet::LongHeaderType::Handshake, ConnectionId(platform::ByteView(dst.data(), dst.size())),
                           pair.server->local_handshake_cid(), PacketNumber(PacketNumber::Width::U32, 0),
                           crypto::QUIC_VERSION_1};
    auto datagram = seal_packet(first, {0x01}, *keys.packet.local, *keys.header.local, 0);
    const auto short_packet = pair.seal(*pair.server, SpaceId::Data, {0x01}, 0, 40);
    datagram.insert(datagram.end(), short_packet.begin(), short_packet.end());
    pair.deliver(client, datagram);
    EXPECT_EQ(client.space(SpaceId::Data).pending_acks.ranges().contains(40), !longer);
    EXPECT_TRUE(client.state().is_established());
  }
}

// A server's Initial carries no token; one with a token is forged and dropped before it is
// decrypted, so the genuine packet with the same number is still read.
TEST(ConnectionReceive, ClientsDropInitialsWithAToken) {
  ConnectionPair pair;
  Connection& client = *pair.client;
  Connection& server = *pair.server;
  pair.deliver(server, pair.flight(client));
  auto& initial = Access::space(server, SpaceId::Initial);
  std::vector<std::uint8_t> frames;
  for (const auto& crypto_frame : initial.pending.crypto.to_vector()) crypto_frame.encode(frames);
  const std::string_view token = "token";
  const Header header = packet::InitialHeader{
      server.remote_cid(), server.local_handshake_cid(),
      platform::Bytes::copy_from(platform::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())),
      PacketNumber(PacketNumber::Width::U32, 0), crypto::QUIC_VERSION_1};
  LogCapture logs("veltra_proto::connection=debug");
  pair.deliver(client, seal_packet(header, frames, *initial.crypto->packet.local, *initial.crypto->header.local,
                                   initial.next_packet_number));
  EXPECT_EQ(logs.of("discarding Initial with a token from the server").size(), 1u);
  EXPECT_FALSE(client.space(SpaceId::Handshake).crypto);
  EXPECT_NE(client.remote_cid(), server.local_handshake_cid());
  EXPECT_TRUE(client.space(SpaceId::Initial).pending_acks.ranges().empty());

  pair.handshake();
  EXPECT_TRUE(client.state().is_established());
  EXPECT_TRUE(server.state().is_established());
}

TEST(ConnectionReceive, ClosedConnectionsAnswerWithCloseAndDrainOnThePeersClose) {
  ConnectionPair pair;
  pair.handshake();
  pair.server->close(pair.now, VarInt::constant(7), text("bye"));
  ASSERT_TRUE(std::holds_alternative<state::Closed>(pair.server->state().value));
  // Once the CONNECTION_CLOSE went out, a later packet asks for it again.
  Access::close_flag(*pair.server) = false;
  pair.send_1rtt(*pair.client, *pair.server, {0x01});
  EXPECT_TRUE(Access::close_flag(*pair.server));
  // The peer's own close moves the closed side to draining.
  std::vector<std::uint8_t> close;
  frame::Close reply = frame::ConnectionClose{Code::NO_ERROR, std::nullopt, {}};
  frame::encode(reply, close, 100);
  pair.send_1rtt(*pair.client, *pair.server, close);
  EXPECT_TRUE(std::holds_alternative<state::Draining>(pair.server->state().value));
}

// Retry and Version Negotiation packets carry no frames and no protection: one whose body
// would read as a CONNECTION_CLOSE leaves a closed connection closed, on either side.
TEST(ConnectionReceive, ClosedConnectionsReadNoFramesFromRetryOrVersionNegotiation) {
  const std::vector<std::uint8_t> looks_like_close = {0x1c, 0x00, 0x00, 0x00};
  for (const bool retry : {false, true}) {
    for (const bool to_server : {false, true}) {
      SCOPED_TRACE(std::to_string(retry) + std::to_string(to_server));
      ConnectionPair pair;
      pair.handshake();
      Connection& closed = to_server ? *pair.server : *pair.client;
      closed.close(pair.now, VarInt::constant(7), text("bye"));
      std::vector<std::uint8_t> packet;
      if (retry) {
        packet = {0xf0, 0, 0, 0, 1, 0, 0};
        packet.insert(packet.end(), looks_like_close.begin(), looks_like_close.end());
        packet.insert(packet.end(), 16, 0x11);
      } else {
        packet = version_negotiation(closed, {0x1c000000});
      }
      pair.deliver(closed, packet);
      EXPECT_TRUE(std::holds_alternative<state::Closed>(closed.state().value));
    }
  }
}

TEST(ConnectionReceive, CongestionExperiencedMakesTheAckImmediate) {
  ConnectionPair pair;
  pair.handshake();
  auto& acks = Access::space(*pair.server, SpaceId::Data).pending_acks;
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}), std::nullopt, EcnCodepoint::Ect0);
  EXPECT_EQ(pair.server->space(SpaceId::Data).ecn_received_counts.ect0, 1u);
  acks.on_acks_written();
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x00, 0x00}), std::nullopt, EcnCodepoint::Ce);
  EXPECT_EQ(pair.server->space(SpaceId::Data).ecn_received_counts.ce, 1u);
  EXPECT_TRUE(acks.ack_now());
}

TEST(ConnectionReceive, EcnCountsThatDoNotAddUpTurnEcnOff) {
  struct Case {
    frame::EcnCounts counts;
    std::uint64_t newly_acked;
    std::string_view failure;  // empty: valid
  };
  const frame::EcnCounts before{10, 0, 2};
  for (const Case& c : {Case{{9, 0, 2}, 1, "peer ECT(0) count regression"},
                        Case{{10, 0, 1}, 1, "peer CE count regression"},
                        Case{{11, 0, 2}, 2, "ECN bleaching"},
                        Case{{11, 1, 2}, 1, "ECN corruption"},
                        Case{{12, 0, 2}, 2, ""},
                        Case{{11, 0, 3}, 2, ""}}) {
    SCOPED_TRACE(c.failure);
    ConnectionPair pair;
    pair.handshake();
    Access::space(*pair.server, SpaceId::Data).ecn_peer_counts = before;
    LogCapture logs("veltra_proto::connection=debug");
    const auto congestion_events = pair.server->stats().path.congestion_events;
    Access::process_ecn(*pair.server, pair.now, c.newly_acked, c.counts);
    if (c.failure.empty()) {
      EXPECT_TRUE(pair.server->path().ecn_marking);
      EXPECT_EQ(pair.server->space(SpaceId::Data).ecn_peer_counts, c.counts);
      EXPECT_EQ(pair.server->stats().path.congestion_events, congestion_events + (c.counts.ce > before.ce ? 1 : 0));
    } else {
      EXPECT_FALSE(pair.server->path().ecn_marking);
      EXPECT_EQ(pair.server->space(SpaceId::Data).ecn_peer_counts, frame::EcnCounts{});
      EXPECT_EQ(logs.of("halting ECN due to verification failure: " + std::string(c.failure)).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace veltra_proto::connection::test
