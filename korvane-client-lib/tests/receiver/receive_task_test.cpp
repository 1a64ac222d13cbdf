// The receive task of one relay connection over loopback QUIC: live packets from a device
// through peer-session setup to the identity's sink, the stream limits, batches, relay
// control, plain data packets and signals, and how the task ends.

#include <gtest/gtest.h>

#include <algorithm>

#include "korvane_client_lib/schema/data_packet_generated.h"
#include "receive_host.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/mining/producer.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes batch_of(const std::vector<Bytes>& members) {
  auto encoded = relay_lib::transport::stream_batch::encode_stream_batch(members);
  EXPECT_TRUE(encoded);
  const platform::ByteView view = encoded->as_ref();
  return Bytes(view.begin(), view.end());
}

// Also on a multi-thread runtime, where the receive task, the live dispatcher, its worker and
// the device's sends run on several threads (the thread sanitizer's case).
class ReceiveTaskLivePackets : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Runtimes, ReceiveTaskLivePackets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MultiThread" : "CurrentThread"; });

TEST_P(ReceiveTaskLivePackets, FromADeviceReachTheIdentitysSink) {
  auto runtime = GetParam() ? rt::Runtime::multi_thread({.worker_threads = 4}) : rt::Runtime::current_thread({});
  runtime.block_on([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    constexpr int COUNT = 5;
    for (int i = 0; i < COUNT; ++i) {
      auto sending = world->device->send_live(world->host->identity(), Bytes(100 + i, static_cast<std::uint8_t>(i)));
      auto sent = co_await std::move(sending);
      CO_ASSERT_TRUE(sent, sent.error().message());
    }
    const auto limit = rt::now() + 120s;
    while (world->engine->sink->count() < COUNT && rt::now() < limit) {
      auto changed = world->engine->sink->changed.notified();
      changed.enable();
      if (world->engine->sink->count() >= COUNT) break;
      (void)co_await rt::timeout_at(limit, std::move(changed));
    }
    {
      std::lock_guard guard(world->engine->sink->lock);
      const auto& delivered = world->engine->sink->delivered;
      CO_ASSERT_EQ(delivered.size(), static_cast<std::size_t>(COUNT));
      // One stream each: they may complete in any order.
      std::vector<Bytes> payloads;
      for (const auto& payload : delivered) {
        payloads.push_back(payload.payload);
        EXPECT_EQ(payload.sender, world->device->identity());
        EXPECT_EQ(payload.identity, world->host->identity());
      }
      std::sort(payloads.begin(), payloads.end(), [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
      for (int i = 0; i < COUNT; ++i) EXPECT_EQ(payloads[i], Bytes(100 + i, static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(world->engine->lines_starting("SESSION DROP"), 0u);
    co_await world->stop();
    EXPECT_TRUE(world->detached);
  }());
}

TEST(ReceiveTaskTest, StreamsAreReadWholeUpToTheLimitAndWithinTwoSeconds) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    // A plain envelope padded to the limit is read and classified; one byte more is not.
    auto packing = plain_envelope(world->device->signing_key(), world->host->identity(), Bytes(8, 1), std::nullopt,
                                  std::nullopt);
    Bytes envelope = co_await std::move(packing);
    CO_ASSERT_TRUE(envelope.size() < MAX_STREAM_BYTES);
    Bytes padded = envelope;
    padded.resize(MAX_STREAM_BYTES, 0);
    Bytes over = padded;
    over.push_back(0);
    // The 2 s read deadline counts from the accept, and a loaded machine can take longer
    // than that to carry a megabyte: both streams are in the host's connection, acknowledged
    // whole, before its receive task starts, so their reads find them waiting there.
    world->push(padded, true, true);
    world->push(over, true, true);
    CO_ASSERT_TRUE(co_await world->relay->wait_for_acknowledged_streams(2, 120s));
    world->start_receive_task();
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("SECURITY: "));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("Incoming stream rejected: stream framing or size limit failed"));
    // A stream that never finishes is given up at its deadline.
    world->push(Bytes(10, 1), false);
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("Incoming stream rejected: stream read timed out"));
    EXPECT_EQ(world->engine->lines_starting("SECURITY: "), 1u);
    EXPECT_EQ(world->engine->lines_starting("Incoming stream rejected: "), 2u);
    co_await world->stop();
  });
}

