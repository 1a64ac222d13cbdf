// The relay core driven directly: clients built from the handshake request builder and
// answer checker, connections given their exporter values as bytes.

#include "test_relay/relay_core.hpp"
#include "relay_lib/commands.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "relay_lib/api/packager.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/circuit/topology.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/quic/session_protocols.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_relay/handshake_client.hpp"
#include "test_relay/relay_messages.hpp"

// Tests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace test_relay {
namespace {

using namespace std::chrono_literals;
namespace protocols = relay_lib::transport::quic;
namespace topology = relay_lib::circuit::topology;
using relay_lib::crypto::SigningKey;

// The same fill byte gives the same key, so a test can rebuild a party's key instead of passing it
// around: client i uses 0x10 + i, the relay 0x42 and the linked relay 0x77.
SigningKey key_from_byte(std::uint8_t fill) {
  std::array<std::uint8_t, relay_lib::crypto::SEED_LEN> seed;
  seed.fill(fill);
  return SigningKey::from_bytes(seed);
}

// Stands in for the TLS exporter value: one byte repeated, derived from the connection number.
// Connection 1 gives 0xB1 and connection 2 gives 0xB2, so a request bound to one of them cannot
// match the other.
ExporterBinding binding_of(ConnectionId connection) {
  ExporterBinding binding;
  binding.fill(static_cast<std::uint8_t>(0xB0 + connection));
  return binding;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Only the generation varies between calls, so comparing two assignments tells which one was sent:
// 7 is the configured initial one, 8 and 9 are updates. The upload and download rates add up to
// the total of 3,000,000.
relay_lib::bandwidth::BandwidthAssignment assignment(std::uint64_t generation) {
  relay_lib::bandwidth::BandwidthAssignment a;
  a.difficulty = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY;
  a.assigned_total_bytes_per_second = 3'000'000;
  a.assigned_upload_bytes_per_second = 1'000'000;
  a.assigned_download_bytes_per_second = 2'000'000;
  a.generation = generation;
  a.valid_for_milliseconds = 60'000;
  a.work_quantum_bytes = 16'384;
  a.cooperative_pacing = true;
  return a;
}

// Copies out the actions of one type and keeps their order, which the tests compare exactly. Other
// actions are dropped silently, so a test that must rule them out checks the size of the whole
// list as well.
template <class T>
std::vector<T> only(const Actions& actions) {
  std::vector<T> out;
  for (const Action& action : actions) {
    if (const T* typed = std::get_if<T>(&action)) out.push_back(*typed);
  }
  return out;
}

// The topology notices among the actions, as "JOINED <pub_key> -> <connection>".
std::vector<std::string> notices(const Actions& actions, const std::function<std::string(std::string_view)>& name,
                                 std::string_view relay) {
  std::vector<std::string> out;
  for (const OpenUniStream& stream : only<OpenUniStream>(actions)) {
    auto message = read_relay_message(stream.bytes);
    EXPECT_TRUE(message) << message.error();
    // The expectation above has already recorded an unreadable message; skipping it lets the
    // remaining streams still be listed. Messages without a command are passed over as well.
    if (!message || !message->command) continue;
    EXPECT_EQ(message->signer, relay);
    EXPECT_FALSE(message->target);
    const std::uint16_t command = *message->command;
    const char* kind = command == relay_lib::commands::PEER_JOINED        ? "JOINED"
                       : command == relay_lib::commands::PEER_LEFT        ? "LEFT"
                       : command == relay_lib::commands::PEER_RECONNECTED ? "RECONNECTED"
                                                                          : "OTHER";
    // The decoder takes the kind of event as an offset from PEER_JOINED, so the joined command
    // itself becomes 0.
    auto event = topology::PeerTopologyEvent::decode(
        static_cast<std::uint8_t>(command - relay_lib::commands::PEER_JOINED), message->block_data);
    EXPECT_TRUE(event);
    if (!event) continue;
    // This helper suits tests without linked relays: it expects each event to name the given relay
    // as home and to carry node type 0, the type of a client. Events about a linked relay or its
    // identities would fail here, which is why the linked-relay test has a reader of its own.
    EXPECT_EQ(event->home_relay, std::string(relay));
    EXPECT_EQ(event->node_type, 0);
    out.push_back(std::string(kind) + " " + name(event->pub_key) + " -> " + std::to_string(stream.connection));
  }
  return out;
}

// Holds one relay core and four clients with fixed keys. No sockets are involved: a test calls the
// core as a transport would, and what the relay would send comes back as a list of actions to
// inspect.
class RelayCoreTest : public testing::Test {
 protected:
  // The core and the clients get separate clocks. Neither is advanced by itself, so timestamps
  // differ only where a test builds another clock on purpose.
  RelayCoreTest() : core_(config(), relay_clock_) {
    for (std::uint8_t i = 0; i < 4; ++i) clients_.emplace_back(key_from_byte(0x10 + i), client_clock_);
  }

  static RelayConfig config() {
    RelayConfig c(key_from_byte(0x42));
    c.listening_port = 4433;
    c.initial_bandwidth_assignment = assignment(7);
    return c;
  }

  // Opens a connection on `core` that negotiated `alpn`, without an identity yet.
  static void open_on(RelayCore& core, ConnectionId connection, std::string_view alpn = protocols::SESSION_BATCH_V1) {
    ConnectionOpened opened{.connection = connection, .negotiated_alpn = bytes_of(alpn)};
    opened.exporter_binding = binding_of(connection);
    opened.remote_address = "127.0.0.1:" + std::to_string(50'000 + connection);
    // A protocol that is not a session protocol, such as hq-29, has no version. Its binding is
    // then replaced by an error, and a later handshake on that connection is refused for the
    // protocol, not for a binding mismatch.
    if (auto version = protocols::session_protocol_version(alpn); !version) {
      opened.exporter_binding = std::unexpected(ChannelHandshakeError(
          relay_lib::transport::channel_handshake::ChannelHandshakeErrorKind::SessionProtocolNotNegotiated));
    }
    // Opening alone causes no action; notices start only once an identity attaches.
    EXPECT_TRUE(core.connection_opened(std::move(opened)).empty());
  }
  void open(ConnectionId connection, std::string_view alpn = protocols::SESSION_BATCH_V1) {
    open_on(core_, connection, alpn);
  }

  // What the core did with a request and what the client made of the answer. The outcome starts as
  // an error and stays one unless exactly one answer came back, so a silent or closing relay
  // counts as a failed handshake.
  struct Exchange {
    Actions actions;
    std::expected<HandshakeOutcome, std::string> outcome = std::unexpected("no answer");
  };

  // Client `who` runs a handshake on the connection, bound to the given binding.
  Exchange handshake(std::size_t who, ConnectionId connection, std::optional<ExporterBinding> binding = std::nullopt) {
    // The override changes only what the request is bound to. The answer is checked against the
    // connection's real binding in either case.
    const ExporterBinding bound = binding.value_or(binding_of(connection));
    auto request = clients_[who].request(bound);
    EXPECT_TRUE(request) << request.error();
    Exchange exchange;
    // Client-initiated bidirectional QUIC streams are numbered in steps of 4. The increment
    // happens before the call, so next_stream_ afterwards still names the stream just used, and
    // the test of the silent relay relies on that.
    exchange.actions = core_.request_received(connection, next_stream_ += 4, request->bytes);
    auto answers = only<AnswerRequest>(exchange.actions);
    if (answers.size() == 1) {
      // The challenge from this very request is passed along, because the client accepts only an
      // answer that echoes it.
      exchange.outcome = clients_[who].check_answer(answers[0].bytes, binding_of(connection), request->challenge);
    }
    return exchange;
  }

  // Opens the connection and attaches client `who` on it; whether its handshake completed.
  bool attach(std::size_t who, ConnectionId connection, std::string_view alpn = protocols::SESSION_BATCH_V1) {
    open(connection, alpn);
    return handshake(who, connection).outcome.has_value();
  }

  // Shortens a client's identity to c0 to c3 so that expected notices stay readable. An unknown
  // identity comes back in full and shows up in the failure text.
  std::string name(std::string_view identity) const {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i].identity() == identity) return "c" + std::to_string(i);
    }
    return std::string(identity);
  }
  // Reads the notices with the fixture's short names and requires them to be signed by the
  // fixture's own relay, not by another core a test may have built.
  std::vector<std::string> notices_in(const Actions& actions) const {
    return notices(actions, [this](std::string_view id) { return name(id); }, core_.identity());
  }

