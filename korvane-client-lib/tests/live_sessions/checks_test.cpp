// What a receiver checks before anything reaches the peer-session manager or the
// application, on a host and a device stack over the test relay: the live-sender access
// lists, the routing of control blocks, endpoints bound to the receive session of the
// moment, the attempt ledger's bound, and chat messages in routed blocks.

#include <gtest/gtest.h>

#include "delivery/message_payload.hpp"
#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/network/peer_sessions/control.hpp"
#include "korvane_client_lib/network/peer_sessions/endpoints.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/base64_utils.hpp"
#include "relay_lib/mining/producer.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"
#include "two_stacks.hpp"

namespace korvane_client_lib::live_sessions_testing {
namespace {

namespace peer_sessions = network::peer_sessions;
using relay_lib::crypto::AsymCrypt;
using relay_lib::transport::peer_authentication::PeerSessionError;

// Until the stack has refused `count` packets in all, within a generous bound.
rt::Task<std::vector<std::string>> refusals_reaching(const ClientStack& stack, std::size_t count) {
  // Up to 60,000 sleeps of 1 ms, so about a minute at least. When the bound is reached it returns
  // what there is, so callers must check the size before they use the last entry.
  for (int i = 0; i < 60'000 && stack.refusals().size() < count; ++i) co_await rt::sleep(1ms);
  co_return stack.refusals();
}

// Sends one small payload and takes it off the device's queue, so the next next_delivered()
// returns what the test itself sent. It also leaves the device's delivered counter at 1.
rt::Task<bool> warm_up(TwoStacks& stacks) {
  const std::vector<std::uint8_t> first(10, 1);
  auto sent = co_await stacks.host->send_live(stacks.device->identity(), first);
  if (!sent) co_return false;
  co_return (co_await TwoStacks::next_delivered(*stacks.device)).has_value();
}

// The lists are changed on a running device, between sends over a connection that already works,
// so each new setting has to apply to the next packet.
TEST(LiveSessionReceive, TheOwnerMustPassTheAccessListsBeforeDelivery) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    CO_ASSERT_TRUE(co_await warm_up(stacks));
    relay_lib::config::AccessControlConfig empty_allow;
    // Enabled but without entries, the allow list admits nobody. An empty list must not be read as
    // "no restriction".
    empty_allow.pub_key_whitelist_enabled = true;
    relay_lib::config::AccessControlConfig denied;
    denied.pub_key_blacklist = {stacks.host->identity()};
    const std::vector<relay_lib::config::AccessControlConfig> refusing{empty_allow, denied};
    const std::vector<std::uint8_t> payload(100, 2);
    // Refusals add up over the test, so after round i there must be i + 1 of them, the newest
    // last.
    for (std::size_t i = 0; i < refusing.size(); ++i) {
      stacks.device->set_live_sender_access(refusing[i]);
      // The send itself succeeds: the access list is applied by the receiver, and the refusal
      // appears on the device and not in the sender's result.
      CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), payload));
      const auto refusals = co_await refusals_reaching(*stacks.device, i + 1);
      CO_ASSERT_EQ(refusals.size(), i + 1);
      EXPECT_EQ(refusals.back(), "SESSION DROP: session packet owner is denied by access policy");
    }
    // The one delivery is the warm-up. Neither refused payload was counted as delivered.
    EXPECT_EQ(stacks.device->counters().delivered.load(), 1u);

    relay_lib::config::AccessControlConfig allowed;
    allowed.pub_key_whitelist_enabled = true;
    allowed.pub_key_whitelist = {stacks.host->identity()};
    stacks.device->set_live_sender_access(allowed);
    // The same payload from the same host now arrives, so the two refusals above came from the
    // lists and not from the packet or the connection.
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), payload));
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    CO_ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, payload);
  }());
}

