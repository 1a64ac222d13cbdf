// Construction draws, the timer table, closing, killing, draining after three probe
// timeouts, the idle timer, events and the error texts.

#include <gtest/gtest.h>

#include "connection_pair.hpp"

namespace veltra_proto::connection::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Reading the endpoint events also takes them off the connection's queue, so a test calls
// endpoint_events once beforehand to discard what the handshake left, and a second count sees only
// newer events.
std::size_t drained_events(ConnectionPair& pair, Connection& c) {
  const auto events = pair.endpoint_events(c);
  return static_cast<std::size_t>(std::ranges::count_if(events, [](const EndpointEvent& e) { return e.is_drained(); }));
}

// Two pairs built from one seed and one start time must draw the same key phase size, between 10
// and 999 packets. The stable ids still differ, between the pairs and between the two sides of one
// pair, so they cannot come from the seed.
TEST(ConnectionLifecycle, ConstructionDrawsFollowTheSeed) {
  ChaCha12Rng::Seed seed{};
  seed[0] = 42;
  ConnectionPair a({}, Instant(std::chrono::seconds(1000)), seed);
  ConnectionPair b({}, Instant(std::chrono::seconds(1000)), seed);
  EXPECT_EQ(a.client->key_phase_size(), b.client->key_phase_size());
  EXPECT_GE(a.client->key_phase_size(), 10u);
  EXPECT_LE(a.client->key_phase_size(), 999u);
  EXPECT_NE(a.client->stable_id(), b.client->stable_id());
  EXPECT_NE(a.client->stable_id(), a.server->stable_id());
  EXPECT_TRUE(a.client->is_handshaking());
  EXPECT_EQ(a.client->app_limited(), AppLimitedState::NotAppLimited);
}

// Expiry is inclusive: a timer fires when its instant equals the time passed in, and stays armed
// when that time is one nanosecond short. Firing also disarms it, which leaves poll_timeout with
// nothing to report.
TEST(ConnectionLifecycle, ATimerArmedAtNowFiresAndOneNanosecondLaterDoesNot) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.client;
  auto& data = Access::space(c, SpaceId::Data);
  // Cleared so that a PING owed later can only come from the KeepAlive timer. The other timers are
  // stopped too, or poll_timeout could return one of theirs.
  data.ping_owed = false;
  Access::timers(c).stop_all();
  Access::timers(c).set(Timer::KeepAlive, pair.now + nanoseconds(1));
  EXPECT_EQ(c.poll_timeout(), pair.now + nanoseconds(1));
  c.handle_timeout(pair.now);
  EXPECT_FALSE(data.ping_owed);
  c.handle_timeout(pair.now + nanoseconds(1));
  EXPECT_TRUE(data.ping_owed);
  EXPECT_FALSE(c.timer(Timer::KeepAlive));
  EXPECT_FALSE(c.poll_timeout());
}

// Both timers are due at the same instant. Idle is handled first and kills the connection, which
// must also keep Close from draining it again: one drained event, and one ConnectionLost carrying
// the timeout.
TEST(ConnectionLifecycle, IdleExpiryRunsBeforeCloseAndKillsOnce) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.client;
  // Both queues are emptied first, because the exact counts below would otherwise include events
  // from the handshake.
  pair.endpoint_events(c);
  pair.events(c);
  Access::timers(c).set(Timer::Idle, pair.now);
  Access::timers(c).set(Timer::Close, pair.now);
  c.handle_timeout(pair.now);
  EXPECT_TRUE(c.is_drained());
  EXPECT_EQ(drained_events(pair, c), 1u);
  EXPECT_FALSE(c.poll_timeout());
  const auto events = pair.events(c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Event::Kind::ConnectionLost);
  EXPECT_EQ(events[0].error, ConnectionError::timed_out());
  EXPECT_TRUE(pair.events(c).empty()) << "the error is delivered once";
}