  // A plain envelope signed by client `who`, addressed to `target`.
  Bytes plain_envelope(std::size_t who, std::optional<std::string> target, Bytes data = {1, 2, 3}) const {
    // The block is stamped by the client clock and given an empty route, so the relay handles the
    // envelope by its target field and has no layer to peel.
    return mined_envelope(who, relay_lib::block::Block::create(0, Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                               {}, std::move(data), clients_[who].identity(),
                                                               client_clock_),
                          std::move(target));
  }

  // A routed block from client `who` to `target` (its onion hop for the relay names the
  // target; a routed envelope carries no target field), the hop signed by `hop_signer`, the
  // block stamped by `clock`.
  // With `via`, the circuit goes on from this relay to that one before the target.
  Bytes routed_envelope(std::size_t who, std::string target, const SigningKey& hop_signer,
                        const platform::Clock& clock, std::optional<std::string> via = std::nullopt) const {
    namespace routing = relay_lib::dht::routing;
    // The block starts without a route because the route is built over the block's circuit
    // commitment, which needs the block to exist first.
    auto block = relay_lib::block::Block::create(0, Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, {},
                                                 {4, 5, 6}, clients_[who].identity(), clock);
    // The path runs from sender to target with this relay as the first hop. With `via`, a second
    // relay stands between them, so the layer this relay peels off names that relay as next hop
    // instead of the target.
    std::vector<routing::Node> path = {
        routing::Node::create(clients_[who].identity(), "", 0, routing::CLIENT_NODE),
        routing::Node::create(core_.identity(), "127.0.0.1", 4433, routing::RELAY_NODE)};
    if (via) path.push_back(routing::Node::create(*via, "127.0.0.1", 4434, routing::RELAY_NODE));
    path.push_back(routing::Node::create(target, "", 0, routing::CLIENT_NODE));
    // The signer is a parameter so that a test can sign the hop with a key other than the sender's
    // while the envelope itself is still signed by the sender.
    auto route = relay_lib::circuit::onion::build_setup_route(path, block.circuit_commitment(), hop_signer, {});
    EXPECT_TRUE(route) << relay_lib::circuit::to_string(route.error());
    // The route must be in place before the block is mined and packed, since the finished envelope
    // is made from the block as it stands then.
    block.route = std::move(*route);
    return mined_envelope(who, std::move(block), std::move(target));
  }

  // The block mined and packed by client `who` as an envelope of command 37 to `target`.
  static Bytes mined_envelope(std::size_t who, relay_lib::block::Block block, std::optional<std::string> target) {
    // Nothing raises this flag, so mining goes on until it has a proof. The minimum difficulty the
    // callers set keeps that short.
    relay_lib::pow::AbandonFlag running{false};
    auto mined = relay_lib::block::MinedBlock::mine_until_abandoned(std::move(block), running);
    EXPECT_TRUE(mined);
    // The signing key is rebuilt from the client's number, which must therefore follow the same
    // 0x10 + i rule as the fixture's constructor. Command 37 is the value the plain envelope test
    // expects to see as PEER_SESSION_CONTROL.
    auto bytes = relay_lib::api::Packager::pack_block(key_from_byte(0x10 + static_cast<std::uint8_t>(who)), true,
                                                      *mined, target, 37, false, std::nullopt);
    EXPECT_TRUE(bytes) << relay_lib::api::to_string(bytes.error());
    return *bytes;
  }

