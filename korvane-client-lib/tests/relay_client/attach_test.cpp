// Attaching identities to a test relay over loopback QUIC: the channel handshake, its
// refusals with the client's texts, and the path liveness check.

#include <gtest/gtest.h>

#include "relay_lib/mining/producer.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/transport/channel_handshake.hpp"
#include "relay_world.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::client::testing {
namespace {

namespace channel_handshake = relay_lib::transport::channel_handshake;

TEST(RelayAttach, AttachRecordsTheRelayAndFallsBackToTheDefaultDifficulty) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_attached_host([](RelayWorld& world, const LocalIdentity& host, const RelayClient& client) -> rt::Task<void> {
    EXPECT_EQ(client.relay_identity()->get(), world.relay->identity());
    EXPECT_EQ(client.identity(), host.text);
    EXPECT_EQ(client.current_difficulty(), DEFAULT_EXPRESS_DIFFICULTY);
    EXPECT_EQ(client.current_bandwidth_assignment().value(), std::nullopt);
    EXPECT_EQ(host.bandwidth.upload->effective_policy(), std::nullopt);
    EXPECT_EQ(client.identity_views()->size(), 1u);
    EXPECT_EQ(client.client_max_bytes_per_second(), 1'234'567u);
    EXPECT_NE(client.channel_binding(), channel_handshake::ExporterBinding{});

    // The relay saw this identity's request with the announced rate.
    bool seen = false;
    world.relay->with_core([&](test_relay::RelayCore& core) {
      for (const auto& record : core.handshakes()) {
        seen = seen || (record.identity == host.text && record.client_max_bytes_per_second == 1'234'567u);
      }
    });
    EXPECT_TRUE(seen);
    // A copy shares the connection's relay identity slot and the view.
    const RelayClient copy = client;
    EXPECT_EQ(copy.relay_identity(), client.relay_identity());
    EXPECT_EQ(copy.identity_view(), client.identity_view());
    EXPECT_EQ(copy.message_public(), client.message_public());
    co_return;
  });
}

TEST(RelayAttach, RefusalsBeforeTheHandshakeBuildNoView) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    RelayWorld world;
    CO_ASSERT_TRUE(world.start());
    const LocalIdentity host = LocalIdentity::random();
    const LocalIdentity other = LocalIdentity::random();

    auto unconnected = QuicClient::new_with_client_config(relay_lib::transport::quic::make_client_config());
    CO_ASSERT_TRUE(unconnected);
    auto refused = co_await RelayClient::attach_with_bandwidth_state(std::move(*unconnected), "relay.test:443",
                                                                     host.bandwidth, host.key, world.manager, host.sessions);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().text(), "relay transport is not connected before the channel handshake");

    auto transport = co_await world.connected();
    CO_ASSERT_TRUE(transport, transport.error());
    refused = co_await RelayClient::attach_with_bandwidth_state(std::move(*transport), "relay.test:443", host.bandwidth,
                                                                host.key, world.manager, other.sessions);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().text(), "peer session manager identity does not match the channel identity");
    // No view drew an attachment number.
    EXPECT_EQ(world.manager->next_attachment_view_id(), 0u);
  }());
}

TEST(RelayAttach, FaultyAnswersFailTheHandshakeAndLeaveNothingAdopted) {
  TEST_NEEDS_PRIVATE_NETWORK();
  struct Case {
    test_relay::AnswerFault fault;
    std::string text;
  };
  const std::vector<Case> cases{
      {test_relay::AnswerFault::EmptyAnswer, "relay handshake response is empty"},
      {test_relay::AnswerFault::StaleTimestamp, "relay handshake block proof or timestamp is invalid"},
      {test_relay::AnswerFault::WrongEcho,
       channel_handshake::to_string(channel_handshake::ChannelHandshakeErrorKind::PeerChallengeMismatch)},
      {test_relay::AnswerFault::ForeignAnswer,
       channel_handshake::to_string(channel_handshake::ChannelHandshakeErrorKind::ExporterBindingMismatch)},
      // The relay keeps the stream open without a word: the 5 s exchange limit ends it.
      {test_relay::AnswerFault::NoAnswer, "relay handshake response timed out"},
  };
  test_support::run_current_thread([](const std::vector<Case>& cases) -> rt::Task<void> {
    RelayWorld world;
    CO_ASSERT_TRUE(world.start());
    for (const Case& test : cases) {
      world.relay->with_core([&](test_relay::RelayCore& core) { core.faults().answer = test.fault; });
      const LocalIdentity host = LocalIdentity::random();
      auto attached = co_await world.attach(host);
      CO_ASSERT_TRUE(!attached, test.text);
      EXPECT_EQ(attached.error().text(), test.text);
      EXPECT_EQ(world.manager->relay_difficulties().identity_difficulty(world.relay->identity(), host.text),
                std::nullopt);
      EXPECT_EQ(host.bandwidth.upload->effective_policy(), std::nullopt);
    }
  }(cases));
}

