// Two clients on one test relay over real loopback QUIC: channel handshakes, the JOINED
// notices each learns of the other, peer sessions established both ways with control
// frames the relay forwards, then payloads sent under an emission gate.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "../transport/eventually.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/circuit/topology.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/transport/emission_gate.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "relay_session.hpp"
#include "test_relay/relay_messages.hpp"
#include "test_support/co_assert.hpp"

namespace relay_lib::transport::quic_client {
namespace {

using namespace std::chrono_literals;
using test_waits::EVENT_LIMIT;
using test_waits::eventually;
using platform::runtime::Task;
using peer_authentication::PeerSessionError;
using peer_authentication::PeerSessionManager;

// Commands of the test's own plain envelopes: peer-session control, and payloads.
constexpr std::uint16_t CONTROL_COMMAND = 40;
// Differs from the control command so that receive can tell payloads from session frames by the
// number alone.
constexpr std::uint16_t PAYLOAD_COMMAND = 41;

// One identity on its own relay connection, with its peer-session manager and what it
// has received.
struct Member {
  // Every part is built from the same signing key, so the relay handshake, the envelopes and the
  // peer sessions all speak for one identity.
  explicit Member(crypto::SigningKey signing)
      : key(signing),
        identity(crypto::AsymCrypt::verifying_key_to_string(signing.verifying_key())),
        handshaker(signing),
        manager(*PeerSessionManager::create(signing)) {}

  // A plain envelope from this identity to `target`.
  std::vector<std::uint8_t> envelope(const std::string& target, std::vector<std::uint8_t> data,
                                     std::uint16_t command) const {
    const test_relay::RelaySigner signer{key, identity, pow::MINIMUM_EXPRESS_DIFFICULTY, platform::system_clock()};
    auto bytes = test_relay::sign_relay_message(signer, std::move(data), command, target);
    // A signing failure is recorded here, and the empty vector returned then lets the test run on
    // to fail at the send.
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(std::vector<std::uint8_t>{});
  }

