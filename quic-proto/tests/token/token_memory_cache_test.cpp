#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "token_memory_cache/token_memory_cache.hpp"

namespace veltra_proto {
namespace {

platform::Bytes token(std::string_view text) { return platform::Bytes::copy_from(platform::as_bytes(text)); }

std::string text(const std::optional<platform::Bytes>& bytes) {
  return bytes ? std::string(platform::as_text(bytes->view())) : std::string("(none)");
}

TEST(TokenMemoryCacheTest, KeepsTheNewestTokensPerServerAndHandsOutTheOldestFirst) {
  TokenMemoryCache cache;
  cache.insert("relay.example", token("one"));
  cache.insert("relay.example", token("two"));
  cache.insert("relay.example", token("three"));
  EXPECT_EQ(text(cache.take("relay.example")), "two");
  EXPECT_EQ(cache.server_count(), 1u);
  EXPECT_EQ(text(cache.take("relay.example")), "three");
  EXPECT_EQ(cache.server_count(), 0u);  // the last token took the entry with it
  EXPECT_EQ(text(cache.take("relay.example")), "(none)");
  EXPECT_EQ(text(cache.take("other.example")), "(none)");
}

TEST(TokenMemoryCacheTest, EvictsTheLeastRecentlyUsedServerName) {
  TokenMemoryCache cache;
  cache.insert("name-0", token("a"));
  cache.insert("name-0", token("b"));
  for (int i = 1; i < 256; ++i) cache.insert("name-" + std::to_string(i), token("t"));
  ASSERT_EQ(cache.server_count(), 256u);
  // Taking counts as a use: name-1 is now the least recently used.
  EXPECT_EQ(text(cache.take("name-0")), "a");
  cache.insert("name-256", token("t"));
  EXPECT_EQ(cache.server_count(), 256u);
  EXPECT_EQ(text(cache.take("name-1")), "(none)");
  EXPECT_EQ(text(cache.take("name-0")), "b");
  EXPECT_EQ(text(cache.take("name-256")), "t");
}

TEST(TokenMemoryCacheTest, ZeroCapacityStoresNothing) {
  for (const auto& [names, per_server] : {std::pair<std::uint32_t, std::size_t>{0, 2}, {256, 0}}) {
    TokenMemoryCache cache(names, per_server);
    cache.insert("relay.example", token("one"));
    EXPECT_EQ(text(cache.take("relay.example")), "(none)");
  }
}

TEST(TokenMemoryCacheTest, LogsStoringAndTakingAtTrace) {
  std::vector<std::string> lines;
  platform::log::set_filter(*platform::log::Filter::parse("warn,veltra_proto::token_memory_cache=trace"));
  platform::log::set_writer([&](const platform::log::Event& event) { lines.push_back(platform::log::format_event(event)); });
  TokenMemoryCache cache;
  cache.insert("relay.example", token("one"));
  cache.take("relay.example");
  cache.take("relay.example");
  platform::log::reset_writer();
  platform::log::set_filter(*platform::log::Filter::parse(platform::log::DEFAULT_FILTER));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("storing token"), std::string::npos);
  EXPECT_NE(lines[0].find("relay.example"), std::string::npos);
  EXPECT_NE(lines[1].find("taking token"), std::string::npos);
  EXPECT_NE(lines[1].find("found=true"), std::string::npos);
  EXPECT_NE(lines[2].find("found=false"), std::string::npos);
}

TEST(TokenMemoryCacheTest, SharedBetweenThreads) {
  TokenMemoryCache cache(16, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "server-" + std::to_string((i + t) % 40);
        if (i % 3 == 0) {
          cache.take(name);
        } else {
          cache.insert(name, token("x"));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.server_count(), 16u);
}

}  // namespace
}  // namespace veltra_proto