  // Members are constructed in the order they are declared, so both clocks must stay above the
  // core and the clients that are built from them.
  platform::ManualClock relay_clock_;
  platform::ManualClock client_clock_;
  RelayCore core_;
  std::vector<HandshakeClient> clients_;
  // Shared by all connections, so no two handshakes made through the fixture use the same stream
  // number. The first one runs on stream 4.
  StreamId next_stream_ = 0;
};

// Follows the good path: the answer carries the relay's identity, its configured port and its
// initial assignment, and the core records one handshake without a refusal.
TEST_F(RelayCoreTest, AClientCompletesItsHandshake) {
  open(1);
  Exchange first = handshake(0, 1);
  ASSERT_TRUE(first.outcome) << first.outcome.error();
  EXPECT_EQ(first.outcome->relay_identity, core_.identity());
  // The port comes from listening_port in the fixture's config.
  EXPECT_EQ(first.outcome->announcement, (relay_lib::transport::channel_handshake::RelayAnnouncement{false, 4433}));
  EXPECT_EQ(first.outcome->assignment, assignment(7));
  EXPECT_EQ(first.actions.size(), 1u);  // alone on the relay: no notices
  ASSERT_EQ(core_.handshakes().size(), 1u);
  EXPECT_EQ(core_.handshakes()[0].identity, clients_[0].identity());
  EXPECT_FALSE(core_.handshakes()[0].refusal);

  // Repeated handshakes and a second identity on the same connection.
  Exchange again = handshake(0, 1);
  ASSERT_TRUE(again.outcome) << again.outcome.error();
  // Still just the answer: repeating a handshake on the same connection is not a new arrival, so
  // nobody is notified.
  EXPECT_EQ(again.actions.size(), 1u);
  ASSERT_TRUE(handshake(1, 1).outcome);
  // Identities are listed in the order they attached. The first appears once although it completed
  // two handshakes, and the second was added beside it without replacing it.
  EXPECT_EQ(core_.attached_identities(1), (std::vector<std::string>{clients_[0].identity(), clients_[1].identity()}));
  EXPECT_EQ(core_.connection_of(clients_[1].identity()), 1u);
}

