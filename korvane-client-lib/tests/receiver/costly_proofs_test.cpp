// Argon2 proofs of work on the receive path: claims above the receive ceiling refused
// unhashed, the rest taken as valid while the rest of each message is verified (once), left
// pending and checked on the connection's proof-check lane only for messages that pass every
// other check, their answers deciding; express proofs stay where they are read.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "korvane_client_lib/schema/data_packet_generated.h"
#include "receive_host.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A plain envelope to `target` whose block, mined at `difficulty`, carries `data`.
rt::Task<Bytes> mined_envelope(const relay_lib::crypto::SigningKey& key, std::string target, Bytes data,
                               relay_lib::pow::Difficulty difficulty) {
  const std::string author = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
  auto block = relay_lib::block::Block::create(0, relay_lib::block::Bytes(32, 0), difficulty, {}, std::move(data), author);
  auto packing =
      relay_lib::mining::producer::mine_and_pack(key, std::move(block), std::move(target), std::nullopt, 60);
  auto packed = co_await std::move(packing);
  EXPECT_TRUE(packed);
  co_return packed ? std::move(*packed) : Bytes{};
}

TEST(CostlyProofTest, ClaimsCostlierThanThePolicyOrTheRelayRequireAreRefusedUnhashed) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    const std::string host = world->host->identity();
    const std::string device = world->device->identity();

    // Without an assignment the host checks what its policy names: one pass over 8 KiB. Claims
    // of more per hash, work done or not, are refused with their text before any hashing.
    struct Claim {
      relay_lib::pow::Difficulty difficulty;
      std::string_view cost;
    };
    const Claim claims[] = {{{10'000, 8, 1, 1, 32, 0, 0, relay_lib::pow::PowMode::Normal}, "80000"},
                            {{1'000, 64, 1, 1, 32, 0, 0, relay_lib::pow::PowMode::Normal}, "64000"}};
    for (const Claim& claim : claims) {
      const Bytes envelope =
          unmined_envelope(world->device->signing_key(), host, Bytes(16, 1), claim.difficulty);
      world->push(envelope);
      const std::string line = "SECURITY: Unpack failed (len=" + std::to_string(envelope.size()) +
                               "): claimed proof-of-work hash cost " + std::string(claim.cost) +
                               " exceeds the receive ceiling 8";
      CO_ASSERT_TRUE(co_await world->engine->wait_for_line(line), line);
    }

    // A live session at the relay's default express difficulty first.
    auto first = world->device->send_live(host, Bytes(10, 1));
    CO_ASSERT_TRUE(co_await std::move(first));
    const auto limit = rt::now() + 120s;
    while (world->engine->sink->count() < 1 && rt::now() < limit) co_await rt::sleep(20ms);
    CO_ASSERT_EQ(world->engine->sink->count(), 1u);

    // The relay prices the device's traffic at one pass over 64 KiB: its packets cost 64 per
    // hash to check, more than the host's relay asks of the host.
    world->perform_bandwidth_update(device, assignment_at(one_pass(64), 1));
    CO_ASSERT_TRUE(co_await adopted_normal(*world->device));
    auto refused = world->device->send_live(host, Bytes(10, 2));
    CO_ASSERT_TRUE(co_await std::move(refused));
    const std::string_view refusal =
        "SESSION DROP: claimed proof-of-work hash cost 64 exceeds the receive ceiling 8";
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line(refusal));

    // Once the host's relay asks the same of the host, the host checks such packets.
    world->perform_bandwidth_update(host, assignment_at(one_pass(64), 1));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("(bandwidth assignment for "));
    auto accepted = world->device->send_live(host, Bytes(10, 3));
    CO_ASSERT_TRUE(co_await std::move(accepted));
    while (world->engine->sink->count() < 2 && rt::now() < limit) co_await rt::sleep(20ms);
    CO_ASSERT_EQ(world->engine->sink->count(), 2u);
    EXPECT_EQ(world->engine->lines_starting("SESSION DROP: "), 1u);
    co_await world->stop();
  });
}

