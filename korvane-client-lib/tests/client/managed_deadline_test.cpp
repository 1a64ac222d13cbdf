// The deadline guards of managed sends, on the runtime's virtual clock.

#include "client/managed_deadline.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::client {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Outcome = std::expected<int, ClientError>;

// The flag is set by the body's first statement, so it stays false if the task is created but
// never started. This is how the tests tell a refused step from one that ran and was cut off.
rt::Task<Outcome> step_after(platform::Duration delay, bool* ran, Outcome outcome) {
  *ran = true;
  co_await rt::sleep(delay);
  co_return outcome;
}

// Both durations count from the case's own start time.
struct BeforeDeadlineCase {
  const char* what;
  platform::Duration deadline;  // from the start
  platform::Duration step;      // how long the step takes
  bool runs;
  std::optional<int> value;  // else the expiry text
};

// Finishing at the very instant of the deadline counts as late: with a 2 s deadline, a 1 s step
// returns its 7, while a 2 s step has run but yields the expiry error. A deadline equal to the
// current time has already passed, so that step is not started at all.
TEST(ManagedBeforeDeadline, TheStepMustFinishStrictlyBeforeTheDeadline) {
  const std::vector<BeforeDeadlineCase> cases{
      {"deadline already passed", 0s, 0s, false, std::nullopt},
      {"finishes in time", 2s, 1s, true, 7},
      {"finishes exactly at the deadline", 2s, 2s, true, std::nullopt},
      {"still running at the deadline", 2s, 60s, true, std::nullopt},
  };
  for (const auto& test : cases) {
    // A new runtime for each case gives each its own virtual clock, and the 60 s step costs no
    // real waiting.
    auto runtime = rt::Runtime::current_thread({.virtual_time = true});
    runtime.block_on([](const BeforeDeadlineCase& test) -> rt::Task<void> {
      const auto start = rt::now();
      bool ran = false;
      auto outcome = co_await managed_before_deadline(start + test.deadline, step_after(test.step, &ran, 7));
      EXPECT_EQ(ran, test.runs) << test.what;
      if (test.value) {
        // value_or turns an unexpected error into a plain mismatch with -1 instead of reading a
        // value that is not there.
        EXPECT_EQ(outcome.value_or(-1), *test.value) << test.what;
      } else {
        // GoogleTest's ASSERT macros use a bare return, which a coroutine may not contain, hence
        // the CO_ variant.
        CO_ASSERT_TRUE(!outcome, test.what);
        EXPECT_EQ(outcome.error().text(), "managed packet timestamp expired before emission") << test.what;
        // The guard must not wait for the step to end: the 60 s step is abandoned by 2 s.
        EXPECT_LE(rt::now() - start, test.deadline) << test.what;
      }
    }(test));
  }
}

// The step fails at 1 s of its 2 s, so the caller must see the step's own error and not the expiry
// text.
TEST(ManagedBeforeDeadline, TheStepsOwnErrorPassesBeforeTheDeadline) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    bool ran = false;
    auto outcome = co_await managed_before_deadline(
        rt::now() + 2s, step_after(1s, &ran, std::unexpected(ClientError::message("emission policy changed before write"))));
    CO_ASSERT_TRUE(!outcome);
    EXPECT_EQ(outcome.error().text(), "emission policy changed before write");
  }());
}

// The open has its own limit of 5 s, and whichever limit comes first also picks the text: min(2 s,
// 5 s) reports the packet's expiry, min(60 s, 5 s) reports an open timeout.
TEST(ManagedOpenBeforeDeadline, AHangingOpenEndsAtTheEarlierOfFiveSecondsAndTheDeadline) {
  struct Case {
    platform::Duration deadline;
    platform::Duration ends_after;
    const char* text;
  };
  for (const Case& test : {Case{2s, 2s, "managed packet timestamp expired before emission"},
                           Case{60s, 5s, "managed transport open timed out"}}) {
    auto runtime = rt::Runtime::current_thread({.virtual_time = true});
    runtime.block_on([](Case test) -> rt::Task<void> {
      const auto start = rt::now();
      bool ran = false;
      // The one-hour step stands for an open that hangs; it outlasts both limits in both cases.
      auto outcome = co_await managed_open_before_deadline(start + test.deadline, step_after(1h, &ran, 1));
      CO_ASSERT_TRUE(!outcome);
      EXPECT_EQ(outcome.error().text(), test.text);
      // Exact equality is possible because virtual time moves straight to the next timer.
      EXPECT_EQ(rt::now() - start, test.ends_after);
    }(test));
  }
}

// Adding context changes what text() shows but keeps the typed error reachable through chain_has.
// Code that decides on a kind should therefore ask the chain, while debug_string joins the levels
// with a colon.
TEST(ClientError, TypedErrorsAreFoundAlongTheChain) {
  const auto wrapped = ClientError::of(ClientError::Kind::SessionChanged).context("packet was not emitted");
  EXPECT_EQ(wrapped.text(), "packet was not emitted");
  EXPECT_TRUE(wrapped.chain_has(ClientError::Kind::SessionChanged));
  EXPECT_FALSE(wrapped.chain_has(ClientError::Kind::SignedSessionPacketExpired));
  EXPECT_EQ(debug_string(wrapped), "packet was not emitted: SessionChanged");
  EXPECT_EQ(ClientError::of(ClientError::Kind::OwnedSendExpired).text(),
            "signed live session packet expired before transport emission");
}

}  // namespace
}  // namespace korvane_client_lib::client