TEST(ReceiveTaskTest, NoMoreThanSixteenStreamsAreInFlight) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    for (int i = 0; i < 20; ++i) world->push(Bytes(10, 1), false);
    // The first 16 time out after 2 s; only then are the last 4 accepted, and time out too.
    const auto limit = rt::now() + 120s;
    while (world->engine->lines_starting("Incoming stream rejected: stream read timed out") < 20 && rt::now() < limit) {
      co_await rt::sleep(50ms);
    }
    EXPECT_EQ(world->engine->lines_starting("Incoming stream rejected: stream read timed out"), 20u);
    EXPECT_GE(world->stats->accepted.load(), 20u);  // and whatever notices the relay sent
    EXPECT_LE(world->stats->most_in_flight.load(), READER_LIMIT);
    EXPECT_EQ(world->stats->most_in_flight.load(), READER_LIMIT);
    co_await world->stop();
  });
}

TEST(ReceiveTaskTest, BatchesAreSplitOnlyWhereNegotiated) {
  for (const auto alpn : {test_relay::AlpnChoice::SessionBatchV1, test_relay::AlpnChoice::SessionV2}) {
    test_support::run_current_thread([alpn]() -> rt::Task<void> {
      test_relay::TestRelayOptions options;
      options.alpn = alpn;
      auto world = co_await ReceiveWorld::start(std::move(options));
      CO_ASSERT_TRUE(world);
      world->start_receive_task();
      // Two envelopes without command or time to live: each member gives its own line.
      auto packing = plain_envelope(world->device->signing_key(), world->host->identity(), Bytes(8, 1), std::nullopt,
                                    std::nullopt);
      Bytes member = co_await std::move(packing);
      world->push(batch_of({member, member}));
      const auto limit = rt::now() + 120s;
      constexpr std::string_view UNSIGNED = "SECURITY: unsigned-session live envelope is required";
      if (alpn == test_relay::AlpnChoice::SessionBatchV1) {
        while (world->engine->lines_starting(UNSIGNED) < 2 && rt::now() < limit) co_await rt::sleep(10ms);
        EXPECT_EQ(world->engine->lines_starting(UNSIGNED), 2u);
      } else {
        // Without the batch protocol the whole stream is one message, and no envelope.
        CO_ASSERT_TRUE(co_await world->engine->wait_for_line("SESSION DROP: "));
        EXPECT_EQ(world->engine->lines_starting(UNSIGNED), 0u);
      }
      co_await world->stop();
    });
  }
}

// One batch of refused messages gives one line per message; limited as the engine limits
// peer lines, it writes a burst of them and holds back the rest (the limit's clock is real
// here: a slow machine may let one more through per second it takes).
TEST(ReceiveTaskTest, AFloodOfRefusedMessagesWritesABurstOfLines) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    test_relay::TestRelayOptions options;
    options.alpn = test_relay::AlpnChoice::SessionBatchV1;
    auto world = co_await ReceiveWorld::start(std::move(options));
    CO_ASSERT_TRUE(world);
    world->engine->peer_lines = std::make_unique<events::PeerLineLimits>(rt::clock());
    world->start_receive_task();
    constexpr std::size_t REFUSED = 3 * events::PEER_LINE_BURST;  // a batch holds at most 32
    std::vector<Bytes> members(REFUSED, Bytes(40, 0xee));
    // Last, a message that is classified and reaches the delivery task: its line comes
    // after every refusal's.
    auto packing = plain_envelope(world->device->signing_key(), world->host->identity(), Bytes(8, 1), std::nullopt,
                                  std::nullopt);
    members.push_back(co_await std::move(packing));
    world->push(batch_of(members));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("SECURITY: unsigned-session live envelope is required"));
    const std::size_t written = world->engine->lines_starting("SESSION DROP: ");
    EXPECT_GE(written, events::PEER_LINE_BURST);
    EXPECT_LT(written, REFUSED);
    co_await world->stop();
  });
}

