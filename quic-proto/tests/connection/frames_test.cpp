// Frames of 1-RTT packets: every refusal with its code and reason, and the frames whose
// effects reach beyond the stream set (ACK_FREQUENCY, identifiers, path validation, close).

#include <gtest/gtest.h>

#include "../log_capture.hpp"
#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace {

using log_capture::LogCapture;

// Frame bytes from a type and variable-length integers.
std::vector<std::uint8_t> frame_bytes(std::initializer_list<std::uint64_t> values) {
  std::vector<std::uint8_t> out;
  // The frame type goes through the same variable-length encoding as the fields, so 0x05 stays one
  // byte while 0xaf, being above 63, becomes the two bytes 0x40 0xaf.
  for (std::uint64_t v : values) put_var(out, v);
  return out;
}

// Encodes a NEW_CONNECTION_ID frame whose 8-byte identifier starts with the low byte of its
// sequence number. Tests read that byte back through remote_cid().view()[0] to learn which
// identifier is in use, which works only for sequences below 256. The reset token is marked the
// same way, so repeating a sequence gives identical bytes.
std::vector<std::uint8_t> new_cid_frame(std::uint64_t sequence, std::uint64_t retire_prior_to) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 8> id{};
  id[0] = static_cast<std::uint8_t>(sequence);
  id[1] = 0xc1;
  frame::ResetTokenBytes token{};
  token[0] = static_cast<std::uint8_t>(sequence);
  frame::NewConnectionId{sequence, retire_prior_to, ConnectionId(id), token}.encode(out);
  return out;
}

// The side that receives the frames and is expected to close; the other side seals and sends them.
enum class To : std::uint8_t { Server, Client };

// Runs a table of bad frames, each against its own established pair, and compares the receiver's
// close code and reason with the row. A row may only hold frames that reach the check it names,
// because an earlier refusal would close the connection with a different reason.
TEST(ConnectionFrames, EveryRefusalClosesWithItsCodeAndReason) {
  struct Case {
    std::string_view name;
    To to;
    std::vector<std::uint8_t> frames;
    Code code;
    std::string_view reason;
  };
  // The highest stream count that is accepted. The rows below use one more than this, and
  // LimitsAtTheirEdgesAreAccepted uses the value itself, so together they pin the boundary from
  // both sides.
  const std::uint64_t two_60 = std::uint64_t{1} << 60;
  // The server can only receive on this stream and the client can only send on it. That is why
  // STOP_SENDING is wrong when it reaches the server, and STREAM_DATA_BLOCKED is wrong when it
  // reaches the client.
  const StreamId client_uni(Side::Client, Dir::Uni, 0);
  const StreamId server_bidi(Side::Server, Dir::Bi, 0);
  const StreamId server_uni(Side::Server, Dir::Uni, 0);
  std::vector<std::uint8_t> fifty_one;
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    auto f = new_cid_frame(seq, 0);
    fifty_one.insert(fifty_one.end(), f.begin(), f.end());
  }
  // Numeric rows sit just outside their limit: the ACK_FREQUENCY row asks for 999 microseconds
  // where 1000 is accepted, and the stream limit rows carry 2^60 + 1. The 0x12 row concerns
  // bidirectional streams and the 0x17 row unidirectional ones, so both directions are covered.
  const std::vector<Case> cases = {
      {"STOP_SENDING on a stream only the peer sends on", To::Server,
       frame_bytes({0x05, client_uni.value(), 0}), Code::STREAM_STATE_ERROR, "STOP_SENDING on recv-only stream"},
      {"STOP_SENDING on a stream we never opened", To::Server, frame_bytes({0x05, server_bidi.value(), 0}),
       Code::STREAM_STATE_ERROR, "STOP_SENDING on unopened stream"},
      {"NEW_TOKEN from a client", To::Server, frame_bytes({0x07, 2, 'a', 'b'}), Code::PROTOCOL_VIOLATION,
       "client sent NEW_TOKEN"},
      {"MAX_STREAMS beyond 2^60", To::Server, frame_bytes({0x12, two_60 + 1}), Code::FRAME_ENCODING_ERROR,
       "unrepresentable stream limit"},
      {"STREAMS_BLOCKED beyond 2^60", To::Server, frame_bytes({0x17, two_60 + 1}), Code::FRAME_ENCODING_ERROR,
       "unrepresentable stream limit"},
      {"STREAM_DATA_BLOCKED on our send-only stream", To::Client, frame_bytes({0x15, client_uni.value(), 0}),
       Code::STREAM_STATE_ERROR, "STREAM_DATA_BLOCKED on send-only stream"},
      // The frame decoder already refuses Retire Prior To above the sequence number.
      {"NEW_CONNECTION_ID retiring what it does not issue", To::Server, new_cid_frame(1, 2),
       Code::FRAME_ENCODING_ERROR, "malformed"},
      {"NEW_CONNECTION_ID beyond the window", To::Server, new_cid_frame(9, 0), Code::CONNECTION_ID_LIMIT_ERROR, ""},
      {"ACK_FREQUENCY below the timer granularity", To::Server, frame_bytes({0xaf, 0, 2, 999, 1}),
       Code::PROTOCOL_VIOLATION, "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"},
      {"HANDSHAKE_DONE from a client", To::Server, frame_bytes({0x1e}), Code::PROTOCOL_VIOLATION,
       "client sent HANDSHAKE_DONE"},
      {"an unknown frame type", To::Server, frame_bytes({0x21}), Code::FRAME_ENCODING_ERROR, "invalid frame ID"},
      {"an empty NEW_TOKEN", To::Client, frame_bytes({0x07, 0}), Code::FRAME_ENCODING_ERROR, "empty token"},
  };
  (void)server_uni;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal closes the connection for good, so a pair can't be shared between rows.
    ConnectionPair pair;
    pair.handshake();
    Connection& to = c.to == To::Server ? *pair.server : *pair.client;
    Connection& from = c.to == To::Server ? *pair.client : *pair.server;
    pair.send_1rtt(from, to, c.frames);
    const auto error = close_error(to);
    // ASSERT_TRUE guards the dereferences below, and on failure it leaves the whole test, so later
    // rows don't run. The trace set above tells which row it was.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->reason, c.reason);
  }
}

