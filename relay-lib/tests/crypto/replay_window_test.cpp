#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/session/replay_window.hpp"

namespace relay_lib::crypto::session {
namespace {

using namespace std::chrono_literals;
using AuthKind = SessionAuthenticationError::Kind;

// The window rule written the obvious way: every committed number remembered.
class NaiveWindow {
 public:
  bool acceptable(std::uint64_t s) const {
    if (committed_.empty() || s > highest_) return true;
    return highest_ - s <= 16'383 && !committed_.contains(s);
  }
  bool commit(std::uint64_t s) {
    if (!acceptable(s)) return false;
    committed_.insert(s);
    highest_ = std::max(highest_, s);
    return true;
  }

 private:
  std::set<std::uint64_t> committed_;
  std::uint64_t highest_ = 0;
};

TEST(ReplayWindow, AgreesWithTheNaiveRuleUnderRandomOperations) {
  std::mt19937_64 random(20240601);
  for (int round = 0; round < 20; ++round) {
    ReplayWindow window;
    NaiveWindow model;
    std::uint64_t cursor = random() % 1000;
    for (int step = 0; step < 5000; ++step) {
      // Mostly near the front, sometimes far behind or far ahead, often repeated.
      const std::uint64_t pick = random() % 100;
      std::uint64_t s;
      if (pick < 50) {
        s = cursor + random() % 70;
      } else if (pick < 80) {
        s = cursor > 20'000 ? cursor - random() % 20'000 : random() % (cursor + 1);
      } else if (pick < 95) {
        s = cursor - std::min<std::uint64_t>(cursor, 16'380 + random() % 10);  // at the window's edge
      } else {
        s = cursor + 16'000 + random() % 1'000;  // a jump close to the window size
      }
      cursor = std::max(cursor, s);
      ASSERT_EQ(window.precheck(s).has_value(), model.acceptable(s)) << "precheck " << s;
      const bool committed = window.commit(s).has_value();
      ASSERT_EQ(committed, model.commit(s)) << "commit " << s;
      if (!committed) {
        ASSERT_EQ(window.commit(s).error(), AuthKind::Replay);
      }
    }
  }
}

TEST(ReplayWindow, Edges) {
  struct Step {
    std::uint64_t sequence;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first at 5, then 0 to 4 once", {{5, true}, {0, true}, {4, true}, {4, false}, {5, false}, {3, true}}},
      {"H = 20,000: H - 16,383 in, H - 16,384 stale", {{20'000, true}, {3'617, true}, {3'617, false}, {3'616, false}}},
      {"jump of exactly 16,384 clears all", {{100, true}, {16'484, true}, {100, false}, {16'483, true}}},
      {"jump of 16,383 keeps the oldest bit", {{100, true}, {16'483, true}, {100, false}, {101, true}, {16'482, true}}},
      {"positions wrap", {{0, true}, {16'384, true}, {0, false}, {1, true}}},
      {"largest sequence", {{0x3FFFFF, true}, {0x3FFFFF, false}, {0x3FFFFF - 16'383, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow window;
    for (const Step& step : c.steps) {
      EXPECT_EQ(window.precheck(step.sequence).has_value(), step.accepted) << step.sequence;
      const auto committed = window.commit(step.sequence);
      EXPECT_EQ(committed.has_value(), step.accepted) << step.sequence;
      if (!step.accepted) {
        EXPECT_EQ(to_string(committed.error()), "Session record is duplicate or stale");
      }
    }
  }
}

TEST(ReplayWindow, ConcurrentCommitsOfOneNumberSucceedOnce) {
  for (int round = 0; round < 50; ++round) {
    ReplayWindow window;
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (std::uint64_t s = 0; s < 64; ++s) {
          if (window.precheck(s) && window.commit(s)) ++successes;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(successes.load(), 64);
  }
}

// A task waits for retirement the way the live dispatcher does: beside other work, on a
// runtime, while another task (or thread) retires the window.
platform::runtime::Task<std::vector<std::size_t>> winners_around_retirement(ReplayWindow& window) {
  using namespace platform::runtime;
  std::vector<std::size_t> winners;
  // Before retirement the wait loses to a timer and withdraws cleanly.
  winners.push_back((co_await select(window.retired(), sleep(1s))).index());
  auto retirer = spawn([](ReplayWindow& w) -> Task<void> {
    co_await sleep(5s);
    w.retire();
  }(window));
  winners.push_back((co_await select(window.retired(), sleep(1h))).index());
  winners.push_back(static_cast<std::size_t>((now() - platform::Instant{}) / 1s));
  co_await retirer;
  // Once retired, every later wait completes at once.
  const platform::Instant before = now();
  const bool retired_first = (co_await select(window.retired(), sleep(1h))).index() == 0;
  winners.push_back(retired_first && now() == before ? 1 : 0);
  co_return winners;
}

TEST(ReplayWindow, RetirementIsFinalAndWakesWaiters) {
  ReplayWindow window;
  ASSERT_TRUE(window.commit(1));
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  // Timer won, then retired() won at 1 + 5 s, and a later wait completed at once.
  EXPECT_EQ(runtime.block_on(winners_around_retirement(window)), (std::vector<std::size_t>{1, 0, 6, 1}));
  EXPECT_TRUE(window.is_retired());
  EXPECT_EQ(to_string(window.precheck(2).error()), "Session has been retired");
  EXPECT_EQ(window.commit(2).error(), AuthKind::Retired);
  window.retire();  // harmless
  EXPECT_EQ(window.commit(0).error(), AuthKind::Retired);
}

// The registry retires sessions from whatever thread removes them; a waiting task wakes.
TEST(ReplayWindow, RetirementFromAnotherThreadWakesATask) {
  using namespace platform::runtime;
  ReplayWindow window;
  auto runtime = Runtime::current_thread();
  std::thread retirer([&] {
    std::this_thread::sleep_for(20ms);
    window.retire();
  });
  const bool woken = runtime.block_on([](ReplayWindow& w) -> Task<bool> {
    co_return (co_await select(w.retired(), sleep(120s))).index() == 0;
  }(window));
  retirer.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace relay_lib::crypto::session