// A second close changes neither the reason nor the deadline. The connection stays undrained until
// exactly three probe timeouts after the close, and a nanosecond earlier is too soon.
TEST(ConnectionLifecycle, CloseKeepsTheFirstReasonAndDrainsAfterThreeProbeTimeouts) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.server;
  pair.endpoint_events(c);
  c.close(pair.now, VarInt::constant(1), text("first"));
  c.close(pair.now, VarInt::constant(2), text("second"));
  // This refers into the connection's live state, so it is read before the timeout below moves the
  // state on. std::get throws if the state is not Closed, which fails the test as well.
  const auto& closed = std::get<state::Closed>(c.state().value);
  EXPECT_EQ(std::get<frame::ApplicationClose>(closed.reason).error_code, VarInt::constant(1));
  EXPECT_TRUE(Access::close_flag(c));
  const Instant drain_at = pair.now + 3 * Access::pto(c, SpaceId::Data);
  EXPECT_EQ(c.timer(Timer::Close), drain_at);
  EXPECT_EQ(c.poll_timeout(), drain_at) << "every other timer stopped";
  c.handle_timeout(drain_at - nanoseconds(1));
  EXPECT_FALSE(c.is_drained());
  c.handle_timeout(drain_at);
  EXPECT_TRUE(c.is_drained());
  EXPECT_EQ(drained_events(pair, c), 1u);
}

// A kill overrides a close still waiting for its timer: it drains at once, stops the Close timer
// and queues a single drained event. The application sees one event in all, with the kill's
// reason, so its own close reported nothing.
TEST(ConnectionLifecycle, KillAfterCloseDrainsAndReportsTheKillReason) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.server;
  pair.endpoint_events(c);
  pair.events(c);
  c.close(pair.now, VarInt::constant(1), text("bye"));
  const auto reason = ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED("confidentiality limit reached"));
  Access::kill(c, reason);
  EXPECT_TRUE(c.is_drained());
  EXPECT_EQ(drained_events(pair, c), 1u);
  EXPECT_FALSE(c.timer(Timer::Close));
  const auto events = pair.events(c);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, reason);
}

// The peer's close puts the server straight into draining, without passing through a close of its
// own. The close flag asks for one CONNECTION_CLOSE in reply, and Idle stops so that only the
// Close timer ends the connection.
TEST(ConnectionLifecycle, PeerCloseDrainsAfterThreeProbeTimeoutsWithOneReply) {
  ConnectionPair pair;
  pair.handshake();
  std::vector<std::uint8_t> frames;
  frame::Close close = frame::ConnectionClose{Code::NO_ERROR, std::nullopt, {}};
  frame::encode(close, frames, 100);
  pair.send_1rtt(*pair.client, *pair.server, frames);
  Connection& c = *pair.server;
  EXPECT_TRUE(std::holds_alternative<state::Draining>(c.state().value));
  EXPECT_TRUE(Access::close_flag(c));
  EXPECT_EQ(c.timer(Timer::Close), pair.now + 3 * Access::pto(c, SpaceId::Data));
  EXPECT_FALSE(c.timer(Timer::Idle));
  const auto events = pair.events(c);
  ASSERT_FALSE(events.empty());
  // The loss is the last event, since events from the handshake may still be queued ahead of it.
  EXPECT_EQ(events.back().error, ConnectionError::connection_closed(std::get<frame::ConnectionClose>(close)));
}

