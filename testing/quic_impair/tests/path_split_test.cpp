// A whole path split into hops in series.

#include <gtest/gtest.h>

#include "quic_impair/path_split.hpp"

namespace quic_impair {
namespace {

using namespace std::chrono_literals;

TEST(PathSplitTest, EachHopCarriesItsShareAndTheHopsTogetherMakeTheWholePath) {
  const quic_sim::LinkConfig whole{.delay = 40ms, .rate = 1'000'000, .queue_limit = 50'000, .loss = 0.19,
                                   .reorder = 0.36, .reorder_delay = 5ms, .duplicate = 0.19, .mtu = 1400};
  const quic_sim::LinkConfig hop = hop_of(whole, 2);
  EXPECT_EQ(hop.delay, 20ms);
  EXPECT_NEAR(hop.loss, 0.1, 1e-12);
  EXPECT_NEAR(hop.reorder, 0.2, 1e-12);
  EXPECT_NEAR(hop.duplicate, 0.1, 1e-12);
  EXPECT_EQ(hop.reorder_delay, 5ms);
  EXPECT_EQ(hop.rate, whole.rate);
  EXPECT_EQ(hop.queue_limit, whole.queue_limit);
  EXPECT_EQ(hop.mtu, whole.mtu);

  for (const unsigned hops : {0u, 1u}) {
    const quic_sim::LinkConfig same = hop_of(whole, hops);
    EXPECT_EQ(same.delay, whole.delay);
    EXPECT_DOUBLE_EQ(same.loss, whole.loss);
    EXPECT_DOUBLE_EQ(same.reorder, whole.reorder);
  }
  // A path that loses everything still loses everything on each hop.
  EXPECT_DOUBLE_EQ(hop_of({.loss = 1.0}, 3).loss, 1.0);
}

}  // namespace
}  // namespace quic_impair