// One genuine block from the host is re-addressed in several ways. Each variant must be stopped by
// the check it violates, and the correct one must get as far as the manager.
TEST(PeerSessionControl, ReceivedBlocksAreCheckedBeforeTheManagerSeesThem) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    CO_ASSERT_TRUE(co_await warm_up(stacks));
    const client::RelayClient host = *stacks.host->client();
    const client::RelayClient device = *stacks.device->client();
    const std::string& target = stacks.device->identity();

    // A control block as the host sends it: for the first relay, with its circuit hop.
    auto sent_block = [&](const std::vector<std::uint8_t>& frame) -> rt::Task<std::vector<std::uint8_t>> {
      auto sealed = AsymCrypt::encrypt_e2e(*AsymCrypt::verifying_key_from_string(target), frame);
      // Uses the host's real routing and the minimum express difficulty, so the block carries the
      // circuit hop that the last case below needs.
      auto routed = host.prepare_routed_block(target, std::move(*sealed), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                              stacks.host->signing_key(), std::nullopt);
      if (!routed) {
        ADD_FAILURE() << routed.error().text();
        co_return std::vector<std::uint8_t>{};
      }
      // Mining and signing happen once, for the block as sent. The variants below reuse its
      // signatures and command part.
      auto packing = relay_lib::mining::producer::mine_and_pack(
          stacks.host->signing_key(), std::move(routed->first), target,
          relay_lib::commands::PEER_SESSION_CONTROL, std::nullopt);
      auto packed = co_await std::move(packing);
      if (!packed) {
        ADD_FAILURE() << relay_lib::mining::producer::to_string(packed.error());
        co_return std::vector<std::uint8_t>{};
      }
      co_return std::move(*packed);
    };
    // Two bytes that form no control record. A block that passes every check is therefore still
    // refused, but by the manager and with a text of its own.
    const std::vector<std::uint8_t> frame{0xC0, 0xFF};
    const auto as_sent = co_await sent_block(frame);
    // Taken apart once, so that the variants can be put together from the same signed fields.
    // as_sent stays alive for the rest of the test.
    const auto fields = *relay_lib::api::SerializedDataRef::from_bytes(as_sent);
    // As the last relay delivers it: addressed to `to`, without the hop.
    auto delivered = [&](const std::string& to, std::optional<std::int32_t> ttl,
                         std::optional<platform::ByteView> proof) {
      // Changes the addressee, the time to live and the circuit part, and keeps the key,
      // signatures, data and command of the host. All variants still unpack as verified, so their
      // refusal has to come from the control handler.
      return relay_lib::api::Serializer::serialize_data_with_pk_str_and_circuit_owned(
                 fields.pub_key, fields.sig, fields.data, std::string_view(to),
                 relay_lib::api::CommandPart{fields.csig, fields.cpub, fields.cmd}, ttl,
                 relay_lib::api::CircuitPart{std::nullopt, proof})
          .into_vec();
    };
    // Addressed to the device, with no time to live and no circuit part. The refused variants each
    // depart from this in one respect, and the access case uses it unchanged.
    const auto valid = delivered(target, std::nullopt, std::nullopt);
    const std::vector<std::uint8_t> proof(64, 7);
    relay_lib::config::AccessControlConfig empty_allow;
    empty_allow.pub_key_whitelist_enabled = true;
    const auto open = relay_lib::access_control::AccessController::from_config({});
    const auto nobody = relay_lib::access_control::AccessController::from_config(empty_allow);
    const std::string routing = "peer session control routing or identity is invalid";
    // `access` points to one of the two controllers above, which must outlive the table.
    struct Case {
      const char* what;
      std::vector<std::uint8_t> envelope;
      const relay_lib::access_control::AccessController* access;
      std::string text;
    };
    // The first case differs only in its access list. The other four pass the open list and share
    // one routing text, so `what` is needed to tell which of them failed.
    const std::vector<Case> cases{
        {"an enabled empty allow list", valid, &nobody, "peer session control owner is denied by access policy"},
        {"a time to live", delivered(target, 30, std::nullopt), &open, routing},
        {"a circuit proof", delivered(target, std::nullopt, platform::ByteView(proof)), &open, routing},
        {"another local identity", delivered(stacks.host->identity(), std::nullopt, std::nullopt), &open, routing},
        {"still carrying its circuit hop", as_sent, &open, routing},
    };
    for (const Case& test : cases) {
      auto unpacked = relay_lib::api::Packager::unpack_verified_within(test.envelope,
                                                                       client::received_pow_ceiling(device));
      // The envelope must verify first. Otherwise the case would end at unpacking and say nothing
      // about the handler's own checks.
      CO_ASSERT_TRUE(unpacked, test.what);
      auto handled = device.handle_peer_session_control(*unpacked, *test.access);
      CO_ASSERT_TRUE(!handled, test.what);
      EXPECT_EQ(handled.error().text(), test.text) << test.what;
    }
    // The well-formed block passes every check and reaches the manager, which refuses a
    // frame that is no control record.
    auto unpacked =
        relay_lib::api::Packager::unpack_verified_within(valid, client::received_pow_ceiling(device));
    CO_ASSERT_TRUE(unpacked);
    auto handled = device.handle_peer_session_control(*unpacked, open);
    CO_ASSERT_TRUE(!handled);
    // The manager's own text is not pinned down. It is enough that the refusal is none of those
    // given before the manager: routing, access, a missing payload or a failed decryption.
    for (const auto& checked : {routing, std::string("peer session control owner is denied by access policy"),
                                std::string("peer session control payload is missing"),
                                std::string("peer session control decryption failed")}) {
      EXPECT_NE(handled.error().text(), checked);
    }
  }());
}

