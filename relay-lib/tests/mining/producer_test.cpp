// The mining producer on a real multi-thread runtime: the process-wide budget, abandoning
// jobs whose waiters went away, and the packing job.
#include "relay_lib/mining/producer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/pow/verify.hpp"

namespace relay_lib::mining::producer {
namespace {

using namespace std::chrono_literals;
using pow::abandoned;
using pow::Difficulty;
using pow::MINIMUM_EXPRESS_DIFFICULTY;
using pow::MINIMUM_NORMAL_DIFFICULTY;
using pow::MINING_ABANDONED;
using pow::PowMode;
using pow::WORK_MAX;
using JobResult = std::expected<int, PowProducerError>;

// Polls until the condition holds; fails the test after a minute.
bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

std::size_t free_permits() {
  return pow_producer_budget().available_permits();
}

// A job whose "attempts" end only when the test says so; it checks the abandon flag before
// each attempt, as a nonce search does.
struct SteppedJob {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> saw_abandon{false};
  std::atomic<int> steps_allowed{0};
  std::atomic<bool> done{false};  // finish after the current attempt

  auto job() {
    return [this](const AbandonFlag& abandon) -> JobResult {
      started = true;
      for (int attempt = 0;; ++attempt) {
        if (abandoned(abandon)) {
          saw_abandon = true;
          finished = true;
          return std::unexpected(PowProducerError::packaging(std::string(MINING_ABANDONED)));
        }
        while (steps_allowed.load() <= attempt && !done) std::this_thread::sleep_for(100us);
        if (done) {
          finished = true;
          return attempt;
        }
      }
    };
  }
};

class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(free_permits(), POW_PRODUCER_PERMITS); }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return free_permits() == POW_PRODUCER_PERMITS; }));
  }

  platform::runtime::Runtime runtime_ = platform::runtime::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(ProducerTest, FiveJobsFourRunTheFifthWaitsForAFinish) {
  std::array<SteppedJob, 5> jobs;
  std::vector<platform::runtime::JoinHandle<JobResult>> handles;
  for (auto& job : jobs) handles.push_back(runtime_.spawn(run_mining_task(job.job())));

  auto started = [&] {
    return std::count_if(jobs.begin(), jobs.end(), [](auto& j) { return j.started.load(); });
  };
  ASSERT_TRUE(eventually([&] { return started() == 4; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started(), 4);
  EXPECT_EQ(free_permits(), 0u);

  auto first = std::find_if(jobs.begin(), jobs.end(), [](auto& j) { return j.started.load(); });
  first->done = true;
  ASSERT_TRUE(eventually([&] { return started() == 5; }));
  for (auto& job : jobs) job.done = true;
  for (auto& handle : handles) {
    auto outcome = handle.blocking_join();
    ASSERT_TRUE(outcome && outcome->has_value());
  }
}

TEST_F(ProducerTest, DroppedWaiterAbandonsTheJobWhichKeepsItsPermitUntilItStops) {
  std::array<SteppedJob, 3> blockers;
  std::vector<platform::runtime::JoinHandle<JobResult>> handles;
  for (auto& job : blockers) handles.push_back(runtime_.spawn(run_mining_task(job.job())));
  SteppedJob mining;
  auto mining_handle = runtime_.spawn(run_mining_task(mining.job()));
  ASSERT_TRUE(eventually([&] { return mining.started.load() && free_permits() == 0; }));
  SteppedJob waiting;
  handles.push_back(runtime_.spawn(run_mining_task(waiting.job())));

  // The waiter goes; the job is inside an attempt and has not seen the flag yet.
  mining_handle.abort();
  auto dropped = mining_handle.blocking_join();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is_cancelled());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(mining.finished);
  EXPECT_FALSE(waiting.started);
  EXPECT_EQ(free_permits(), 0u);

  // The attempt ends, the flag is seen before the next one, the permit goes to the waiter.
  mining.steps_allowed = 1;
  ASSERT_TRUE(eventually([&] { return waiting.started.load(); }));
  EXPECT_TRUE(mining.saw_abandon);
  for (auto* job : {&blockers[0], &blockers[1], &blockers[2], &waiting}) job->done = true;
  for (auto& handle : handles) ASSERT_TRUE(handle.blocking_join());
}

TEST_F(ProducerTest, WaiterDroppedWhileWaitingForAPermitStartsNothing) {
  std::array<SteppedJob, 4> blockers;
  std::vector<platform::runtime::JoinHandle<JobResult>> handles;
  for (auto& job : blockers) handles.push_back(runtime_.spawn(run_mining_task(job.job())));
  ASSERT_TRUE(eventually([] { return free_permits() == 0; }));
  SteppedJob never;
  auto waiter = runtime_.spawn(run_mining_task(never.job()));
  std::this_thread::sleep_for(20ms);
  waiter.abort();
  EXPECT_FALSE(waiter.blocking_join());
  for (auto& job : blockers) job.done = true;
  for (auto& handle : handles) ASSERT_TRUE(handle.blocking_join());
  EXPECT_TRUE(eventually([] { return free_permits() == POW_PRODUCER_PERMITS; }));
  EXPECT_FALSE(never.started);
}

TEST_F(ProducerTest, AFaultingJobIsAWorkerFailureAndReleasesItsPermit) {
  auto outcome = runtime_.block_on(
      run_mining_task([](const AbandonFlag&) -> JobResult { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, PowProducerError::Kind::Worker);
  EXPECT_EQ(to_string(outcome.error()), "proof-of-work producer worker failed: task panicked: boom");
  ASSERT_TRUE(outcome.error().source);
  EXPECT_TRUE(outcome.error().source->is_panic());
}

TEST_F(ProducerTest, ClosedBudgetStartsNothingAndErrorsConvert) {
  struct OwnError {
    std::string text;
    explicit OwnError(const PowProducerError& error) : text("producer: " + to_string(error)) {}
  };
  platform::runtime::Semaphore closed(1);
  closed.close();
  bool ran = false;
  auto outcome =
      runtime_.block_on(run_mining_task_on(closed, [&](const AbandonFlag&) -> std::expected<int, OwnError> {
        ran = true;
        return 1;
      }));
  EXPECT_FALSE(ran);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "producer: proof-of-work producer budget closed");
}

block::Block block_for(const crypto::SigningKey& key, const Difficulty& difficulty) {
  return block::Block::create(1, {}, difficulty, {}, {1, 2, 3},
                              crypto::AsymCrypt::verifying_key_to_string(key.verifying_key()));
}

TEST_F(ProducerTest, MineAndPackRecordsGenesisLatencyOnlyForTheHandshake) {
  auto [key, verifying] = crypto::AsymCrypt::generate_key_pair_signing();
  Difficulty difficulty = MINIMUM_NORMAL_DIFFICULTY;
  difficulty.n_bits = 4;
  auto samples = [] { return metrics::METRICS->genesis_latencies().size(); };
  ASSERT_TRUE(metrics::METRICS->enabled());
  struct Case {
    std::optional<std::uint16_t> command;
    std::size_t new_samples;
  };
  for (const Case c : {Case{1, 1}, Case{2, 0}, Case{std::nullopt, 0}}) {
    const std::size_t before = samples();
    auto envelope =
        runtime_.block_on(mine_and_pack(key, block_for(key, difficulty), "target", c.command, 60));
    ASSERT_TRUE(envelope) << to_string(envelope.error());
    EXPECT_EQ(samples(), std::min<std::size_t>(before + c.new_samples, 1000));
    auto unpacked = api::Packager::unpack_verified(*envelope);
    ASSERT_TRUE(unpacked) << api::to_string(unpacked.error());
    EXPECT_TRUE(unpacked->block.verify_pow());
  }
}

TEST_F(ProducerTest, MineAndPackRefusesAnInvalidDifficultyWithoutPacking) {
  auto [key, verifying] = crypto::AsymCrypt::generate_key_pair_signing();
  Difficulty invalid = MINIMUM_NORMAL_DIFFICULTY;
  invalid.m_cost = 4;
  auto envelope =
      runtime_.block_on(mine_and_pack(key, block_for(key, invalid), std::nullopt, 1, std::nullopt));
  ASSERT_FALSE(envelope);
  EXPECT_EQ(to_string(envelope.error()),
            "proof-of-work packet packaging failed: difficulty m_cost is outside the supported range");
}

TEST_F(ProducerTest, AnAbandonedPackingJobIsNotMined) {
  auto [key, verifying] = crypto::AsymCrypt::generate_key_pair_signing();
  // Tens of milliseconds per attempt and 2^16 attempts expected: it never finishes here.
  Difficulty slow{1, 32'768, 1, 16, 32, 0, 0, PowMode::Normal};
  const std::size_t before = metrics::METRICS->genesis_latencies().size();
  auto handle = runtime_.spawn(mine_and_pack(key, block_for(key, slow), std::nullopt, 1, std::nullopt));
  ASSERT_TRUE(eventually([] { return free_permits() == POW_PRODUCER_PERMITS - 1; }));
  handle.abort();
  EXPECT_FALSE(handle.blocking_join());
  ASSERT_TRUE(eventually([] { return free_permits() == POW_PRODUCER_PERMITS; }));
  EXPECT_EQ(metrics::METRICS->genesis_latencies().size(), before);
}

TEST_F(ProducerTest, MineBlockAndOffRuntimeVerification) {
  Difficulty difficulty = MINIMUM_EXPRESS_DIFFICULTY;
  difficulty.n_bits = 12;
  auto mined = runtime_.block_on(mine_block(block::Block::create(9, {}, difficulty, {}, {4}, "author")));
  ASSERT_TRUE(mined && mined->hash && mined->nonce);
  const CheckCeiling exact{difficulty.integer_work(), difficulty.hash_cost()};
  EXPECT_TRUE(runtime_.block_on(verify_pow_off_runtime(*mined->hash, *mined->nonce, exact)));
  EXPECT_FALSE(runtime_.block_on(
      verify_pow_off_runtime(*mined->hash, *mined->nonce, CheckCeiling{exact.work - 1, 0})));
  EXPECT_EQ(
      runtime_.block_on(verify_pow_off_runtime(*mined->hash, *mined->nonce + 1, CheckCeiling{WORK_MAX, 0})),
      verify_pow(*mined->hash, *mined->nonce + 1));
}

}  // namespace
}  // namespace relay_lib::mining::producer
