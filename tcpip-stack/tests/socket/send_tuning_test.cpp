// Send-buffer auto-tuning against the stack's growth budget, which receive buffers share.

#include <gtest/gtest.h>

#include "../support/harness.hpp"

namespace brastack_test {
namespace send_tuning_test {

constexpr std::size_t SEND = 16384;
constexpr std::uint64_t BUDGET = 128 << 10;

TEST(SendTuning, ASendBufferGrowsOnlyIntoWhatTheBudgetLeavesAndGivesItBackOnceEmpty) {
  // A full send buffer whose flow wants 1 MiB more, while other sockets' buffers already hold
  // part of the stack's growth budget: it grows by what is left and no further, and once its
  // bytes are acknowledged and it shrinks back, the budget holds what it held before.
  struct Case {
    const char* name;
    std::uint64_t held_by_others;
    std::size_t grown;
  };
  const Case cases[] = {
      {"half the budget left", BUDGET / 2, BUDGET / 2},
      {"the budget spent", BUDGET, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.with_delivery_group = true;
    h.tx_capacity = SEND;
    h.handshake();
    h.tcp().set_send_buffer_limit(4 << 20);
    auto& growth = h.iface.inner().buffer_growth;
    growth.budget = BUDGET;
    growth.used = c.held_by_others;
    ASSERT_EQ(h.write(SEND), SEND);
    h.tcp().grow_send_buffer(h.iface.inner(), 1 << 20);
    EXPECT_EQ(h.tcp().send_capacity(), SEND + c.grown);
    EXPECT_EQ(h.tcp().send_growth(), c.grown);
    EXPECT_EQ(growth.used, c.held_by_others + c.grown);
    h.tcp().grow_send_buffer(h.iface.inner(), 1 << 20);
    EXPECT_EQ(h.tcp().send_capacity(), SEND + c.grown);

    // The peer acknowledges all it was sent: the buffer is empty and may shrink.
    std::size_t sent = 0;
    for (const auto& s : h.poll()) sent += s.payload.size();
    ASSERT_EQ(sent, SEND);
    (void)h.send(h.segment(h.peer_isn + 1, h.local_isn + 1 + static_cast<std::uint32_t>(SEND)));
    h.tcp().shrink_send_buffer(h.iface.inner());
    EXPECT_EQ(h.tcp().send_capacity(), SEND);
    EXPECT_EQ(h.tcp().send_growth(), 0u);
    EXPECT_EQ(growth.used, c.held_by_others);
  }
}

}  // namespace send_tuning_test
}  // namespace brastack_test