// Each case changes one input of a binding that would otherwise succeed. The unchanged call after
// the loop proves that the endpoint itself was good.
TEST(BoundEndpoints, AnEndpointIsBoundToTheReceiveSessionOfTheMoment) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const std::vector<std::uint8_t> payload(10, 1);
    CO_ASSERT_TRUE(co_await stacks.host->send_live(stacks.device->identity(), payload));
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    CO_ASSERT_TRUE(received);
    const ClientStack& device = *stacks.device;
    const std::string& me = device.identity();
    const std::string& peer = stacks.host->identity();
    const auto endpoint = received->endpoint;

    // 32 bytes that are no curve point.
    std::vector<std::uint8_t> off_curve(32, 0);
    // Tries the all-zero bytes first, then a first byte of 2, 3 and so on, until from_slice()
    // refuses one. That leaves a value of the right length which fails only as a key.
    for (std::uint8_t y = 2; relay_lib::crypto::VerifyingKey::from_slice(off_curve); ++y) off_curve[0] = y;
    // Works on a copy, so the received endpoint stays intact for the other cases and for the
    // successful binding later.
    auto moved = [&](auto change) {
      auto copy = endpoint;
      change(copy);
      return copy;
    };
    using Kind = PeerSessionError::Kind;
    struct Case {
      const char* what;
      std::string identity;
      std::string peer_key;
      peer_sessions::AuthenticatedEndpoint endpoint;
      Kind kind;
    };
    // Two cases fix the order of the checks. The host's identity is not registered on the device,
    // so a good key gives StateUnavailable. With a bad key the same identity gives InvalidPeer, so
    // the key is examined before the registration. The lengths 31 and 33 lie on either side of the
    // 32 bytes a key needs.
    const std::vector<Case> cases{
        {"not base64", me, "%%%", endpoint, Kind::InvalidPeer},
        {"31 bytes", me, relay_lib::crypto::base64_utils::bytes_to_base64(std::vector<std::uint8_t>(31, 1)), endpoint,
         Kind::InvalidPeer},
        {"33 bytes", me, relay_lib::crypto::base64_utils::bytes_to_base64(std::vector<std::uint8_t>(33, 1)), endpoint,
         Kind::InvalidPeer},
        {"an unregistered identity", peer, peer, endpoint, Kind::StateUnavailable},
        {"no curve point, unregistered", peer, relay_lib::crypto::base64_utils::bytes_to_base64(off_curve), endpoint,
         Kind::InvalidPeer},
        {"another peer", me, me, endpoint, Kind::InvalidPeer},
        {"another binding", me, peer, moved([](auto& e) { e.binding.context[0] ^= 1; }), Kind::InvalidPeer},
        {"another expiry", me, peer, moved([](auto& e) { e.expires_at += 1s; }), Kind::InvalidPeer},
    };
    for (const Case& test : cases) {
      auto bound = peer_sessions::bind_authenticated_endpoint(device, test.identity, test.peer_key, test.endpoint);
      CO_ASSERT_TRUE(!bound, test.what);
      EXPECT_EQ(bound.error().kind(), test.kind) << test.what;
    }

    auto bound = peer_sessions::bind_authenticated_endpoint(device, me, peer, endpoint);
    CO_ASSERT_TRUE(bound, to_string(bound.error()));
    // The raw endpoint and the bound one are validated by separate functions, and both must accept
    // while the registration stands.
    EXPECT_TRUE(peer_sessions::validate_authenticated_endpoint(device, me, peer, endpoint));
    EXPECT_TRUE(peer_sessions::validate_bound_endpoint(device, me, *bound));

    // A new registration of the identity retires the binding.
    stacks.device->reregister();
    // The same bound endpoint that was valid a moment ago. Nothing in it changed, only the
    // registration behind it.
    auto invalid = peer_sessions::validate_bound_endpoint(device, me, *bound);
    CO_ASSERT_TRUE(!invalid);
    EXPECT_EQ(invalid.error().kind(), Kind::InvalidPeer);
    // Whoever waits on the binding must also be woken, not just refused at the next check. The
    // timeout keeps a missing wake-up from hanging the test.
    CO_ASSERT_TRUE(co_await rt::timeout(60s, bound->retired()), "the binding did not retire");
  }());
}