  crypto::SigningKey key;
  std::string identity;
  test_relay::HandshakeClient handshaker;
  std::shared_ptr<PeerSessionManager> manager;
  // Empty until the member has connected. receive and RelayedControl use it unchecked, so it has
  // to be filled before either of them runs.
  std::optional<QuicClient> client;
  std::vector<std::string> joined;  // identities the relay announced
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<std::string> control_errors;
};

// Control frames travel as plain envelopes that the relay forwards to the peer.
struct RelayedControl {
  // Not owned: the member must outlive the transport and the sends running through it.
  Member* member;
  Task<std::expected<void, PeerSessionError>> send_peer_session_control(std::string peer,
                                                                        std::vector<std::uint8_t> frame) {
    // The frame is wrapped in an envelope signed by this member and goes out on its relay
    // connection. A failed send is turned into the transport error that the session manager
    // expects.
    auto sent = co_await member->client->send_message(member->envelope(peer, std::move(frame), CONTROL_COMMAND));
    if (!sent) co_return std::unexpected(PeerSessionError::transport(sent.error().message));
    co_return std::expected<void, PeerSessionError>();
  }
};
// Makes a mismatch with what the manager needs from a transport show up here, not deep inside
// ensure_sender.
static_assert(peer_authentication::PeerSessionTransport<RelayedControl>);

// What reaches a member: the relay's notices, control frames from peers (answered as the
// receive path does), payloads.
Task<void> receive(Member* member, std::string relay_identity) {
  // Streams are read one after another, each to its end. The loop finishes when accept_uni fails,
  // as it does once the connection is closed; a single unreadable stream or message is just
  // skipped.
  for (;;) {
    auto stream = co_await member->client->accept_uni();
    if (!stream) co_return;
    auto bytes = co_await std::move(*stream).read_to_end(MAX_RESPONSE_BYTES);
    if (!bytes) continue;
    auto message = test_relay::read_relay_message(bytes->view());
    if (!message || !message->command) continue;
    // The signer decides who is speaking: the relay's own messages are notices, anything else
    // comes from a peer and is sorted by its command.
    if (message->signer == relay_identity) {
      if (*message->command != relay_lib::commands::PEER_JOINED) continue;
      auto event = circuit::topology::PeerTopologyEvent::decode(0, message->block_data);
      if (event) member->joined.push_back(event->pub_key);
    } else if (*message->command == CONTROL_COMMAND) {
      auto sender = crypto::AsymCrypt::verifying_key_from_string(message->signer);
      if (!sender) continue;
      // Three outcomes: an error, which is kept for the test to check; success with no frame,
      // where nothing is sent; and a frame that has to go back to the sender.
      auto reply = member->manager->handle_control(sender->as_bytes(), message->block_data);
      if (!reply) {
        member->control_errors.push_back(to_string(reply.error()));
      } else if (*reply) {
        // Sent from a task of its own, as the receive path does.
        platform::runtime::spawn(
            member->client->send_message(member->envelope(message->signer, std::move(**reply), CONTROL_COMMAND)))
            .detach();
      }
    } else if (*message->command == PAYLOAD_COMMAND) {
      member->payloads.push_back(std::move(message->block_data));
    }
  }
}

TEST(RelayMeshTest, TwoClientsMeetEstablishSessionsBothWaysAndSendUnderTheGate) {
  auto runtime = platform::runtime::Runtime::current_thread({});
  runtime.block_on([]() -> Task<void> {
    auto relay = test_relay::TestRelay::start({});
    CO_ASSERT_TRUE(relay, relay.error());
    // Held by pointer so that a member keeps its address when the vector grows. The detached
    // receive tasks keep that address.
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < 2; ++i) {
      members.push_back(std::make_unique<Member>(crypto::AsymCrypt::generate_key_pair_signing().first));
      Member& member = *members.back();
      auto client = co_await testing::connected_client((*relay)->address());
      CO_ASSERT_TRUE(client, client.error());
      member.client.emplace(std::move(*client));
      auto outcome = co_await testing::handshake(*member.client, member.handshaker);
      CO_ASSERT_TRUE(outcome, outcome.error());
      // Started after the handshake and after the client is in place, since receive uses it at
      // once. From here on, notices and control frames are taken in while the test waits
      // elsewhere.
      platform::runtime::spawn(receive(&member, (*relay)->identity())).detach();
    }
    Member& a = *members[0];
    Member& b = *members[1];

    // The newcomer hears of the one present, the one present of the newcomer.
    const bool met = co_await eventually([&] { return !a.joined.empty() && !b.joined.empty(); });
    CO_ASSERT_TRUE(met);
    EXPECT_EQ(a.joined, std::vector<std::string>{b.identity});
    EXPECT_EQ(b.joined, std::vector<std::string>{a.identity});

    RelayedControl a_control{&a};
    RelayedControl b_control{&b};
    // ensure_sender relies on both receive tasks: the frame goes through the relay to b, whose
    // task answers it, and a's task hands the reply to a's manager. Without those tasks the wait
    // could not be met.
    auto a_to_b = co_await a.manager->ensure_sender(a_control, b.identity);
    CO_ASSERT_TRUE(a_to_b, to_string(a_to_b.error()));
    auto b_to_a = co_await b.manager->ensure_sender(b_control, a.identity);
    CO_ASSERT_TRUE(b_to_a, to_string(b_to_a.error()));
    // The sender returned must be the one the manager now holds for that peer, and setting up the
    // opposite direction must not have replaced it.
    EXPECT_TRUE(a.manager->is_current_sender(b.identity, *a_to_b));
    EXPECT_TRUE(b.manager->is_current_sender(a.identity, *b_to_a));
    EXPECT_TRUE(a.control_errors.empty() && b.control_errors.empty());

    // Payloads from a to b, each written only once the gate granted its size.
    auto gate = emission_gate::EmissionGate::create();
    gate->update(true, 1'000'000, 16'384);
    constexpr std::size_t PAYLOADS = 8;
    for (std::size_t i = 0; i < PAYLOADS; ++i) {
      // The first byte is the payload's number, 0 to 7, by which it is recognised on arrival.
      auto bytes = a.envelope(b.identity, std::vector<std::uint8_t>(1'200, static_cast<std::uint8_t>(i)),
                              PAYLOAD_COMMAND);
      auto permit = gate->try_admit_preparation();
      CO_ASSERT_TRUE(permit);
      // Reserves the size of the signed envelope, not the 1'200 bytes of the payload. It has to be
      // read before the bytes are moved into the send below.
      auto reservation = co_await gate->reserve_preparation(bytes.size(), std::nullopt);
      CO_ASSERT_TRUE(reservation);
      CO_ASSERT_TRUE(reservation->start());
      auto sent = co_await a.client->send_message(std::move(bytes));
      CO_ASSERT_TRUE(sent, sent.error().message);
    }
    const bool delivered = co_await eventually([&] { return b.payloads.size() == PAYLOADS; });
    CO_ASSERT_TRUE(delivered);
    // Each payload travels on a stream of its own, so the order of arrival is not fixed. The first
    // bytes are therefore compared as a sorted set, where the smallest must be 0.
    std::multiset<std::uint8_t> firsts;
    for (const auto& payload : b.payloads) firsts.insert(payload.front());
    EXPECT_EQ(firsts.size(), PAYLOADS);
    EXPECT_EQ(*firsts.begin(), 0);
    // Each reservation went out of scope at the end of its pass, so no bytes may remain held in
    // the gate.
    EXPECT_EQ(gate->snapshot().reserved, 0U);
    for (auto& member : members) member->client->close();
  }());
}

// Streams as they reach a member: each read in a task of its own, so a stalled one holds
// up nothing else.
struct Arrivals {
  // Counted as soon as a stream is accepted, while completed grows only once it has been read
  // whole. A stalled stream is the difference between the two.
  std::size_t opened = 0;
  std::vector<std::vector<std::uint8_t>> completed;
};

// Shares ownership of the arrivals, because this task is detached and may still be waiting on a
// stalled stream when the test body has ended.
Task<void> read_whole(std::shared_ptr<Arrivals> arrivals, veltra::RecvStream stream) {
  auto bytes = co_await std::move(stream).read_to_end(MAX_RESPONSE_BYTES);
  if (bytes) arrivals->completed.push_back(bytes->to_vector());
}

Task<void> collect(std::shared_ptr<Arrivals> arrivals, veltra::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    ++arrivals->opened;
    platform::runtime::spawn(read_whole(arrivals, std::move(*stream))).detach();
  }
}

TEST(RelayMeshTest, ForwardingFaultsDuplicateDropAndStall) {
  auto runtime = platform::runtime::Runtime::current_thread({});
  runtime.block_on([]() -> Task<void> {
    auto relay = test_relay::TestRelay::start({});
    CO_ASSERT_TRUE(relay, relay.error());
    Member a(crypto::AsymCrypt::generate_key_pair_signing().first);
    Member b(crypto::AsymCrypt::generate_key_pair_signing().first);
    for (Member* member : {&a, &b}) {
      auto client = co_await testing::connected_client((*relay)->address());
      CO_ASSERT_TRUE(client, client.error());
      member->client.emplace(std::move(*client));
      auto outcome = co_await testing::handshake(*member->client, member->handshaker);
      CO_ASSERT_TRUE(outcome, outcome.error());
    }
    // b's JOINED notice of a comes first; then what a sends.
    auto arrivals = std::make_shared<Arrivals>();
    platform::runtime::spawn(collect(arrivals, *b.client->connection())).detach();
    // The notice leaves the totals at 1 opened and 1 completed, and the numbers in the steps below
    // build on that.
    const bool noticed = co_await eventually([&] { return arrivals->completed.size() == 1; });
    CO_ASSERT_TRUE(noticed);

    // The two numbers are running totals since the start, not what the single step adds.
    struct Step {
      std::function<void(test_relay::FaultKnobs&)> fault;
      std::size_t opened;
      std::size_t completed;
    };
    // From 1 and 1, the duplicate adds two whole streams (3, 3), the drop adds none (3, 3), the
    // stall opens one that never completes (4, 3), and the last message passes normally (5, 4).
    // That last step sets no fault, so it also shows that the earlier ones are spent after one
    // message.
    const std::vector<Step> steps = {
        {[](test_relay::FaultKnobs& f) { f.duplicate_forwards = 1; }, 3, 3},
        {[](test_relay::FaultKnobs& f) { f.drop_forwards = 1; }, 3, 3},
        {[](test_relay::FaultKnobs& f) { f.stall_forwards = 1; }, 4, 3},
        {[](test_relay::FaultKnobs&) {}, 5, 4},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      (*relay)->with_core([&](test_relay::RelayCore& core) { steps[i].fault(core.faults()); });
      std::size_t before = 0;
      (*relay)->with_core([&](test_relay::RelayCore& core) { before = core.messages().size(); });
      auto sent = co_await a.client->send_message(a.envelope(b.identity, std::vector<std::uint8_t>(100, 1),
                                                             PAYLOAD_COMMAND));
      CO_ASSERT_TRUE(sent, sent.error().message);
      // Waits until the relay has taken the message in. The drop step expects the same totals as
      // the step before, so without this wait the check below would pass before the message had
      // even arrived.
      const bool handled = co_await (*relay)->wait_for(
          [&](const test_relay::RelayCore& core) { return core.messages().size() > before; }, EVENT_LIMIT);
      CO_ASSERT_TRUE(handled);
      const bool arrived = co_await eventually(
          [&] { return arrivals->opened == steps[i].opened && arrivals->completed.size() == steps[i].completed; },
          EVENT_LIMIT);
      EXPECT_TRUE(arrived) << arrivals->opened << " opened, " << arrivals->completed.size() << " completed";
    }
  }());
}

}  // namespace
}  // namespace relay_lib::transport::quic_client
