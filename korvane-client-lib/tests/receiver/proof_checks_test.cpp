// Costly proof checks on lanes of their own: lanes take turns on the proof-check threads, a
// closed lane answers what waits on it unchecked, the queue refuses beyond its limit, and a
// relay that floods its connections with costly claims cannot hold back the live packets a
// legitimate sender sends through another relay.

#include <gtest/gtest.h>

#include <algorithm>

#include "client/proof_checks.hpp"
#include "platform/random.hpp"
#include "receive_host.hpp"
#include "relay_lib/pow/argon2.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using relay_lib::pow::CheckedProof;
using relay_lib::pow::Difficulty;
using relay_lib::pow::PowMode;

// 64 passes over 1 MiB: tens of milliseconds per check, little memory.
constexpr Difficulty COSTLY_CLAIM{64, 1'024, 1, 16, 32, 0, 0, PowMode::Normal};

// A claim at `difficulty` whose nonce proves nothing (16 zero bits are all but never met).
CheckedProof unproven_claim(const Difficulty& difficulty) {
  return CheckedProof{relay_lib::pow::Blake3Hash(platform::random_array<32>(), difficulty), 0, false};
}

// A proof that holds, at the minimum normal difficulty.
CheckedProof proven_claim() {
  const relay_lib::pow::Blake3Hash hash(platform::random_array<32>(),
                                        relay_lib::pow::MINIMUM_NORMAL_DIFFICULTY);
  relay_lib::pow::AbandonFlag running{false};
  std::uint64_t nonce = 0;
  EXPECT_TRUE(relay_lib::pow::try_compute_argon2_pow(hash, running, nonce));
  return CheckedProof{hash, nonce, false};
}

std::size_t holding_answers(const std::vector<CheckedProof>& answers) {
  return static_cast<std::size_t>(
      std::count_if(answers.begin(), answers.end(), [](const auto& p) { return p.valid; }));
}

TEST(ProofCheckLaneTest, LanesTakeTurnsAndAClosedLaneAnswersWhatWaitsOnItUnchecked) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    const auto flooded = client::ProofCheckLane::open();
    const auto other = client::ProofCheckLane::open();
    // A full lane of costly claims, then one proof that holds at its end.
    std::vector<CheckedProof> flood(client::PROOF_CHECK_LANE_LIMIT - 1, unproven_claim(COSTLY_CLAIM));
    for (auto& proof : flood) proof = unproven_claim(COSTLY_CLAIM);
    flood.push_back(proven_claim());
    auto flooding = rt::spawn(flooded->check(flood));
    co_await rt::yield_now();  // its proofs are queued

    // The other lane's proof is checked after at most a turn of the flooded lane.
    auto checking = other->check({proven_claim()});
    auto checked = co_await std::move(checking);
    CO_ASSERT_EQ(checked.size(), 1u);
    EXPECT_TRUE(checked[0].valid);
    EXPECT_FALSE(flooding.is_finished());

    // Closing the flooded lane answers its waiting proofs at once, unchecked: the proof that
    // holds counts as refused.
    flooded->close();
    auto answered = co_await std::move(flooding);
    CO_ASSERT_TRUE(answered);
    CO_ASSERT_EQ(answered->size(), client::PROOF_CHECK_LANE_LIMIT);
    EXPECT_FALSE(answered->back().valid);
    EXPECT_EQ(holding_answers(*answered), 0u);
    auto after = flooded->check({proven_claim()});
    EXPECT_EQ(holding_answers(co_await std::move(after)), 0u);
  });
}