TEST(PeerSessionAttempts, AFullLedgerSkipsTheEvidenceWithAnEventLine) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    ClientStack& host = *stacks.host;
    // One circuit serves for all attempts, because an attempt is found by its identity and peer
    // and not by its circuit.
    const auto circuit = relay_lib::circuit::CircuitId::generate();
    auto peer_text = [](std::size_t i) { return "peer-" + std::to_string(i); };
    // Fills the ledger to exactly its capacity with distinct peers. Each must be accepted, so the
    // bound is not reached one entry early.
    for (std::size_t i = 0; i < peer_sessions::ATTEMPT_LEDGER_CAPACITY; ++i) {
      CO_ASSERT_TRUE(peer_sessions::begin_peer_session_attempt(host, host.identity(), peer_text(i), circuit));
    }
    // Beginning again for a pending key replaces its attempt; a new key finds no room.
    CO_ASSERT_TRUE(peer_sessions::begin_peer_session_attempt(host, host.identity(), peer_text(0), circuit));
    // Unchanged after the repeated begin: replacing a pending attempt uses no extra room and works
    // even when the ledger is full.
    EXPECT_EQ(host.peer_session_state().attempts.size(), peer_sessions::ATTEMPT_LEDGER_CAPACITY);
    EXPECT_FALSE(peer_sessions::begin_peer_session_attempt(host, host.identity(), "one more", circuit));
    // Exactly one line, so neither the filling nor the replacement was logged, and the refused
    // attempt was logged once.
    EXPECT_EQ(host.log_lines(), std::vector<std::string>{"Peer session route evidence skipped: route attempt "
                                                         "ledger capacity is exhausted"});
    // Settling a key with nothing pending changes nothing; settling a pending one frees it.
    peer_sessions::settle_peer_session_attempt(host, host.identity(), "never begun");
    EXPECT_EQ(host.peer_session_state().attempts.size(), peer_sessions::ATTEMPT_LEDGER_CAPACITY);
    // Removes one entry, which leaves the capacity less one.
    peer_sessions::settle_peer_session_attempt(host, host.identity(), peer_text(3));
    EXPECT_EQ(host.peer_session_state().attempts.size(), peer_sessions::ATTEMPT_LEDGER_CAPACITY - 1);
  }());
}