// A limit of zero on both sides means no idle timer at all. Otherwise the timer takes the larger
// of the limit and three probe timeouts: 1 ms is raised to the probe timeouts, while one hour is
// used as it is.
TEST(ConnectionLifecycle, IdleTimerIsAtLeastThreeProbeTimeoutsAndNoneWithoutLimit) {
  Endpoints setup;
  setup.client_transport->max_idle_timeout(VarInt::constant(0));
  setup.server_transport->max_idle_timeout(VarInt::constant(0));
  ConnectionPair pair(setup);
  EXPECT_FALSE(pair.client->idle_timeout());
  pair.handshake();
  EXPECT_FALSE(pair.client->timer(Timer::Idle));

  ConnectionPair limited;
  limited.handshake();
  Connection& c = *limited.client;
  // Set directly on the connection, which bypasses the negotiated limit; the timer does not move
  // until reset_idle_timeout runs.
  Access::idle_timeout(c) = milliseconds(1);
  Access::reset_idle_timeout(c, limited.now, SpaceId::Data);
  EXPECT_EQ(c.timer(Timer::Idle), limited.now + 3 * Access::pto(c, SpaceId::Data));
  Access::idle_timeout(c) = std::chrono::hours(1);
  Access::reset_idle_timeout(c, limited.now, SpaceId::Data);
  EXPECT_EQ(c.timer(Timer::Idle), limited.now + std::chrono::hours(1));
  // A timeout beyond what an instant holds never fires.
  Access::idle_timeout(c) = Duration::max();
  // The sum is capped at Instant::max(), as a plain addition would overflow the clock's signed
  // count.
  Access::reset_idle_timeout(c, limited.now, SpaceId::Data);
  EXPECT_EQ(c.timer(Timer::Idle), Instant::max());
}

// With no earlier path to return to, the expiry keeps the current remote address and the
// connection stays established. Both the challenge and the debt to send it must go, or a challenge
// already given up could still be sent.
TEST(ConnectionLifecycle, PathValidationExpiryWithoutAPreviousPathOnlyClearsTheChallenge) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.server;
  Access::path(c).challenge = 5;
  Access::path(c).challenge_owed = true;
  Access::timers(c).set(Timer::PathValidation, pair.now);
  const auto remote = c.remote_address();
  c.handle_timeout(pair.now);
  EXPECT_FALSE(c.path().challenge);
  EXPECT_FALSE(c.path().challenge_owed);
  EXPECT_EQ(c.remote_address(), remote);
  EXPECT_TRUE(c.state().is_established());
}

// Zero-length identifiers cannot be told apart, so issuing more would serve nothing and the
// endpoint is never asked for them.
TEST(ConnectionLifecycle, ZeroLengthIdentifiersAskForNoMore) {
  Endpoints setup;
  setup.cid_len = 0;
  ConnectionPair pair(setup);
  pair.handshake();
  for (const auto& event : pair.endpoint_events(*pair.client)) {
    EXPECT_FALSE(std::holds_alternative<endpoint_event::IdentifiersWanted>(event.inner));
  }
}

TEST(ConnectionLifecycle, NewIdentifiersAreQueuedNewestLast) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.client;
  std::vector<cid_state::IssuedCid> ids;
  // Numbering starts at 1 because sequence 0 belongs to the identifier used in the handshake. The
  // sequence also fills the first byte, which makes the three identifiers distinct.
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    const ConnectionId id(std::array<std::uint8_t, 8>{static_cast<std::uint8_t>(seq)});
    ids.push_back({seq, id, ResetToken(*pair.setup_.endpoint->stateless_reset_key(), id)});
  }
  c.handle_event(ConnectionEvent{NewIdentifiersEvent{ids, pair.now}});
  const auto& queued = c.space(SpaceId::Data).pending.new_connection_ids;
  ASSERT_EQ(queued.size(), 3u);
  // Written from the back: sequence 1 first.
  EXPECT_EQ(queued.back().sequence, 1u);
  EXPECT_EQ(queued.front().sequence, 3u);
}