TEST(RelayAttach, AnAnswersClaimedProofIsBoundedAndCheckedLast) {
  TEST_NEEDS_PRIVATE_NETWORK();
  using relay_lib::pow::Difficulty;
  using relay_lib::pow::PowMode;
  // 16 zero bits are all but never met by nonce 0: these claims prove nothing.
  const Difficulty cheap{1, 8, 1, 16, 32, 0, 0, PowMode::Normal};
  struct Case {
    Difficulty claim;
    test_relay::AnswerFault fault;
    std::string text;
  };
  const std::vector<Case> cases{
      // Above what the client's policy names per hash (one pass over 8 KiB): refused unhashed.
      {Difficulty{10'000, 8, 1, 1, 32, 0, 0, PowMode::Normal}, test_relay::AnswerFault::None,
       "claimed proof-of-work hash cost 80000 exceeds the receive ceiling 8"},
      // The cheap checks come first: a wrong challenge is found before the proof is hashed.
      {cheap, test_relay::AnswerFault::WrongEcho,
       channel_handshake::to_string(channel_handshake::ChannelHandshakeErrorKind::PeerChallengeMismatch)},
      {cheap, test_relay::AnswerFault::StaleTimestamp, "relay handshake block proof or timestamp is invalid"},
      {cheap, test_relay::AnswerFault::None, "relay handshake block proof or timestamp is invalid"},
  };
  test_support::run_current_thread([](const std::vector<Case>& cases) -> rt::Task<void> {
    RelayWorld world;
    CO_ASSERT_TRUE(world.start());
    for (const Case& test : cases) {
      world.relay->with_core([&](test_relay::RelayCore& core) {
        core.faults().answer = test.fault;
        core.faults().answer_claim = test.claim;
      });
      const LocalIdentity host = LocalIdentity::random();
      auto attached = co_await world.attach(host);
      CO_ASSERT_TRUE(!attached, test.text);
      EXPECT_EQ(attached.error().text(), test.text);
    }
  }(cases));
}

TEST(RelayAttach, CheckingAnAnswersProofHoldsNoMiningSlot) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_current_thread([]() -> rt::Task<void> {
    RelayWorld world;
    // The client's policy names 500 passes over 1 MiB for some command, so it checks claims of
    // that much per hash: a few hundred milliseconds of Argon2.
    auto config = client_network_config();
    config->difficulty.cmd_difficulty = relay_lib::pow::CommandRuleTable{
        {"7", relay_lib::pow::DifficultyRule::fixed(
                  {500, 1'024, 1, 1, 32, 0, 0, relay_lib::pow::PowMode::Normal})}};
    world.manager = CircuitManager::create(config);
    CO_ASSERT_TRUE(world.start());
    const LocalIdentity host = LocalIdentity::random();
    auto attached = co_await world.attach(host);
    CO_ASSERT_TRUE(attached, attached.error().text());
    const RelayClient& client = attached->first;

    std::size_t answered = 0;
    world.relay->with_core([&](test_relay::RelayCore& core) {
      answered = core.handshakes().size();
      core.faults().answer_claim =
          relay_lib::pow::Difficulty{400, 1'024, 1, 16, 32, 0, 0, relay_lib::pow::PowMode::Normal};
    });
    auto handshake = rt::spawn(client.perform_handshake());
    // Once the relay has answered, the request is mined; from then on the mining budget stays
    // whole while the answer's proof is checked.
    CO_ASSERT_TRUE(co_await world.relay->wait_for(
        [answered](const test_relay::RelayCore& core) { return core.handshakes().size() > answered; }, 60s));
    const auto& budget = relay_lib::mining::producer::pow_producer_budget();
    std::size_t fewest = budget.available_permits();
    while (!handshake.is_finished()) {
      fewest = std::min(fewest, budget.available_permits());
      co_await rt::sleep(1ms);
    }
    EXPECT_EQ(fewest, relay_lib::mining::producer::POW_PRODUCER_PERMITS);
    auto outcome = co_await std::move(handshake);
    CO_ASSERT_TRUE(outcome);
    CO_ASSERT_TRUE(!*outcome);
    EXPECT_EQ(outcome->error().text(), "relay handshake block proof or timestamp is invalid");
  }());
}

TEST(RelayAttach, LivenessKeepsAnAdoptedAssignmentAndNoticesAnotherRelayIdentity) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_attached_host([](RelayWorld& world, const LocalIdentity& host, const RelayClient& client) -> rt::Task<void> {
    const BandwidthAssignment assignment = test_assignment(5);
    auto updated = client.apply_signed_bandwidth_update(world.signed_update(assignment, host.text));
    CO_ASSERT_TRUE(updated, updated.error().text());

    // The answer carries no assignment; falling back to the default would go back to
    // generation 0, which the circuit manager refuses as stale: nothing changes.
    auto alive = co_await client.confirm_path_liveness();
    CO_ASSERT_TRUE(alive, alive.error().text());
    EXPECT_EQ(client.current_bandwidth_assignment().value(), assignment);
    EXPECT_EQ(client.current_difficulty(), assignment.difficulty);

    world.relay->with_core(
        [](test_relay::RelayCore& core) { core.faults().answer = test_relay::AnswerFault::AnotherIdentity; });
    auto changed = co_await client.confirm_path_liveness();
    CO_ASSERT_TRUE(!changed);
    EXPECT_EQ(changed.error().text(), "relay path liveness identity changed");
    EXPECT_EQ(client.relay_identity()->get(), world.relay->identity());
    EXPECT_EQ(client.current_bandwidth_assignment().value(), assignment);
  });
}

}  // namespace
}  // namespace korvane_client_lib::client::testing