// Tests both sides of the limit: 524,288 bytes, which is 512 × 1,024, must arrive unchanged, and
// 524,289 must be refused.
TEST(LiveSessionSend, TheLargestPayloadTravelsAndOneByteMoreIsRefusedFirst) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const std::vector<std::uint8_t> largest(524'288, 0x42);
    auto sent = co_await stacks.host->send_live(stacks.device->identity(), largest);
    CO_ASSERT_TRUE(sent, sent.error().message());
    auto received = co_await TwoStacks::next_delivered(*stacks.device);
    // On failure the device's refusals are printed, since a payload dropped by the receiver leaves
    // no trace in the sender's result.
    CO_ASSERT_TRUE(received, ::testing::PrintToString(stacks.device->refusals()));
    EXPECT_EQ(received->payload, largest);

    // Refused before the identity is even looked up.
    auto refused = co_await peer_sessions::send_live_session(*stacks.host, "nobody",
                                                             stacks.device->identity(),
                                                             std::vector<std::uint8_t>(524'289, 0x42));
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message(), "Encrypted payload exceeds the supported size");
    // The same unknown identity with a single byte now fails on the identity. Together with the
    // refusal above this shows that the size is checked first.
    auto unknown = co_await peer_sessions::send_live_session(*stacks.host, "nobody", stacks.device->identity(),
                                                             std::vector<std::uint8_t>(1, 0x42));
    CO_ASSERT_TRUE(!unknown);
    EXPECT_EQ(unknown.error().message(), "live session identity is not registered");
  }());
}

TEST(LiveSessionSend, WithEveryPreparationSlotHeldASendFailsAtOnce) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    CO_ASSERT_TRUE(co_await warm_up(stacks));
    // Slots bound preparations only while the gate paces.
    stacks.host->bandwidth().upload->update_relay(1, client::upload_pacing::ManagedUploadRate{1'000'000'000, 65'536});
    // The gate is taken after the rate update, so the slots below are drawn from the gate that the
    // sends will use.
    const auto gate = stacks.host->bandwidth().upload->emission_gate();
    // Owns the permits: a slot is returned when its element is destroyed, so the vector has to
    // live across the refused send.
    std::vector<platform::runtime::SemaphorePermit> held;
    for (std::size_t i = 0; i < relay_lib::transport::emission_gate::PREPARATION_PERMITS; ++i) {
      auto slot = gate->try_admit_preparation();
      // Both layers must be filled: the call has to succeed and has to hand out an actual permit,
      // which is then moved into the vector.
      CO_ASSERT_TRUE(slot && *slot);
      held.push_back(std::move(**slot));
    }
    const std::vector<std::uint8_t> payload(100, 3);
    // Must come back with an error instead of waiting, because no slot is given back while this
    // call runs.
    auto refused = co_await stacks.host->send_live(stacks.device->identity(), payload);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message(), "managed sender preparation capacity exhausted");
    // The refused send must not leave any upload credit reserved behind it.
    EXPECT_EQ(gate->snapshot().reserved, 0u);

    // Gives all slots back. The same send then goes through, so the exhausted slots were the only
    // obstacle.
    held.clear();
    auto sent = co_await stacks.host->send_live(stacks.device->identity(), payload);
    CO_ASSERT_TRUE(sent, sent.error().message());
    CO_ASSERT_TRUE(co_await TwoStacks::next_delivered(*stacks.device));
  }());
}