TEST(CostlyProofTest, OnlyMessagesThatPassEveryOtherCheckAreCheckedOnTheProofCheckLane) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    const std::string host = world->host->identity();
    const auto& key = world->device->signing_key();
    auto costly_packing = mined_envelope(key, host, Bytes(64, 0xab), relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY);
    const Bytes costly = co_await std::move(costly_packing);
    auto express_packing = mined_envelope(key, host, Bytes(64, 0xab), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY);
    const Bytes express = co_await std::move(express_packing);
    // One byte of the block's data changed: the signature no longer holds.
    Bytes forged = costly;
    const Bytes pattern(64, 0xab);
    auto data = std::search(forged.begin(), forged.end(), pattern.begin(), pattern.end());
    CO_ASSERT_TRUE(data != forged.end());
    *data ^= 1;

    const std::array<platform::ByteView, 3> messages{platform::ByteView(costly), platform::ByteView(forged),
                                                     platform::ByteView(express)};
    const ReceiveConnection connection = world->connection();
    ReceiveHost& engine = *world->engine;
    // Verified once each: the costly proof is taken as valid for the rest of the checks and
    // left pending; the forged message is refused by its signature, its proof never picked;
    // the express proof is checked where it is read.
    PreparedFrame frame = prepare_messages(messages, engine, connection, CostlyProofs::Pending);
    CO_ASSERT_EQ(frame.messages.size(), 3u);
    EXPECT_TRUE(frame.messages[0].proof_pending());
    EXPECT_FALSE(frame.messages[1].costly_proof);
    EXPECT_FALSE(frame.messages[2].costly_proof);
    EXPECT_TRUE(frame.has_pending_proofs());
    auto settling = settle_costly_proofs(frame, connection);
    co_await std::move(settling);
    EXPECT_FALSE(frame.has_pending_proofs());
    EXPECT_TRUE(frame.messages[0].proof_checked && frame.messages[0].costly_proof->valid);
    EXPECT_FALSE(frame.messages[1].proof_checked);  // refused anyway: no Argon2 work spent on it

    auto legacy = classify_prepared_messages(frame, engine, connection, nullptr).legacy;
    EXPECT_EQ(legacy.size(), 2u);
    const auto lines = world->engine->lines();
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "SECURITY: Unpack failed (len=" + std::to_string(forged.size()) + "): Invalid envelope signature");

    // A proof refused (here: never answered) refuses the message, as a failed check would.
    PreparedFrame refused = prepare_messages(std::span(messages.data(), 1), engine, connection, CostlyProofs::Pending);
    CO_ASSERT_TRUE(refused.messages[0].proof_pending());
    legacy = classify_prepared_messages(refused, engine, connection, nullptr).legacy;
    EXPECT_TRUE(legacy.empty());
    EXPECT_EQ(world->engine->lines().back(), "SECURITY: Unpack failed (len=" + std::to_string(costly.size()) +
                                                 "): signed block does not contain valid proof-of-work");
    co_await world->stop();
  });
}

// A live packet proven with Argon2 that arrives again holds its proof but is a repeat: it is
// refused as one, by the check that finds it, and its proof is never checked.
TEST(CostlyProofTest, ARepeatedArgon2ProvenLivePacketIsRefusedAsARepeat) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    auto recorder = std::make_shared<ArrivalRecorder>();
    world->payload_cipher = recorder;
    world->start_receive_task();
    const std::string host = world->host->identity();
    const std::string device = world->device->identity();
    const auto limit = rt::now() + 120s;
    // The peer session first, at the relay's default express difficulty.
    auto first = world->device->send_live(host, Bytes(10, 1));
    CO_ASSERT_TRUE(co_await std::move(first));
    while (world->engine->sink->count() < 1 && rt::now() < limit) co_await rt::sleep(20ms);
    CO_ASSERT_EQ(world->engine->sink->count(), 1u);
    // Then both relays ask one pass over 64 KiB: the device proves its packets with Argon2
    // and the host checks such proofs.
    world->perform_bandwidth_update(host, assignment_at(one_pass(64), 1));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("(bandwidth assignment for "));
    world->perform_bandwidth_update(device, assignment_at(one_pass(64), 1));
    CO_ASSERT_TRUE(co_await adopted_normal(*world->device));
    auto proven = world->device->send_live(host, Bytes(10, 2));
    CO_ASSERT_TRUE(co_await std::move(proven));
    while (world->engine->sink->count() < 2 && rt::now() < limit) co_await rt::sleep(20ms);
    CO_ASSERT_EQ(world->engine->sink->count(), 2u);
    const auto recorded = recorder->recorded();
    CO_ASSERT_EQ(recorded.size(), 2u);
    const Bytes& again = recorded[1];  // the one proven with Argon2

    world->push(again);
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("SESSION DROP: "));
    EXPECT_EQ(world->engine->lines_starting("SESSION DROP: Session record is duplicate or stale"), 1u);
    EXPECT_EQ(world->engine->lines_starting("SESSION DROP: "), 1u);

    // Refused before its proof was picked for checking: no Argon2 work was spent on it.
    const platform::ByteView repeated(again);
    PreparedFrame frame = prepare_messages(std::span(&repeated, 1), *world->engine, world->connection(),
                                           CostlyProofs::Pending);
    CO_ASSERT_EQ(frame.messages.size(), 1u);
    EXPECT_FALSE(frame.messages[0].costly_proof);
    EXPECT_TRUE(std::holds_alternative<PreparedMessage::Refused>(frame.messages[0].outcome));
    EXPECT_EQ(world->engine->sink->count(), 2u);
    co_await world->stop();
  });
}

TEST(CostlyProofTest, AnArgon2ProvenDataPacketReachesTheApplicationThroughTheReceiveTask) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    const std::string host = world->host->identity();
    const auto host_key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(host);
    CO_ASSERT_TRUE(host_key);
    auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(*host_key, Bytes{1, 2, 3});
    CO_ASSERT_TRUE(sealed);
    auto packing = mined_envelope(world->device->signing_key(), host, data_packet(0, *sealed),
                                  relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY);
    Bytes envelope = co_await std::move(packing);
    world->push(std::move(envelope));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("RX: from="));
    EXPECT_EQ(world->engine->lines_starting("SECURITY: "), 0u);
    co_await world->stop();
  });
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
