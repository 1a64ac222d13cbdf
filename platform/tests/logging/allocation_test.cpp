// enabled() sits in front of every log call on hot paths, so it must not allocate.
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "test_support/allocation_counter.hpp"

namespace platform::log {
namespace {

TEST(LogEnabled, AnswersWithoutAllocating) {
  set_filter(*Filter::parse(DEFAULT_FILTER));
  ASSERT_TRUE(enabled("mesh_vpn", Level::Info));  // the first call may set things up
  const std::string long_target = "relay_lib::circuit::session_verification::with::a::long::tail";

  const auto before = test_support::allocations_on_this_thread();
  int passed = 0;
  for (int i = 0; i < 1000; ++i) {
    passed += enabled("mesh_vpn::service::sender", Level::Info);
    passed += enabled(long_target, Level::Debug);
    passed += enabled("netstack_brastack::tcp", Level::Trace);
    passed += enabled("korvanemesh::packet_path", Level::Trace);
    VLOG_TRACE("korvanemesh::packet_path", "packet", {"bytes", std::string(200, 'x')});
  }
  EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u);
  EXPECT_EQ(passed, 2000);
}

// Every line from outside is checked before it is written: text that needs no escaping,
// ASCII or not, costs no allocation.
TEST(LogEscape, TextThatNeedsNoEscapingIsNotCopied) {
  std::string line = "RX: from=Xy3kPq9_AbCdEf\u2026123456-_ caf\u00e9 \U0001f600 (len=123)";
  const std::string before_text = line;
  const auto before = test_support::allocations_on_this_thread();
  bool escaped = false;
  for (int i = 0; i < 1000; ++i) {
    escaped = escaped || needs_escaping(line);
    escape_controls(line);
  }
  EXPECT_EQ(test_support::allocations_on_this_thread() - before, 0u);
  EXPECT_FALSE(escaped);
  EXPECT_EQ(line, before_text);
}

}  // namespace
}  // namespace platform::log