// The id is freshly generated and never enters the pool. Three lookups meet it, and each must
// report it in its own terms: no first hop, no owner, and an unknown first hop.
TEST(SessionCircuits, ACircuitOutsideThePoolHasNeitherOwnerNorFirstHop) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    const client::RelayClient host = *stacks.host->client();
    const auto gone = relay_lib::circuit::CircuitId::generate();
    auto first = host.ensure_first_hop(gone);
    CO_ASSERT_TRUE(!first);
    EXPECT_EQ(first.error().text(), "session circuit first hop is unavailable");
    auto ready = co_await host.ensure_session_circuit(gone);
    CO_ASSERT_TRUE(!ready);
    EXPECT_EQ(ready.error().text(), "session circuit owner is unavailable");
    auto hop = peer_sessions::session_first_hop(*stacks.host, gone, stacks.host->identity());
    CO_ASSERT_TRUE(!hop);
    // FirstHopUnknown and not FirstHopDisconnected, which is kept for a circuit that is known but
    // whose connection has closed.
    EXPECT_EQ(hop.error(), peer_sessions::RouteError::Kind::FirstHopUnknown);
  }());
}

TEST(PeerSessionAnswers, AtMost32RunAndANewRegistrationEndsThemQuietly) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    ClientStack& host = *stacks.host;
    // Keeps the session manager from before the new registration, so that the test can later offer
    // answers on its behalf.
    const auto sessions = host.sessions();
    const std::vector<std::uint8_t> answer{1, 2, 3};
    // Answers to a peer no circuit reaches: each task waits for a route while it holds its
    // permit.
    for (std::size_t i = 0; i < peer_sessions::ANSWER_TASK_PERMITS; ++i) {
      // Each answer goes to a different peer. The tasks do not finish on their own while the loop
      // runs, so the permits run out exactly at the bound.
      CO_ASSERT_TRUE(peer_sessions::spawn_peer_session_response(host, host.identity(), "unreached-" + std::to_string(i),
                                                                sessions, answer));
    }
    // With all permits taken the answer is turned away at once, not queued.
    EXPECT_FALSE(peer_sessions::spawn_peer_session_response(host, host.identity(), "one more", sessions, answer));

    // A new registration makes every answer moot: the tasks end without an event line and
    // give their permits back; the old manager's answers are no longer taken.
    host.reregister();
    auto& permits = host.peer_session_state().answer_permits;
    // The tasks end on their own turn after the new registration, so the permits are polled, with
    // 60,000 sleeps of 1 ms as the bound.
    for (int i = 0; i < 60'000 && permits.available_permits() < peer_sessions::ANSWER_TASK_PERMITS; ++i) {
      co_await rt::sleep(1ms);
    }
    EXPECT_EQ(permits.available_permits(), peer_sessions::ANSWER_TASK_PERMITS);
    EXPECT_TRUE(host.log_lines().empty()) << ::testing::PrintToString(host.log_lines());
    // The permits are free again, so this refusal can only be due to the outdated manager. The
    // next call differs only in naming the current one, and is taken.
    EXPECT_FALSE(peer_sessions::spawn_peer_session_response(host, host.identity(), "unreached", sessions, answer));
    EXPECT_TRUE(peer_sessions::spawn_peer_session_response(host, host.identity(), "unreached", host.sessions(), answer));
  }());
}