// The frame is well formed, with sequence 1 retiring nothing, and other tests see the same frame
// accepted. Only the zero identifier length turns it into a violation.
TEST(ConnectionFrames, NewConnectionIdWithZeroLengthIdentifiersIsAViolation) {
  Endpoints setup;
  // Has to be set before the pair is built, since the connections are created from this setup.
  setup.cid_len = 0;
  ConnectionPair pair(setup);
  pair.handshake();
  pair.send_1rtt(*pair.client, *pair.server, new_cid_frame(1, 0));
  const auto error = close_error(*pair.server);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, Code::PROTOCOL_VIOLATION);
  EXPECT_EQ(error->reason, "NEW_CONNECTION_ID when CIDs aren't in use");
}

// Sends a CRYPTO frame and then an application close, each in a 0-RTT packet to its own
// established server. Both frame types are legal in 1-RTT packets, so the refusal depends on the
// packet type alone.
TEST(ConnectionFrames, CryptoAndApplicationCloseAreRefusedIn0Rtt) {
  const ConnectionId key_id(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::uint8_t> crypto_frame;
  frame::Crypto{0, text("x")}.encode(crypto_frame);
  std::vector<std::uint8_t> application_close;
  frame::encode(frame::Close(frame::ApplicationClose{VarInt::constant(1), {}}), application_close, 100);
  for (const auto& frames : {crypto_frame, application_close}) {
    ConnectionPair pair;
    pair.handshake();
    // 0-RTT keys on both ends, made up for the test.
    crypto::Keys sender = crypto::initial_keys(crypto::TlsVersion::V1, key_id, Side::Client);
    // Both key sets come from the same identifier but opposite sides, so what the sender's local
    // keys seal, the receiver's remote keys open.
    crypto::Keys receiver = crypto::initial_keys(crypto::TlsVersion::V1, key_id, Side::Server);
    // Only the remote halves are installed, because 0-RTT data flows from client to server and the
    // server never seals with these keys.
    Access::zero_rtt_crypto(*pair.server) =
        crypto::ZeroRttCrypto{std::move(receiver.header.remote), std::move(receiver.packet.remote)};
    // The same number 40 is passed to seal_packet below. The packet number enters the AEAD nonce,
    // so if the header and the sealing disagreed, the server could not open the packet and would
    // never see the frame.
    const PacketNumber number(PacketNumber::Width::U32, 40);
    const Header header = packet::LongHeader{packet::LongHeaderType::ZeroRtt, pair.client->remote_cid(),
                                             pair.client->local_handshake_cid(), number, crypto::QUIC_VERSION_1};
    pair.deliver(*pair.server, seal_packet(header, frames, *sender.packet.local, *sender.header.local, 40));
    const auto error = close_error(*pair.server);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, Code::PROTOCOL_VIOLATION);
    EXPECT_EQ(error->reason, "illegal frame type in 0-RTT");
  }
}

