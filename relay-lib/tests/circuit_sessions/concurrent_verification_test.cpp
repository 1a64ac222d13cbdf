// Verification runs, verification scheduling and pool maintenance at once on a
// multi-thread runtime against the test relay: every run ends, one run per circuit at a
// time, and the pool stays consistent.

#include <gtest/gtest.h>

#include "loopback_world.hpp"
#include "test_support/private_network.hpp"

namespace relay_lib::circuit::testing {
namespace {

TEST(ConcurrentVerification, RunsSchedulingAndMaintenanceTogether) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Four workers let probes, scheduling and maintenance overlap in real parallel, which a
  // single-threaded runtime would not do.
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 4});
  runtime.block_on([]() -> Task<void> {
    LoopbackWorld world;
    CO_ASSERT_TRUE(co_await world.start());
    const auto manager = world.manager;
    const health::IdentitySet owners{world.host.identity};
    const health::IdentitySet relays{world.relay->identity()};
    struct Tally {
      std::atomic<int> finished = 0;
      std::atomic<int> succeeded = 0;
    };
    // Shared ownership keeps the counters alive for a task that is still running when the test
    // body gives up waiting.
    const auto tally = std::make_shared<Tally>();
    constexpr int RUNS = 12;
    for (int i = 0; i < RUNS; ++i) {
      // The lambda captures nothing and takes everything as parameters. Parameters are copied into
      // the coroutine frame, while captures would live in the closure, a temporary that can be
      // gone before the task finishes.
      manager->spawn_verification_task([](std::shared_ptr<CircuitManager> manager,
                                          session_verification::VerificationProbe probe, std::string owner,
                                          std::shared_ptr<Tally> tally) -> Task<void> {
        // Runs of one circuit take turns: a refused start tries again.
        for (int attempt = 0; attempt < 3; ++attempt) {
          // An empty result is a refused start and is tried again, up to three times; a filled one
          // is a finished run, whether it succeeded or not.
          auto run = co_await manager->probe_with_slot(probe, owner);
          if (run && *run) ++tally->succeeded;
          if (run) break;
          co_await platform::runtime::sleep(20ms);
        }
        // Counts ended tasks, including those refused three times, so reaching RUNS shows that
        // nothing hangs, not that every probe ran.
        ++tally->finished;
      }(manager, world.probe(), world.host.identity, tally));
    }
    std::atomic<int>& finished = tally->finished;
    // Scheduling and maintenance meanwhile, bounded in count.
    for (int round = 0; round < 200 && finished.load() < RUNS; ++round) {
      (void)manager->circuits_due_for_verification({owners, relays}, 0s, manager->clock().now());
      (void)manager->request_verification_with(world.circuit, VerificationUrgency::Urgent);
      manager->maintain_circuits_for_identities(std::vector<std::string>{world.host.identity});
      (void)manager->circuit_ping_deferred(world.circuit, manager->clock().now());
      if (auto route = manager->prepare_session_target(world.circuit, world.device.identity,
                                                       pow::MINIMUM_EXPRESS_DIFFICULTY)) {
        (void)manager->is_current_session_generation((*route)->session_generation());
      }
      // Gives the probes time between rounds; 200 rounds take at least one second.
      co_await platform::runtime::sleep(5ms);
    }
    // Bounds the wait, so a stuck run shows up as a failed count instead of a test that does not
    // end.
    const auto deadline = platform::runtime::now() + 60s;
    while (finished.load() < RUNS && platform::runtime::now() < deadline) co_await platform::runtime::sleep(10ms);
    EXPECT_EQ(finished.load(), RUNS);
    EXPECT_GE(tally->succeeded.load(), 1);
    // After all the runs have ended, the circuit must not still be marked as being verified.
    EXPECT_FALSE(manager->is_verifying(world.circuit));
    // Tasks are aborted before the world they talk to is stopped.
    manager->abort_verification_tasks();
    co_await world.stop();
  }());
}

}  // namespace
}  // namespace relay_lib::circuit::testing