TEST(ProofCheckLaneTest, TheQueueRefusesBeyondItsLimitAndAQueueThatEmptiesTakesProofsAgain) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    std::vector<std::shared_ptr<client::ProofCheckLane>> lanes;
    rt::JoinSet<std::vector<CheckedProof>> waiting;
    // Each lane's first claim takes the threads for a while (2,000 passes over 1 MiB), so the
    // queue stays full until the lanes close.
    std::vector<CheckedProof> flood(client::PROOF_CHECK_LANE_LIMIT, unproven_claim(COSTLY_CLAIM));
    flood.front() = unproven_claim(Difficulty{2'000, 1'024, 1, 16, 32, 0, 0, PowMode::Normal});
    for (std::size_t i = 0; i < client::PROOF_CHECK_QUEUE_LIMIT / client::PROOF_CHECK_LANE_LIMIT; ++i) {
      lanes.push_back(client::ProofCheckLane::open());
      waiting.spawn(lanes.back()->check(flood));
    }
    co_await rt::yield_now();  // every lane's proofs are queued: the queue is full
    const auto late = client::ProofCheckLane::open();
    auto refusing = late->check({proven_claim()});
    EXPECT_EQ(holding_answers(co_await std::move(refusing)), 0u);

    for (const auto& lane : lanes) lane->close();
    for (;;) {
      auto joined = co_await waiting.join_next();
      if (!joined) break;
    }
    auto accepting = late->check({proven_claim()});
    EXPECT_EQ(holding_answers(co_await std::move(accepting)), 1u);
  });
}

// A relay whose attached host connections, each read by our receive task, it floods with
// stream batches of costly claims that prove nothing.
struct FloodingRelay {
  struct Connection {
    std::shared_ptr<ClientStack> stack;
    std::shared_ptr<TestReceiveHost> engine;
    std::shared_ptr<ReceiveTaskStats> stats = std::make_shared<ReceiveTaskStats>();
    std::shared_ptr<client::ProofCheckLane> proof_checks = client::ProofCheckLane::open();
  };

  // Its hosts take claims of `claim` per hash: the relay's assignment to them asks that much
  // of a large message.
  static rt::Task<std::unique_ptr<FloodingRelay>> start(std::size_t connections, const Difficulty& assigned) {
    auto flooding = std::make_unique<FloodingRelay>();
    test_relay::TestRelayOptions options;
    options.config = test_relay::random_relay_config();
    options.config->initial_bandwidth_assignment = assignment_at(assigned, 1);
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      co_return nullptr;
    }
    flooding->relay = std::move(*started);
    for (std::size_t i = 0; i < connections; ++i) {
      auto stack = ClientStack::create();
      stack->leave_streams_to_caller();
      auto attached = co_await stack->attach(flooding->relay->address());
      if (!attached) {
        ADD_FAILURE() << attached.error();
        co_return nullptr;
      }
      auto engine = std::make_shared<TestReceiveHost>(stack, std::make_shared<delivery::testing::FakeHost>());
      auto views = std::make_shared<IdentityViews>();
      auto client = *stack->client();
      views->insert(stack->identity(), RelayIdentityView{client, client.peer_sessions()});
      Connection connection{std::move(stack), std::move(engine)};
      flooding->tasks.spawn(run_receive_task(
          ReceiveTaskInputs{connection.engine,
                            ReceiveConnection{client, views, nullptr, connection.proof_checks},
                            {},
                            connection.stats}));
      flooding->connections.push_back(std::move(connection));
    }
    co_return flooding;
  }

  // `streams` streams to every connection, each a batch of 32 claims of `claim` signed by a
  // key of the relay's choosing.
  void flood(std::size_t streams, const Difficulty& claim) {
    const auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    for (const Connection& connection : connections) {
      std::optional<test_relay::ConnectionId> id;
      relay->with_core(
          [&](test_relay::RelayCore& core) { id = core.connection_of(connection.stack->identity()); });
      ASSERT_TRUE(id);
      test_relay::Actions actions;
      for (std::size_t i = 0; i < streams; ++i) {
        std::vector<Bytes> members;
        for (std::size_t j = 0; j < relay_lib::transport::stream_batch::MAX_MESSAGES; ++j) {
          members.push_back(
              unmined_envelope(key, connection.stack->identity(), Bytes(8, std::uint8_t(j)), claim));
        }
        auto batch = relay_lib::transport::stream_batch::encode_stream_batch(members);
        ASSERT_TRUE(batch);
        const platform::ByteView bytes = batch->as_ref();
        actions.push_back(test_relay::OpenUniStream{*id, Bytes(bytes.begin(), bytes.end())});
      }
      relay->perform([&](test_relay::RelayCore&) { return std::move(actions); });
    }
  }

  // Waits (at most two minutes) until every connection has as many streams in hand as its
  // receive task takes at once.
  rt::Task<bool> under_way() {
    const auto limit = rt::now() + 120s;
    for (const Connection& connection : connections) {
      while (connection.stats->accepted.load() < READER_LIMIT) {
        if (!(rt::now() < limit)) co_return false;
        co_await rt::sleep(10ms);
      }
    }
    co_return true;
  }

  rt::Task<void> stop() {
    for (const Connection& connection : connections) connection.engine->shut_down();
    co_await tasks.shutdown();
    for (const Connection& connection : connections) connection.stack->shutdown();
  }

  std::unique_ptr<test_relay::TestRelay> relay;
  std::vector<Connection> connections;
  rt::JoinSet<void> tasks;
};

