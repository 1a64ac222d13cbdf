// The in-memory record of recent Home access denials.

#include <gtest/gtest.h>

#include "admission/refusal_log.hpp"
#include "admission_fixtures.hpp"

namespace mesh_vpn::admission {
namespace {

TEST(HomeRefusalLogTest, KeepsTheSixteenMostRecentWithShortenedLabels) {
  HomeRefusalLog log;
  const platform::Instant start{};
  for (std::uint8_t i = 0; i < 17; ++i) {
    log.record(fixtures::identity(i), i % 4, start + std::chrono::seconds(i));
  }
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), HomeRefusalLog::CAPACITY);
  EXPECT_EQ(entries.front().at, start + std::chrono::seconds(1));  // the first one was dropped
  EXPECT_EQ(entries.back().at, start + std::chrono::seconds(16));
  EXPECT_EQ(entries.back().reason, 0);
  const std::string full = fixtures::identity(16);
  EXPECT_EQ(entries.back().label, full.substr(0, 14) + "\u2026" + full.substr(full.size() - 8));

  HomeRefusalLog short_names;
  short_names.record("short-name", 1, start);
  EXPECT_EQ(short_names.entries().at(0).label, "short-name");
}

}  // namespace
}  // namespace mesh_vpn::admission