TEST(ReceiveTaskTest, RelayControlIsAppliedAndJudgedByTheAccessLists) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    const std::string host = world->host->identity();
    world->relay->perform([&](test_relay::RelayCore& core) { return core.send_relay_error(host, "nowhere").value(); });
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("(relay event 31)"));

    relay_lib::config::AccessControlConfig deny_all;
    deny_all.pub_key_whitelist_enabled = true;  // and empty
    world->engine->set_access(deny_all);
    world->relay->perform([&](test_relay::RelayCore& core) { return core.send_relay_error(host, "nowhere").value(); });
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("SECURITY: sender denied by access policy"));
    EXPECT_EQ(world->engine->lines_starting("(relay event 31)"), 1u);
    co_await world->stop();
  });
}

TEST(ReceiveTaskTest, PlainDataPacketsAndSignalsReachTheApplication) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    const std::string host = world->host->identity();
    const auto host_key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(host);
    CO_ASSERT_TRUE(host_key);
    auto sealed = relay_lib::crypto::AsymCrypt::encrypt_e2e(*host_key, Bytes{1, 2, 3});
    CO_ASSERT_TRUE(sealed);
    auto pending_1 = plain_envelope(world->device->signing_key(), host, data_packet(0, *sealed), std::nullopt, 60);
    auto made_1 = co_await std::move(pending_1);
    world->push(std::move(made_1));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("RX: from="));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("(attached "));
    auto pending_2 = plain_envelope(world->device->signing_key(), host, data_packet(2, {}, 0, true), 99, std::nullopt);
    auto made_2 = co_await std::move(pending_2);
    // A signal with a command, then one with neither command nor time to live.
    world->push(std::move(made_2));
    auto pending_3 = plain_envelope(world->device->signing_key(), host, data_packet(2, {}, 3), std::nullopt,
                                        std::nullopt);
    auto made_3 = co_await std::move(pending_3);
    world->push(std::move(made_3));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("SECURITY: unsigned-session live envelope is required"));
    const auto limit = rt::now() + 120s;
    std::vector<std::string> chats;
    while (chats.empty() && rt::now() < limit) {
      co_await rt::sleep(20ms);
      chats = world->delivery->listener->chats();
    }
    // The signal goes to the listener as a message without id.
    CO_ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0], "");
    co_await world->stop();
  });
}

TEST(ReceiveTaskTest, EndingTheTask) {
  // Shutdown, a local close and a close by the relay each end the task; the detach learns
  // which close it was, and is not called once the engine is gone.
  for (int how = 0; how < 4; ++how) {
    test_support::run_current_thread([how]() -> rt::Task<void> {
      auto world = co_await ReceiveWorld::start();
      CO_ASSERT_TRUE(world);
      world->start_receive_task();
      co_await rt::sleep(10ms);
      if (how == 0) world->engine->shut_down();
      if (how == 1) world->host->client()->transport()->close();
      if (how == 2) {
        const auto id = world->host_connection();
        world->relay->perform([&](test_relay::RelayCore& core) { return core.close(*id, 0, "bye"); });
      }
      std::weak_ptr<TestReceiveHost> weak = world->engine;
      if (how == 3) {
        co_await world->engine->stop_tasks();
        world->engine.reset();
        world->host->client()->transport()->close();
      }
      auto ended = co_await rt::timeout(120s, world->tasks.join_next());
      CO_ASSERT_TRUE(ended);
      EXPECT_TRUE(world->stats->ended.load());
      EXPECT_EQ(world->detached.load(), how != 3) << how;
      EXPECT_EQ(world->detached_locally.load(), how == 1) << how;
      EXPECT_FALSE(world->host->client()->transport()->is_connected());
      co_await world->stop();
    });
  }
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