// Moving to the next identifier retires sequence 0, replaces the stored reset token, hands that
// token to the endpoint and owes a PING, so that the peer hears from the new address.
TEST(ConnectionLifecycle, ALocalAddressChangeMovesToTheNextRemoteIdentifier) {
  ConnectionPair pair;
  pair.handshake();
  Connection& c = *pair.client;
  std::vector<std::uint8_t> frames;
  const ConnectionId next(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9});
  frame::ResetTokenBytes token{};
  token.fill(0x77);
  // Sequence 1 with a retire-prior-to of 0 asks for no retirement, so the switch checked below
  // comes from the address change and not from receiving the frame.
  frame::NewConnectionId{1, 0, next, token}.encode(frames);
  pair.send_1rtt(*pair.server, c, frames);
  pair.endpoint_events(c);
  Access::space(c, SpaceId::Data).ping_owed = false;

  c.local_address_changed();
  EXPECT_EQ(c.remote_cid(), next);
  EXPECT_EQ(c.space(SpaceId::Data).pending.retire_connection_ids, std::vector<std::uint64_t>{0});
  EXPECT_EQ(c.peer_params().stateless_reset_token, token);
  EXPECT_TRUE(c.space(SpaceId::Data).ping_owed);
  const auto events = pair.endpoint_events(c);
  ASSERT_EQ(events.size(), 1u);
  const auto* reset = std::get_if<endpoint_event::ResetToken>(&events[0].inner);
  ASSERT_NE(reset, nullptr);
  EXPECT_TRUE(std::ranges::equal(reset->token.bytes(), token));

  // Without another identifier only a PING is owed.
  Access::space(c, SpaceId::Data).ping_owed = false;
  c.local_address_changed();
  EXPECT_EQ(c.remote_cid(), next);
  EXPECT_TRUE(c.space(SpaceId::Data).ping_owed);
}

// The HANDSHAKE_DONE counter holds at 255, where one that wrapped would show 300 - 256 = 44. A
// MAX_STREAMS frame adds one to the counter of its own direction, whatever limit it carries, here
// 3.
TEST(ConnectionLifecycle, FrameStatisticsSaturateTheHandshakeDoneCounter) {
  FrameStats stats;
  for (int i = 0; i < 300; ++i) stats.record(frame::Frame(frame::HandshakeDone{}));
  EXPECT_EQ(stats.handshake_done, 255);
  stats.record(frame::Frame(frame::Padding{}));
  stats.record(frame::Frame(frame::MaxStreams{Dir::Uni, 3}));
  EXPECT_EQ(stats.max_streams_uni, 1u);
  EXPECT_EQ(stats.max_streams_bidi, 0u);
}

TEST(ConnectionLifecycle, ErrorsDisplayTheirFixedTexts) {
  const frame::ConnectionClose transport{Code::PROTOCOL_VIOLATION, FrameType::ACK, text("oops")};
  const frame::ApplicationClose application{VarInt::constant(9), text("done")};
  struct Case {
    ConnectionError error;
    std::string text;
  };
  // The temporary list lives until the loop ends, so binding each case by reference is valid.
  for (const Case& c : {
           Case{ConnectionError::version_mismatch(), "peer doesn't implement any supported version"},
           Case{ConnectionError::transport(TransportError::KEY_UPDATE_ERROR("")), to_string(TransportError::KEY_UPDATE_ERROR(""))},
           Case{ConnectionError::connection_closed(transport), "aborted by peer: " + frame::to_string(transport)},
           Case{ConnectionError::application_closed(application), "closed by peer: " + frame::to_string(application)},
           Case{ConnectionError::reset(), "reset by peer"},
           Case{ConnectionError::timed_out(), "timed out"},
           Case{ConnectionError::locally_closed(), "closed"},
           Case{ConnectionError::cids_exhausted(), "CIDs exhausted"},
       }) {
    EXPECT_EQ(to_string(c.error), c.text);
  }
  // The debug form is the bare variant name, separate from the display text "reset by peer".
  EXPECT_EQ(debug_string(ConnectionError::reset()), "Reset");
  EXPECT_EQ(debug_name(Timer::MaxAckDelay), "MaxAckDelay");
}

}  // namespace
}  // namespace veltra_proto::connection::test
