// Task<T> itself: deep chains, exceptions.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "support.hpp"

namespace platform::runtime {
namespace {

Task<int> immediate(int value) { co_return value; }

Task<int> after_yield(int value) {
  co_await yield_now();
  co_return value;
}

// Children that finish without suspending must not nest stack frames: without -O2, g++
// does not turn symmetric transfer into a tail call, and a long loop would overflow.
Task<long> long_chain(int rounds) {
  long total = 0;
  for (int i = 0; i < rounds; ++i) {
    total += co_await immediate(1);
    if (i % 1000 == 0) total += co_await after_yield(1);
  }
  co_return total;
}

TEST(Task, LongChainsOfChildrenDoNotGrowTheStack) {
  Runtime runtime = Runtime::current_thread();
  EXPECT_EQ(runtime.block_on(long_chain(300000)), 300000 + 300);
}

Task<int> throws_deep(int depth) {
  if (depth == 0) {
    co_await yield_now();
    throw std::invalid_argument("depth reached");
  }
  co_return co_await throws_deep(depth - 1);
}

Task<std::string> catches() {
  try {
    co_await throws_deep(10);
  } catch (const std::invalid_argument& error) {
    co_return error.what();
  }
  co_return "nothing thrown";
}

TEST(Task, ExceptionsTravelUpThroughAwaits) {
  Runtime runtime = Runtime::current_thread();
  EXPECT_EQ(runtime.block_on(catches()), "depth reached");
}

}  // namespace
}  // namespace platform::runtime