TEST(ProofCheckFloodTest,
     ALegitimateSendersLivePacketsArriveWhileAnotherRelayFloodsItsConnectionsWithCostlyClaims) {
  // The runtime's shared blocking pool, where mining and file work run, sized as on a small
  // machine: proof checks must not take it.
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .max_blocking_threads = 4});
  runtime.block_on([]() -> rt::Task<void> {
    // The flooding relay's hosts check claims of up to 64 passes over 1 MiB: it asks them for
    // about that per hash on a large message (one pass over 1 MiB per 1,024 bytes at 4 bits).
    const Difficulty assigned{1, 1'024, 1, 4, 32, 0, 0, PowMode::Normal};
    const Difficulty claim{64, 1'024, 1, 1, 32, 0, 0, PowMode::Normal};
    auto flooding = co_await FloodingRelay::start(4, assigned);
    CO_ASSERT_TRUE(flooding);
    // The legitimate pair on a relay of its own: a live session set up at the relay's express
    // default, then live packets with Argon2 proofs, which the host checks on its own lane.
    auto world = co_await ReceiveWorld::start();
    CO_ASSERT_TRUE(world);
    world->start_receive_task();
    auto first = world->device->send_live(world->host->identity(), Bytes(10, 1));
    CO_ASSERT_TRUE(co_await std::move(first));
    CO_ASSERT_TRUE(co_await delivered(*world, 1));
    for (const std::string& identity : {world->device->identity(), world->host->identity()}) {
      world->perform_bandwidth_update(identity, assignment_at(one_pass(8), 1));
    }
    CO_ASSERT_TRUE(co_await adopted_normal(*world->device));
    CO_ASSERT_TRUE(co_await world->engine->wait_for_line("(bandwidth assignment for "));

    flooding->flood(24, claim);
    CO_ASSERT_TRUE(co_await flooding->under_way());

    // One after another while the flood goes on: each arrives, so within its signed deadline.
    constexpr std::size_t COUNT = 5;
    for (std::size_t i = 1; i <= COUNT; ++i) {
      auto sending = world->device->send_live(world->host->identity(), Bytes(100, std::uint8_t(i)));
      auto sent = co_await std::move(sending);
      CO_ASSERT_TRUE(sent, sent.error().message());
      CO_ASSERT_TRUE(co_await delivered(*world, 1 + i), "packet " + std::to_string(i));
    }
    EXPECT_EQ(world->engine->lines_starting("SESSION DROP"), 0u);
    co_await world->stop();
    co_await flooding->stop();
    // The flooded connections' lanes closed with them: what they still held was never checked.
    for (const auto& connection : flooding->connections) {
      auto checking = connection.proof_checks->check({proven_claim()});
      EXPECT_EQ(holding_answers(co_await std::move(checking)), 0u);
    }
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