TEST(ConnectionFrames, LimitsAtTheirEdgesAreAccepted) {
  ConnectionPair pair;
  pair.handshake();
  // Takes the events left over from the handshake, so that the single event expected below can
  // only come from MAX_STREAMS.
  pair.events(*pair.client);
  const std::uint64_t two_60 = std::uint64_t{1} << 60;
  pair.send_1rtt(*pair.server, *pair.client, frame_bytes({0x12, two_60}));
  EXPECT_TRUE(pair.client->state().is_established());
  auto events = pair.events(*pair.client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stream, streams::StreamEvent::available(Dir::Bi));
  // A count not above the limit changes nothing.
  pair.send_1rtt(*pair.server, *pair.client, frame_bytes({0x12, 5}));
  // The limit already stands at 2^60, so a later 5 neither lowers it nor raises another event, and
  // it is no error either.
  EXPECT_TRUE(pair.events(*pair.client).empty());
  // ACK_FREQUENCY of exactly 1 ms is fine.
  pair.send_1rtt(*pair.client, *pair.server, frame_bytes({0xaf, 0, 2, 1000, 1}));
  EXPECT_TRUE(pair.server->state().is_established());
}

TEST(ConnectionFrames, AckFrequencyAppliesOnlyNewerSequenceNumbers) {
  ConnectionPair pair;
  pair.handshake();
  // References into the live server, so each check below sees the state left by the packet sent
  // just before it.
  auto& ack_frequency = Access::ack_frequency(*pair.server);
  const auto& acks = pair.server->space(SpaceId::Data).pending_acks;
  // The fields after the type are the sequence number, the ack-eliciting threshold, the requested
  // delay in microseconds and the reordering threshold. Here 40'000 microseconds must show up as
  // 40 ms.
  pair.send_1rtt(*pair.client, *pair.server, frame_bytes({0xaf, 3, 5, 40'000, 2}));
  EXPECT_EQ(ack_frequency.max_ack_delay(), std::chrono::milliseconds(40));
  EXPECT_EQ(acks.ack_eliciting_threshold(), 5u);
  EXPECT_EQ(acks.reordering_threshold(), 2u);
  // Every value except the sequence number differs from the first frame, so applying it by mistake
  // would change the delay to 10 ms.
  pair.send_1rtt(*pair.client, *pair.server, frame_bytes({0xaf, 3, 9, 10'000, 9}));
  EXPECT_EQ(ack_frequency.max_ack_delay(), std::chrono::milliseconds(40)) << "same sequence: ignored";
  pair.send_1rtt(*pair.client, *pair.server, frame_bytes({0xaf, 4, 9, 10'000, 9}));
  EXPECT_EQ(ack_frequency.max_ack_delay(), std::chrono::milliseconds(10));
  EXPECT_EQ(acks.ack_eliciting_threshold(), 9u);
}

TEST(ConnectionFrames, AckFrequencyDelaysAreClampedToTheLargestMaxAckDelay) {
  // 2^14 milliseconds is 16'384 ms, or 16'384'000 microseconds. The cases cover the smallest
  // delay, this value exactly, one microsecond more, and the largest integer a frame can carry;
  // the last two must both come out as 16'384 ms.
  constexpr std::uint64_t LARGEST_MILLIS = std::uint64_t{1} << 14;
  struct Case {
    std::uint64_t requested_micros;
    std::chrono::milliseconds applied;
  };
  for (const Case& c : {Case{1'000, std::chrono::milliseconds(1)}, Case{LARGEST_MILLIS * 1'000, std::chrono::milliseconds(LARGEST_MILLIS)},
                        Case{LARGEST_MILLIS * 1'000 + 1, std::chrono::milliseconds(LARGEST_MILLIS)},
                        Case{VarInt::MAX, std::chrono::milliseconds(LARGEST_MILLIS)}}) {
    SCOPED_TRACE(c.requested_micros);
    ConnectionPair pair;
    pair.handshake();
    // An ack-eliciting packet first, so the delayed-ACK timer is running when the request
    // arrives and is re-armed by it.
    pair.send_1rtt(*pair.client, *pair.server, frame_bytes({0x01}));
    pair.send_1rtt(*pair.client, *pair.server, frame_bytes({0xaf, 1, 10, c.requested_micros, 1}));
    ASSERT_TRUE(pair.server->state().is_established());
    EXPECT_EQ(Access::ack_frequency(*pair.server).max_ack_delay(), c.applied);
    const auto armed = Access::timers(*pair.server).get(Timer::MaxAckDelay);
    ASSERT_TRUE(armed);
    // An upper bound only: whatever moment the deadline counts from, it must not lie further ahead
    // than the applied delay. An unclamped VarInt::MAX would break this.
    EXPECT_LE(*armed, pair.now + c.applied);
  }
}

// The retirements caused by one frame are added to those still queued. Four are added here, so 46
// queued ones end at exactly 50 and pass, while 47 would make 51 and close the connection.
TEST(ConnectionFrames, QueuedRetirementsAreCappedAtFifty) {
  for (std::uint64_t queued : {46u, 47u}) {
    SCOPED_TRACE(queued);
    ConnectionPair pair;
    pair.handshake();
    auto& retire = Access::space(*pair.client, SpaceId::Data).pending.retire_connection_ids;
    // Filler entries written straight into the client's queue; only their number matters. The
    // client transmits nothing afterwards, so none of them leaves the queue before the size is
    // checked.
    retire.assign(queued, 0);
    // Identifiers 1 to 4, then one that retires every earlier one (0 to 3 in the window).
    std::vector<std::uint8_t> frames;
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      auto f = new_cid_frame(seq, 0);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    pair.send_1rtt(*pair.server, *pair.client, frames);
    ASSERT_TRUE(pair.client->state().is_established());
    // Sequence 4 with Retire Prior To 4 drops sequences 0, 1, 2 and 3 at once, which is where the
    // four new retirements come from. The client then has to move to identifier 4, the only one
    // left.
    pair.send_1rtt(*pair.server, *pair.client, new_cid_frame(4, 4));
    if (queued + 4 <= 50) {
      EXPECT_TRUE(pair.client->state().is_established());
      EXPECT_EQ(retire.size(), 50u);
      EXPECT_EQ(pair.client->remote_cid().view()[0], 4);
    } else {
      const auto error = close_error(*pair.client);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, Code::CONNECTION_ID_LIMIT_ERROR);
      EXPECT_EQ(error->reason, "queued too many retired CIDs");
    }
  }
}

// Only the handshake identifier is retired, whichever order the client's identifiers come
// in (some clients issue them in descending order).
TEST(ConnectionFrames, ServerLeavesTheHandshakeIdentifierAsSoonAsAnotherArrives) {
  for (const std::vector<std::uint64_t>& order : {std::vector<std::uint64_t>{1, 2, 3, 4}, {4, 3, 2, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    ConnectionPair pair;
    pair.handshake();
    const ConnectionId first = pair.server->remote_cid();
    // Each identifier travels in a packet of its own, so the server has to choose when it knows
    // only the first of them.
    for (std::uint64_t sequence : order) pair.send_1rtt(*pair.client, *pair.server, new_cid_frame(sequence, 0));
    EXPECT_NE(pair.server->remote_cid(), first);
    // The first byte of an identifier is its sequence number: 1 is in use for the ascending order
    // and 4 for the descending one. Later arrivals must not cause another switch.
    EXPECT_EQ(pair.server->remote_cid().view()[0], order.front());
    const auto& retire = pair.server->space(SpaceId::Data).pending.retire_connection_ids;
    // Sequence 0 is the identifier from the handshake. Exactly one entry shows that the others
    // were stored as spares and not retired.
    EXPECT_EQ(retire, std::vector<std::uint64_t>{0});
    ASSERT_TRUE(pair.server->state().is_established());
  }
}

// Covers three things in turn: the server answering a challenge from a peer without the
// ACK-frequency extension, the client answering one from a peer with it, and the server checking a
// response against its own outstanding challenge.
TEST(ConnectionFrames, PathChallengeOnTheActivePathAsksForAnAnswerAndResponsesMustMatch) {
  ConnectionPair pair;
  pair.handshake();
  std::vector<std::uint8_t> challenge = {0x1a, 1, 2, 3, 4, 5, 6, 7, 8};
  // Without min_ack_delay the peer counts as lacking the ACK-frequency extension, so the server
  // must fall back to a plain PING beside its answer.
  Access::peer_params(*pair.server).min_ack_delay.reset();
  pair.send_1rtt(*pair.client, *pair.server, challenge);
  EXPECT_TRUE(pair.server->space(SpaceId::Data).ping_owed);
  EXPECT_FALSE(pair.server->space(SpaceId::Data).immediate_ack_owed);
  EXPECT_FALSE(Access::path_responses(*pair.server).empty());

  // With the ACK-frequency extension the answer carries IMMEDIATE_ACK instead.
  Access::peer_params(*pair.client).min_ack_delay = VarInt::constant(1000);
  pair.send_1rtt(*pair.server, *pair.client, challenge);
  EXPECT_TRUE(pair.client->space(SpaceId::Data).immediate_ack_owed);
  EXPECT_FALSE(pair.client->space(SpaceId::Data).ping_owed);

  // A response with the right token from another address does not validate.
  Access::path(*pair.server).validated = false;
  // The eight response bytes 1 to 8 read as a big-endian integer give this value, so the token in
  // both responses below matches and only the sender's address differs.
  Access::path(*pair.server).challenge = 0x0102030405060708;
  LogCapture logs("veltra_proto::connection=debug");
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x1b, 1, 2, 3, 4, 5, 6, 7, 8}), address(7, 7));
  EXPECT_EQ(logs.of("ignoring invalid PATH_RESPONSE").size(), 1u);
  EXPECT_FALSE(pair.server->path().validated);
  // The same token from the client's usual address now validates the path. This also shows that
  // the ignored response left the challenge in place, since a cleared one could not have matched
  // here.
  pair.send_1rtt(*pair.client, *pair.server, {0x1b, 1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(pair.server->path().validated);
  EXPECT_FALSE(pair.server->path().challenge);
}

// The close comes first in the packet and the STREAM frame second, so a stream entry on the server
// proves that the rest of the packet was still processed after the connection began draining.
TEST(ConnectionFrames, FramesAfterAPeersCloseStillTakeEffect) {
  ConnectionPair pair;
  pair.handshake();
  const StreamId stream(Side::Client, Dir::Bi, 0);
  std::vector<std::uint8_t> frames;
  frame::Close close = frame::ApplicationClose{VarInt::constant(3), text("done")};
  frame::encode(close, frames, 100);
  frames.push_back(0x0b);  // STREAM with length and FIN at offset 0
  put_var(frames, stream.value());
  put_var(frames, 2);
  frames.push_back('h');
  frames.push_back('i');
  pair.send_1rtt(*pair.client, *pair.server, frames);
  EXPECT_TRUE(std::holds_alternative<state::Draining>(pair.server->state().value));
  EXPECT_TRUE(Access::close_flag(*pair.server));
  EXPECT_TRUE(pair.server->streams_state().has_recv_entry(stream));
  const auto error = Access::pending_error(*pair.server);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ConnectionError::Kind::ApplicationClosed);
  // The error shown to the application is built from the peer's own close frame, so its code and
  // reason text survive unchanged.
  EXPECT_EQ(to_string(*error), "closed by peer: " + frame::to_string(std::get<frame::ApplicationClose>(close)));
}

TEST(ConnectionFrames, MigrationNeedsANonProbingNewestPacket) {
  ConnectionPair pair;
  pair.handshake();
  const SocketAddress moved = address(1, 6000);
  // Probing only: no migration.
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x1a, 1, 1, 1, 1, 1, 1, 1, 1}), moved);
  EXPECT_EQ(pair.server->remote_address(), pair.client_address);
  // Not the newest packet: no migration.
  const auto newest = pair.seal(*pair.client, SpaceId::Data, {0x01});
  // The packet number is given explicitly and lies below that of the newest packet. Both are
  // PINGs, so the age of the packet is the only thing that keeps this one from moving the path.
  const auto older = pair.seal(*pair.client, SpaceId::Data, {0x01}, 0, pair.client->space(SpaceId::Data).next_packet_number - 3);
  // The newest packet has to arrive first, and from the old address; otherwise the older one would
  // itself be the newest on arrival and would migrate the path.
  pair.deliver(*pair.server, newest);
  pair.deliver(*pair.server, older, moved);
  EXPECT_EQ(pair.server->remote_address(), pair.client_address);
  // A newest PING from the new port moves the path and starts validating both.
  pair.deliver(*pair.server, pair.seal(*pair.client, SpaceId::Data, {0x01}), moved);
  EXPECT_EQ(pair.server->remote_address(), moved);
  EXPECT_TRUE(pair.server->path().challenge);
  EXPECT_TRUE(pair.server->timer(Timer::PathValidation));
  ASSERT_TRUE(Access::prev_path(*pair.server));
  // The path in use before the move is kept with its old address, so it remains available while
  // the new one is still unproven.
  EXPECT_EQ(Access::prev_path(*pair.server)->path.remote, pair.client_address);
}

}  // namespace
}  // namespace veltra_proto::connection::test