TEST(SessionCircuits, AKnownFirstHopWhoseConnectionClosedIsDisconnected) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    CO_ASSERT_TRUE(co_await warm_up(stacks));
    ClientStack& host = *stacks.host;
    // The warm-up has put a circuit in place, so a route is found without waiting for one to be
    // built.
    auto route = peer_sessions::try_verified_route(host, host.identity(), stacks.device->identity(), 100);
    CO_ASSERT_TRUE(route, peer_sessions::to_string(route.error()));
    auto unregistered = peer_sessions::try_verified_route(host, "not registered", stacks.device->identity(), 100);
    CO_ASSERT_TRUE(!unregistered);
    EXPECT_EQ(unregistered.error().kind(), peer_sessions::RouteError::Kind::IdentityNotRegistered);
    // While the connection is open the first hop resolves to the relay. This is the baseline for
    // the same call after the close.
    auto hop = peer_sessions::session_first_hop(host, *route, host.identity());
    CO_ASSERT_TRUE(hop);
    EXPECT_EQ(hop->first, stacks.relay->identity());

    host.client()->transport()->close();
    // The route is the same as before and still known, so the error must name the closed
    // connection and not an unknown hop.
    auto closed = peer_sessions::session_first_hop(host, *route, host.identity());
    CO_ASSERT_TRUE(!closed);
    EXPECT_EQ(closed.error(), peer_sessions::RouteError::Kind::FirstHopDisconnected);
    // A full send must fail for the same reason and report it in its message, rather than wait for
    // the connection to return.
    auto sent = co_await host.send_live(stacks.device->identity(), std::vector<std::uint8_t>(10, 1));
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error().message(), "session circuit first hop is disconnected");
  }());
}

// Follows a block from its preparation to the decoded message, then checks that refreshing its
// route neither touches the encrypted data nor switches circuits.
TEST(MessageBlocks, AChatMessageTravelsInARoutedBlockOnlyItsRecipientOpens) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    TwoStacks stacks;
    CO_ASSERT_TRUE(co_await stacks.start());
    CO_ASSERT_TRUE(co_await warm_up(stacks));  // a circuit to the device exists
    const client::RelayClient host = *stacks.host->client();
    const std::string& device = stacks.device->identity();
    chat::ChatMessage message;
    message.id = "m-1";
    message.sender = stacks.host->identity();
    message.body = std::string("hello");
    const platform::uuid::Uuid token = platform::uuid::random_v4();

    auto prepared = host.prepare_message_block_for_identity_with_ack_token(device, message, token, std::nullopt,
                                                                            stacks.host->signing_key());
    CO_ASSERT_TRUE(prepared, prepared.error().text());
    // References into `prepared`, which must stay alive and unmoved for the rest of the test.
    auto& [block, circuit] = *prepared;
    EXPECT_FALSE(block.route.empty());
    auto opened = AsymCrypt::decrypt_e2e(stacks.device->signing_key(), block.data);
    CO_ASSERT_TRUE(opened, relay_lib::crypto::to_string(opened.error()));
    auto payload = delivery::decode_message_payload(*opened);
    CO_ASSERT_TRUE(payload, payload.error());
    // Compared as serialized bytes, so every field of the message has to survive, not just the
    // body.
    EXPECT_EQ(payload->msg, message.to_fb_bytes());
    EXPECT_TRUE(payload->rack);
    // The token travels as text inside the encrypted payload, so it is read after decryption and
    // compared in its text form.
    EXPECT_EQ(payload->ack, platform::uuid::to_string(token));
    // Not even the sender can open the block with its own key.
    EXPECT_FALSE(AsymCrypt::decrypt_e2e(stacks.host->signing_key(), block.data));

    // A refresh keeps its circuit; the manager refuses one whose circuit is gone.
    auto refreshed = host.refresh_routed_block_for_identity(block, device, circuit, stacks.host->signing_key());
    CO_ASSERT_TRUE(refreshed, refreshed.error().text());
    // The refresh must leave the encrypted data byte for byte as it was; the message is not
    // encrypted again.
    EXPECT_EQ(refreshed->data, block.data);
    const auto gone = relay_lib::circuit::CircuitId::generate();
    auto moved = host.refresh_routed_block_for_identity(block, device, gone, stacks.host->signing_key());
    CO_ASSERT_TRUE(!moved);
    // The error names the circuit that was asked for, so the block was not quietly moved to the
    // one that still works.
    EXPECT_EQ(moved.error().text(), "Circuit " + gone.to_string() + " is no longer active");
  }());
}

}  // namespace
}  // namespace korvane_client_lib::live_sessions_testing