// Sends requests that are each wrong in one respect. The relay must still answer every one, with
// zero bytes, record why it refused, and attach nobody; the reason is visible only in its own
// record.
TEST_F(RelayCoreTest, RefusedRequestsAreAnsweredWithNothing) {
  open(1);
  open(2, protocols::HQ_29);
  // The request is a function so that each case builds its bytes when its turn comes. An empty
  // refusal means that some reason must be recorded, whatever its text.
  struct Case {
    std::string name;
    std::function<Bytes()> request;
    ConnectionId connection;
    std::string refusal;
  };
  // This client has the same key as client 0 and differs only in a clock that runs 10 s behind, so
  // the timestamp is the one thing the relay can object to.
  platform::ManualClock late_clock(client_clock_.system_now() - 10s);
  const HandshakeClient late(key_from_byte(0x10), late_clock);
  const std::vector<Case> cases = {
      {"bound to another connection", [&] { return clients_[0].request(binding_of(3))->bytes; }, 1,
       "channel handshake exporter binding mismatch"},
      {"10 s old", [&] { return late.request(binding_of(1))->bytes; }, 1, "request timestamp is not fresh"},
      {"signature broken",
       [&] {
         // The parsed envelope points into the buffer, so subtracting the two addresses gives the
         // signature's offset. Flipping one bit there leaves the layout readable, and the request
         // gets as far as the signature check.
         Bytes bytes = clients_[0].request(binding_of(1))->bytes;
         auto envelope = relay_lib::api::SerializedDataRef::from_bytes(bytes);
         const std::size_t sig_at = static_cast<std::size_t>(envelope->sig.data() - bytes.data());
         bytes[sig_at] ^= 1;
         return bytes;
       },
       1, "request envelope signature is invalid"},
      {"not a handshake", [&] { return plain_envelope(0, std::nullopt); }, 1,
       "request carries no channel handshake"},
      {"a routed block, whose envelope names its hop",
       [&] {
         namespace handshake = relay_lib::transport::channel_handshake;
         // The handshake record inside is proper and bound to the right connection. Only the
         // non-empty route makes the envelope carry a circuit hop, and that extra field is what
         // must be refused.
         auto record = handshake::encode_channel_handshake(
             handshake::client_request(clients_[0].identity(), binding_of(1), std::nullopt));
         auto block = relay_lib::block::Block::create(0, Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                      {Bytes{0xA1}}, *record, clients_[0].identity(), client_clock_);
         relay_lib::pow::AbandonFlag running{false};
         auto mined = relay_lib::block::MinedBlock::mine_until_abandoned(std::move(block), running);
         return *relay_lib::api::Packager::pack_block(key_from_byte(0x10), true, *mined, std::nullopt,
                                                      relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST, false,
                                                      std::nullopt);
       },
       1, "channel handshake contains unexpected envelope fields"},
      {"hq-29 connection", [&] { return clients_[0].request(binding_of(2))->bytes; }, 2,
       "relay did not negotiate the required session protocol"},
      {"garbage", [] { return Bytes(40, 0xEE); }, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken first so that the loop can prove this request added exactly one record,
    // and that the refusal read afterwards belongs to it.
    const std::size_t seen = core_.handshakes().size();
    Actions actions = core_.request_received(c.connection, 0, c.request());
    ASSERT_EQ(actions.size(), 1u);
    // An empty answer is still an answer: the action exists and has no bytes, unlike the case
    // where the relay leaves the request open.
    EXPECT_EQ(only<AnswerRequest>(actions).at(0).bytes, Bytes{});
    ASSERT_EQ(core_.handshakes().size(), seen + 1);
    ASSERT_TRUE(core_.handshakes().back().refusal);
    if (!c.refusal.empty()) {
      EXPECT_EQ(*core_.handshakes().back().refusal, c.refusal);
    }
    // Checked after every case, so a refused request that attached its sender anyway would show
    // under that case's name.
    EXPECT_TRUE(core_.attached_identities(c.connection).empty());
  }

  // The relay's policy decides how much work a request carries.
  RelayConfig demanding = config();
  // Six bits mean 2 to the power of 6, so 64 units of work are required. A default request claims
  // 2 and is refused; the second request is mined to the relay's own setting and passes.
  demanding.client_handshake_difficulty.express = relay_lib::pow::PowMode::Express;
  demanding.client_handshake_difficulty.n_bits = 6;
  // A second core is needed because the policy is part of the config given at construction. It
  // shares the relay clock, so freshness is judged as before.
  RelayCore strict(demanding, relay_clock_);
  open_on(strict, 1, protocols::SESSION_V2);
  strict.request_received(1, 0, clients_[0].request(binding_of(1))->bytes);
  ASSERT_TRUE(strict.handshakes().back().refusal);
  EXPECT_EQ(*strict.handshakes().back().refusal, "claimed proof-of-work 2 is below required 64");
  auto enough = clients_[0].request(binding_of(1), demanding.client_handshake_difficulty);
  strict.request_received(1, 4, enough->bytes);
  EXPECT_FALSE(strict.handshakes().back().refusal);
}

// Makes the relay spoil its answer in one way at a time and checks the exact error the client
// reports. Client 1 is used on connection 2 throughout, and since no attempt succeeds it stays
// unattached from case to case.
TEST_F(RelayCoreTest, EachAnswerFaultGivesTheClientItsError) {
  open(1);
  open(2);
  ASSERT_TRUE(handshake(0, 1).outcome);  // an answer made for connection 1, to replay
  struct Case {
    AnswerFault fault;
    std::string client_error;  // empty: no answer at all
  };
  // The foreign answer is the one recorded for connection 1. It is bound to 0xB1 bytes while the
  // client on connection 2 expects 0xB2, hence the binding error.
  for (const Case& c : {Case{AnswerFault::EmptyAnswer, "relay handshake response is empty"},
                        Case{AnswerFault::StaleTimestamp, "relay handshake block proof or timestamp is invalid"},
                        Case{AnswerFault::WrongEcho, "channel handshake peer challenge mismatch"},
                        Case{AnswerFault::ForeignAnswer, "channel handshake exporter binding mismatch"}}) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    core_.faults().answer = c.fault;
    Exchange exchange = handshake(1, 2);
    ASSERT_FALSE(exchange.outcome);
    EXPECT_EQ(exchange.outcome.error(), c.client_error);
    EXPECT_TRUE(core_.attached_identities(2).empty());
    EXPECT_EQ(exchange.actions.size(), 1u);  // no notices for an attachment the client never saw
  }

  core_.faults().answer = AnswerFault::NoAnswer;
  Exchange silent = handshake(1, 2);
  // The whole action list is compared: no answer and no notices, only the order to keep the stream
  // open. The helper left next_stream_ at the stream it used, so it names the right one here.
  EXPECT_EQ(silent.actions, (Actions{LeaveRequestOpen{2, next_stream_}}));
  core_.faults().answer = AnswerFault::CloseConnection;
  Exchange closed = handshake(1, 2);
  ASSERT_EQ(only<CloseConnection>(closed.actions).size(), 1u);
  EXPECT_EQ(only<CloseConnection>(closed.actions)[0].connection, 2u);

  // Without an answer of another connection to replay, the foreign answer is bound to none.
  RelayCore fresh(config(), relay_clock_);
  open_on(fresh, 5, protocols::SESSION_V2);
  fresh.faults().answer = AnswerFault::ForeignAnswer;
  auto request = clients_[2].request(binding_of(5));
  // The fixture's helper talks to core_ only, so the request is passed to this core by hand and
  // its answer is checked with the challenge kept from the request.
  auto answers = only<AnswerRequest>(fresh.request_received(5, 0, request->bytes));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(clients_[2].check_answer(answers[0].bytes, binding_of(5), request->challenge).error(),
            "channel handshake exporter binding mismatch");
}

// Pads the answer to exactly the largest size that may be read. The client must accept it, padding
// included, and the attachment must stand, which pins the limit as inclusive.
TEST_F(RelayCoreTest, AnAnswerPaddedToTheReadLimitStillCompletes) {
  open(1);
  core_.faults().answer_size = MAX_STREAM_BYTES;
  Exchange exchange = handshake(0, 1);
  ASSERT_EQ(only<AnswerRequest>(exchange.actions).at(0).bytes.size(), MAX_STREAM_BYTES);
  ASSERT_TRUE(exchange.outcome) << exchange.outcome.error();
  EXPECT_EQ(core_.attached_identities(1), std::vector<std::string>{clients_[0].identity()});
}

// Walks identities through joining, leaving, coming back and moving, and compares every notice
// with its receiver and order. The steps build on each other: whether a handshake reads as joined
// or reconnected depends on what the core has seen before.
TEST_F(RelayCoreTest, NoticesFollowJoinsDeparturesAndReturns) {
  open(1);
  open(2);
  open(3);
  EXPECT_TRUE(notices_in(handshake(0, 1).actions).empty());
  // A newcomer is announced to the others and told who is here.
  EXPECT_EQ(notices_in(handshake(1, 2).actions), (std::vector<std::string>{"JOINED c1 -> 1", "JOINED c0 -> 2"}));
  // A second identity on a connection: announced, but its connection already knows the rest.
  EXPECT_EQ(notices_in(handshake(2, 2).actions), (std::vector<std::string>{"JOINED c2 -> 1"}));
  // A connection without an attached identity hears nothing.
  EXPECT_TRUE(core_.attached_identities(3).empty());

  // Connection 2 carried two identities, so its close gives two departures, both told to
  // connection 1. Connection 3 is open but has nobody attached and is told nothing.
  EXPECT_EQ(notices_in(core_.connection_closed(2)), (std::vector<std::string>{"LEFT c1 -> 1", "LEFT c2 -> 1"}));
  // Closing a connection the core no longer holds does nothing, so departures are not announced
  // twice.
  EXPECT_TRUE(core_.connection_closed(2).empty());
  // The relay remembers that c1 was here before, so the others hear of a return. Its new
  // connection knows nothing yet and is told about c0 as a plain join.
  EXPECT_EQ(notices_in(handshake(1, 3).actions),
            (std::vector<std::string>{"RECONNECTED c1 -> 1", "JOINED c0 -> 3"}));
  // Moving to another connection is a return too.
  open(4);
  // No close came first: the handshake on connection 4 takes c0 away from connection 1. The others
  // see one return and no departure, and connection 1 is left with no identity although it is
  // still open.
  EXPECT_EQ(notices_in(handshake(0, 4).actions),
            (std::vector<std::string>{"RECONNECTED c0 -> 3", "JOINED c1 -> 4"}));
  EXPECT_EQ(core_.connection_of(clients_[0].identity()), 4u);
  EXPECT_TRUE(core_.attached_identities(1).empty());

  // Each notice carries the address of the identity's connection.
  auto joined = only<OpenUniStream>(handshake(3, 1).actions);
  // The announcement of the newcomer comes before the notices that tell it who is here, so the
  // first stream is the one about c3.
  ASSERT_FALSE(joined.empty());
  auto message = read_relay_message(joined[0].bytes);
  auto event = topology::PeerTopologyEvent::decode(topology::JOINED, message->block_data);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->pub_key, clients_[3].identity());
  // Connection 1 was opened with port 50,000 + 1.
  EXPECT_EQ(event->address, "127.0.0.1:50001");
}

// Covers the messages a test can make the relay send on demand. Each goes to the connection of the
// named identity, is signed by the relay, and is decoded here to check its fields.
TEST_F(RelayCoreTest, BandwidthUpdatesAndRelayErrorsAreSignedByTheRelay) {
  ASSERT_TRUE(attach(0, 1));
  auto update = core_.send_bandwidth_update(clients_[0].identity(), assignment(8));
  ASSERT_TRUE(update);
  auto streams = only<OpenUniStream>(*update);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].connection, 1u);
  auto message = read_relay_message(streams[0].bytes);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->signer, core_.identity());
  EXPECT_EQ(message->command, relay_lib::commands::BANDWIDTH_UPDATE);
  // The update names its receiver, whereas the relay error further down carries no target and is
  // sent only on that identity's connection.
  EXPECT_EQ(message->target, clients_[0].identity());
  EXPECT_EQ(relay_lib::bandwidth::decode_assignment(message->block_data), assignment(8));

  const std::string unreachable = clients_[3].identity();
  auto error = core_.send_relay_error(clients_[0].identity(), unreachable);
  ASSERT_TRUE(error);
  auto report = read_relay_message(only<OpenUniStream>(*error).at(0).bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->command, relay_lib::commands::RELAY_ERROR);
  EXPECT_FALSE(report->target);
  // The error's block data is the unreachable identity's text itself, with nothing around it.
  EXPECT_EQ(report->block_data, bytes_of(unreachable));

  // Client 2 has not attached, so there is no connection to send on. The caller gets an error in
  // place of actions.
  auto nobody = core_.send_bandwidth_update(clients_[2].identity(), assignment(9));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(to_string(nobody.error()), "identity is not attached to the test relay");
}

// Checks that forwarding keeps an envelope byte for byte. Comparing whole stream actions also
// shows that, with no faults set, a forward has no extra delay and is not stalled.
TEST_F(RelayCoreTest, PlainEnvelopesReachTheirAttachedTargetUnchanged) {
  ASSERT_TRUE(attach(0, 1));
  ASSERT_TRUE(attach(1, 2));
  const Bytes to_b = plain_envelope(0, clients_[1].identity(), {9, 9});
  const Bytes to_a = plain_envelope(1, clients_[0].identity(), {8});

  auto forwarded = only<OpenUniStream>(core_.uni_stream_received(1, 2, to_b));
  EXPECT_EQ(forwarded, (std::vector<OpenUniStream>{OpenUniStream{2, to_b}}));
  EXPECT_EQ(core_.messages().back().kind, MessageKind::Plain);
  EXPECT_EQ(core_.messages().back().command, relay_lib::commands::PEER_SESSION_CONTROL);
  EXPECT_EQ(core_.messages().back().forwarded_copies, 1u);
  EXPECT_EQ(only<OpenUniStream>(core_.uni_stream_received(2, 2, to_a)),
            (std::vector<OpenUniStream>{OpenUniStream{1, to_a}}));

  // A stream batch is split, each member forwarded on a stream of its own.
  const Bytes second = plain_envelope(0, clients_[1].identity(), {7});
  // Connection 1 was attached with the default protocol, which allows batches; the test of the
  // forwarding knobs sends a batch where it is not allowed.
  auto batch = relay_lib::transport::stream_batch::encode_stream_batch(std::vector<Bytes>{to_b, second});
  ASSERT_TRUE(batch);
  EXPECT_EQ(only<OpenUniStream>(core_.uni_stream_received(1, 6, batch->as_ref())),
            (std::vector<OpenUniStream>{OpenUniStream{2, to_b}, OpenUniStream{2, second}}));

  struct Case {
    std::string name;
    ConnectionId from;
    Bytes stream;
    MessageKind kind;
    std::string note;
  };
  // The serialized bytes belong to the builder, which ends with this lambda, so they are copied
  // into a buffer of their own before it returns.
  const Bytes session_block = [this] {
    auto block = relay_lib::block::Block::create(0, Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                 {Bytes{0xA1}}, {1}, clients_[0].identity(), client_clock_);
    auto builder = block.serialized_buffer();
    return Bytes(builder->GetBufferPointer(), builder->GetBufferPointer() + builder->GetSize());
  }();
  // The two proofs get different session ids, filled with 1 and with 2, so that they are distinct
  // entries.
  std::vector<relay_lib::api::SessionProof> proofs(2);
  proofs[0].session_id.fill(1);
  proofs[1].session_id.fill(2);
  auto session = relay_lib::api::SessionEnvelope::for_first_hop(key_from_byte(0x10).verifying_key(), session_block,
                                                                proofs);
  ASSERT_TRUE(session);
  auto session_bytes = session->serialize();
  ASSERT_TRUE(session_bytes);
  // None of these streams is forwarded, yet the recorded kind differs. A valid envelope nobody
  // here can receive is still Plain, one from the wrong connection or unreadable is Rejected, and
  // a session envelope is recognised as Session even though its hop cannot be used.
  const std::vector<Case> cases = {
      {"sent for another connection's identity", 2, to_b, MessageKind::Rejected,
       "sender is not attached on this connection"},
      {"to an identity that is not here", 1, plain_envelope(0, clients_[3].identity()), MessageKind::Plain,
       "no other attached identity is addressed"},
      {"without target", 1, plain_envelope(0, std::nullopt), MessageKind::Plain,
       "no other attached identity is addressed"},
      {"a session envelope", 1,
       Bytes(session_bytes->as_slice().begin(), session_bytes->as_slice().end()), MessageKind::Session,
       "circuit hop names no hop session"},
      {"garbage", 1, Bytes(64, 0xEE), MessageKind::Rejected, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(core_.uni_stream_received(c.from, 10, c.stream).empty());
    EXPECT_EQ(core_.messages().back().kind, c.kind);
    // The garbage case leaves the note empty because only its rejection matters, not the wording.
    if (!c.note.empty()) {
      EXPECT_EQ(core_.messages().back().note, c.note);
    }
  }
}

// A routed block is peeled with the relay's key and goes to its next hop, the target, as an
// envelope addressed to it without the hop; every check on the way refuses with its note.
TEST_F(RelayCoreTest, RoutedBlocksArePeeledToTheirTargetOrRefused) {
  ASSERT_TRUE(attach(0, 1));
  ASSERT_TRUE(attach(1, 2));
  const std::string b = clients_[1].identity();
  // Client 0's key, rebuilt from its byte. The relay expects the hop to be signed by the same
  // party that sent the envelope, so this is the key that must pass.
  const SigningKey own_key = key_from_byte(0x10);

  auto delivered = only<OpenUniStream>(core_.uni_stream_received(1, 2, routed_envelope(0, b, own_key, client_clock_)));
  ASSERT_EQ(delivered.size(), 1u) << core_.messages().back().note;
  EXPECT_EQ(delivered[0].connection, 2u);
  auto fields = relay_lib::api::SerializedDataRef::from_bytes(delivered[0].bytes);
  ASSERT_TRUE(fields);
  // This relay was the last hop, so no layer is left to hand on. The target, which the incoming
  // envelope did not carry, is filled in from the peeled hop.
  EXPECT_FALSE(fields->circuit_hop);
  EXPECT_EQ(fields->target, b);

  // Only the block's stamp is moved back by 10 s; the relay's clock and the keys stay as in the
  // delivery that succeeded.
  platform::ManualClock stale_clock(client_clock_.system_now() - 10s);
  struct Case {
    std::string name;
    Bytes stream;
    std::string note;  // a prefix
  };
  // Each case changes one argument of the envelope that was delivered above: its clock, its hop
  // signer (0x13 is client 3's key) or its target (client 3 has not attached).
  const std::vector<Case> cases = {
      {"stamped 10 s ago", routed_envelope(0, b, own_key, stale_clock), "routed block timestamp is stale"},
      {"hop signed by another key", routed_envelope(0, b, key_from_byte(0x13), client_clock_), "hop signature: "},
      {"next hop is not attached", routed_envelope(0, clients_[3].identity(), own_key, client_clock_),
       "next hop is not attached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(core_.uni_stream_received(1, 10, c.stream).empty());
    EXPECT_TRUE(core_.messages().back().note.starts_with(c.note)) << core_.messages().back().note;
    // A refused block is still recorded, with a note and a copy count of zero.
    EXPECT_EQ(core_.messages().back().forwarded_copies, 0u);
  }
}

// A linked relay: announced to our identities as a relay node, told of ours, its own
// identities announced with it as their home relay, and passed the circuit traffic whose
// next hop it is; a relay that is not linked is not heard.
TEST_F(RelayCoreTest, LinkedRelaysHearOfEachOthersIdentitiesAndTakeTheirCircuitTraffic) {
  // The linked relay exists only as an identity made from its own key byte. Its side of the link
  // is played by the test, through relay_attachment and relay_message_received.
  const std::string other = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key_from_byte(0x77).verifying_key());
  // Renders topology events with node type and home relay, which the shared helper takes as fixed.
  // An unreadable event is skipped without a failure of its own and then shows as a missing entry
  // in the compared list.
  const auto heard = [&](const Actions& actions) {
    const auto named = [&](std::string_view id) {
      return id == core_.identity() ? std::string("self") : id == other ? std::string("other") : name(id);
    };
    std::vector<std::string> out;
    for (const OpenUniStream& stream : only<OpenUniStream>(actions)) {
      auto message = read_relay_message(stream.bytes);
      if (!message || !message->command) continue;
      // Any command other than a join is decoded as a departure, so this reader fits only steps
      // that produce joins and departures.
      const bool joined = *message->command == relay_lib::commands::PEER_JOINED;
      auto event = topology::PeerTopologyEvent::decode(joined ? topology::JOINED : topology::LEFT, message->block_data);
      if (!event) continue;
      out.push_back(std::string(joined ? "JOINED " : "LEFT ") + named(event->pub_key) + " type " +
                    std::to_string(event->node_type) + " home " + named(event->home_relay.value_or("")) + " -> " +
                    std::to_string(stream.connection));
    }
    return out;
  };
  // Renders what the core wants told to linked relays. These are separate actions, not streams on
  // a client connection, so the reader above does not see them.
  const auto reported = [&](const Actions& actions) {
    std::vector<std::string> out;
    for (const ReportAttachment& report : only<ReportAttachment>(actions)) {
      out.push_back((report.relay == other ? "to other: " : "to ?: ") + name(report.identity) +
                    (report.attached ? " attached at " + report.address.value_or("?") : " left"));
    }
    return out;
  };
  ASSERT_TRUE(attach(0, 1));
  const Actions linked = core_.link_relay(other, "127.0.0.1:4434");
  EXPECT_EQ(heard(linked), (std::vector<std::string>{"JOINED other type 1 home self -> 1"}));
  // Linking also brings the other relay up to date: c0 attached before the link existed and is
  // reported at once.
  EXPECT_EQ(reported(linked), (std::vector<std::string>{"to other: c0 attached at 127.0.0.1:50001"}));
  // An identity attached at the other relay is passed on to our clients with that relay as its
  // home. The relay itself was announced with type 1 and this relay as home.
  EXPECT_EQ(heard(core_.relay_attachment(other, clients_[1].identity(), "127.0.0.1:6001", true)),
            (std::vector<std::string>{"JOINED c1 type 0 home other -> 1"}));
  // The same call from a relay that was not linked changes nothing and notifies nobody.
  EXPECT_TRUE(core_.relay_attachment("stranger", clients_[3].identity(), std::nullopt, true).empty());
  // A newcomer hears of everyone, here and there; the linked relay hears of it.
  open(2);
  const Actions newcomer = handshake(2, 2).actions;
  // The order is fixed: first the others hear of c2, then c2 is told of the local identities, the
  // linked relay, and last that relay's own identities.
  EXPECT_EQ(heard(newcomer), (std::vector<std::string>{"JOINED c2 type 0 home self -> 1", "JOINED c0 type 0 home self -> 2",
                                                       "JOINED other type 1 home self -> 2",
                                                       "JOINED c1 type 0 home other -> 2"}));
  EXPECT_EQ(reported(newcomer), (std::vector<std::string>{"to other: c2 attached at 127.0.0.1:50002"}));
  // Departures are reported too, so the linked relay can drop the identity; a departure is shown
  // without an address.
  EXPECT_EQ(reported(core_.connection_closed(2)), (std::vector<std::string>{"to other: c2 left"}));

  // A circuit through this relay and then the linked one: our layer is peeled and the inner
  // one goes on to the linked relay as the envelope's circuit hop.
  const Bytes routed = routed_envelope(0, clients_[1].identity(), key_from_byte(0x10), client_clock_, other);
  auto passed = only<ForwardToRelay>(core_.uni_stream_received(1, 2, routed));
  ASSERT_EQ(passed.size(), 1u) << core_.messages().back().note;
  EXPECT_EQ(passed[0].relay, other);
  EXPECT_EQ(core_.messages().back().to_relay, other);
  auto fields = relay_lib::api::SerializedDataRef::from_bytes(passed[0].bytes);
  ASSERT_TRUE(fields);
  ASSERT_TRUE(fields->circuit_hop);
  // The target stays unset because more of the circuit remains. Compare the delivery to a final
  // target, where the hop is gone and the target is set.
  EXPECT_FALSE(fields->target);
  auto original = relay_lib::api::SerializedDataRef::from_bytes(routed);
  ASSERT_TRUE(original && original->circuit_hop);
  // The hop passed on must differ from the one received; equal bytes would mean that the relay had
  // forwarded its own layer without peeling it.
  EXPECT_NE(Bytes(fields->circuit_hop->begin(), fields->circuit_hop->end()),
            Bytes(original->circuit_hop->begin(), original->circuit_hop->end()));

  // From a relay that is not linked nothing is taken; from a linked one only circuit traffic.
  EXPECT_TRUE(core_.relay_message_received("stranger", routed).empty());
  EXPECT_EQ(core_.messages().back().note, "message from a relay that is not linked");
  // Client 0 is attached here and could have received this envelope from a client connection. It
  // is refused because of the way it came in.
  EXPECT_TRUE(core_.relay_message_received(other, plain_envelope(1, clients_[0].identity())).empty());
  EXPECT_EQ(core_.messages().back().note, "a linked relay passes on circuit traffic only");
  EXPECT_EQ(core_.messages().back().from_relay, other);
}

// The shell checks a stream's signatures before it takes the core; what the core knows when
// the checked stream is handed over is what routes it.
TEST_F(RelayCoreTest, CheckedStreamsAreRoutedByTheStateAtHandOver) {
  open(1);
  open(2);
  // Client 1 is left out on purpose: when the stream is checked below, its target is not attached
  // yet.
  ASSERT_TRUE(handshake(0, 1).outcome);
  const Bytes to_b = plain_envelope(0, clients_[1].identity(), {5});
  const std::optional<bool> batches = core_.batches_streams(1);
  ASSERT_EQ(batches, std::optional(true));
  // The check is static and sees nothing of the core but the two values passed in, whether the
  // connection batches and the proof-of-work ceiling. Both are read beforehand, so no access to
  // the core is needed while it runs.
  const CheckedStream checked = RelayCore::check_uni_stream(to_b, batches, core_.config().pow_ceiling);

  // The target attaches between check and hand-over, and the envelope still reaches it, so routing
  // cannot have been settled during the check.
  ASSERT_TRUE(handshake(1, 2).outcome);
  EXPECT_EQ(only<OpenUniStream>(core_.uni_stream_checked(1, 2, checked)),
            (std::vector<OpenUniStream>{OpenUniStream{2, to_b}}));
  EXPECT_EQ(core_.messages().back().connection, 1u);

  (void)core_.connection_closed(1);
  // The same checked stream is handed over again after its connection closed. Its signatures are
  // as good as before, but the sender's connection is gone and nothing is forwarded.
  EXPECT_TRUE(core_.uni_stream_checked(1, 6, checked).empty());
  EXPECT_EQ(core_.messages().back().note, "stream on an unknown connection");
  // No value means the connection is unknown, as distinct from false, which would mean a known
  // connection without batches.
  EXPECT_EQ(core_.batches_streams(1), std::nullopt);
}

// Sets all forwarding faults at once and sends the same message three times. The first is dropped,
// the second goes out twice and stalled, the third goes out once and normally, still with the
// delay.
TEST_F(RelayCoreTest, ForwardingKnobsDropDuplicateDelayAndStall) {
  ASSERT_TRUE(attach(0, 1));
  ASSERT_TRUE(attach(1, 2, protocols::SESSION_V2));  // no stream batches on this one
  const Bytes message = plain_envelope(1, clients_[0].identity());
  // The first three knobs are counters that are used up one message at a time, while the delay
  // applies to every forward. The dropped message takes nothing from the other two counters, as
  // the second message shows.
  core_.faults().drop_forwards = 1;
  core_.faults().duplicate_forwards = 1;
  core_.faults().stall_forwards = 1;
  core_.faults().forward_delay = 250ms;
  EXPECT_TRUE(core_.uni_stream_received(2, 2, message).empty());
  EXPECT_EQ(core_.messages().back().note, "dropped");
  // The last member is false for a stalled stream and true for an ordinary one, as the third
  // message shows.
  const OpenUniStream stalled{1, message, 250ms, false};
  EXPECT_EQ(only<OpenUniStream>(core_.uni_stream_received(2, 6, message)),
            (std::vector<OpenUniStream>{stalled, stalled}));
  // Both copies are stalled although the stall counter was 1, so it counts messages and not
  // copies.
  EXPECT_EQ(core_.messages().back().forwarded_copies, 2u);
  EXPECT_EQ(only<OpenUniStream>(core_.uni_stream_received(2, 10, message)),
            (std::vector<OpenUniStream>{OpenUniStream{1, message, 250ms, true}}));

  // Without the batch protocol a batch is one message, and no envelope.
  auto batch = relay_lib::transport::stream_batch::encode_stream_batch(std::vector<Bytes>{message, message});
  EXPECT_TRUE(core_.uni_stream_received(2, 14, batch->as_ref()).empty());
  EXPECT_EQ(core_.messages().back().kind, MessageKind::Rejected);
  // One byte above the limit, filled with zeros. The note names the size, so length is judged
  // before the content is looked at.
  EXPECT_TRUE(core_.uni_stream_received(1, 14, Bytes(MAX_STREAM_BYTES + 1, 0)).empty());
  EXPECT_EQ(core_.messages().back().note, "stream exceeds the wire payload limit");
}

// Shows that the counter is spent only by unidirectional streams: the bidirectional one passes
// untouched, the next two are stopped with code 77, and the third is left alone.
TEST_F(RelayCoreTest, StopSendingGoesToTheNextUnidirectionalStreams) {
  open(1);
  core_.faults().stop_sending_uni = 2;
  core_.faults().stop_sending_code = 77;
  EXPECT_TRUE(core_.stream_opened(1, 0, StreamDirection::Bidirectional).empty());
  // Stream numbers 2, 6 and 10 are client-initiated unidirectional ones in QUIC, and 0 is the
  // first bidirectional one.
  EXPECT_EQ(core_.stream_opened(1, 2, StreamDirection::Unidirectional), (Actions{StopSending{1, 2, 77}}));
  EXPECT_EQ(core_.stream_opened(1, 6, StreamDirection::Unidirectional), (Actions{StopSending{1, 6, 77}}));
  EXPECT_TRUE(core_.stream_opened(1, 10, StreamDirection::Unidirectional).empty());
  EXPECT_EQ(core_.close(1, 3, "bye"), (Actions{CloseConnection{1, 3, "bye"}}));
}

// The list of offered protocols must outlive its connection, so that a test can still ask what a
// client offered after the connection has closed.
TEST_F(RelayCoreTest, TheOfferedProtocolsAreKeptPastTheConnection) {
  const std::vector<Bytes> offered = {bytes_of(protocols::SESSION_BATCH_V1), bytes_of(protocols::HQ_29)};
  // Only the number and the offered list are set; nothing here runs a handshake, so the binding
  // and the negotiated protocol do not matter.
  core_.connection_opened(ConnectionOpened{.connection = 9, .offered_alpns = offered});
  ASSERT_NE(core_.offered_alpns(9), nullptr);
  EXPECT_EQ(*core_.offered_alpns(9), offered);
  core_.connection_closed(9);
  ASSERT_NE(core_.offered_alpns(9), nullptr);
  EXPECT_EQ(*core_.offered_alpns(9), offered);
  // A connection number that was not opened gives a null pointer, not an empty list.
  EXPECT_EQ(core_.offered_alpns(10), nullptr);
}

}  // namespace
}  // namespace test_relay
