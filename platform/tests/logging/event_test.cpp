#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log.hpp"

namespace platform::log {
namespace {

using namespace std::chrono;

// Collects the formatted events of a test and restores the default writer after it.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    set_filter(*Filter::parse("warn,probe=trace"));
    set_writer([this](const Event& event) { lines_.push_back(format_event(event)); });
  }
  void TearDown() override {
    reset_writer();
    set_filter(*Filter::parse(DEFAULT_FILTER));
  }
  // The text after the timestamp and level.
  std::string body(std::size_t index) const {
    const std::string& line = lines_.at(index);
    return line.substr(line.find("probe"));
  }
  std::vector<std::string> lines_;
};

TEST(LogFormat, FieldsQuotingAndNoForgedLines) {
  const Field fields[] = {
      {"n", -3},
      {"u", 7u},
      {"flag", true},
      {"ratio", 0.5},
      {"text", "plain"},
      {"quoted", "two words"},
      {"escaped", std::string_view("a\nb\t\"q\" \\ \x01 \x7f")},
      {"empty", ""},
      {"equals", "k=v"},
      {"utf8", "caf\xc3\xa9"},
  };
  const Event event{sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 6us, Level::Info, "a::b",
                    "first\nERROR forged\r line\x1b[2J", fields};
  EXPECT_EQ(format_event(event),
            "2024-01-02T03:04:05.000006Z  INFO a::b: first ERROR forged  line [2J n=-3 u=7 flag=true "
            "ratio=0.5 text=plain quoted=\"two words\" escaped=\"a\\nb\\t\\\"q\\\" \\\\ \\x01 \\x7f\" "
            "empty=\"\" equals=\"k=v\" utf8=\"caf\xc3\xa9\"");
  EXPECT_EQ(format_event(Event{sys_days{1970y / 1 / 1}, Level::Error, "t", "m", {}}),
            "1970-01-01T00:00:00.000000Z ERROR t: m");
}

TEST_F(CapturedLog, MacrosWriteOnlyEnabledEventsAndEvaluateFieldsOnlyThen) {
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("value");
  };
  VLOG_DEBUG("probe::x", "kept", {"field", costly()}, {"count", 2});
  VLOG_INFO("other", "dropped", {"field", costly()});
  VLOG_WARN("other", "kept without fields");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(lines_[0].find(" DEBUG probe::x: kept field=value count=2"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("  WARN other: kept without fields"), std::string::npos) << lines_[1];
}

TEST(LogRateLimit, OneEventPerIntervalCountingTheRest) {
  RateLimit limit(seconds(10));
  const steady_clock::time_point start{seconds(1000)};
  EXPECT_EQ(limit.admit(start), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.admit(start + seconds(i)).has_value());
  EXPECT_FALSE(limit.admit(start + seconds(10) - nanoseconds(1)).has_value());
  EXPECT_EQ(limit.admit(start + seconds(10)), 6u);
  EXPECT_FALSE(limit.admit(start + seconds(11)).has_value());
  EXPECT_EQ(limit.admit(start + seconds(60)), 1u);
}

TEST(LogRateLimit, ConcurrentCallersLoseNoCount) {
  RateLimit limit(hours(1));
  std::atomic<std::uint64_t> admitted{0}, reported_held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (auto held = limit.admit()) {
          admitted += 1;
          reported_held += *held;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 1u);
  // Every held-back call is reported once, by the first admitted event or the next one.
  EXPECT_EQ(reported_held.load() + limit.admit(steady_clock::now() + hours(2)).value(), 3999u);
}

TEST_F(CapturedLog, RateLimitedMacroReportsSuppressedEvents) {
  static int runs = 0;
  if (runs++ > 0) GTEST_SKIP() << "the call site's limit lasts for the whole process";
  for (int i = 0; i < 5; ++i) VLOG_RATE_LIMITED(Level::Warn, hours(1), "probe::packets", "bad packet", {"index", i});
  VLOG_RATE_LIMITED(Level::Trace, hours(1), "elsewhere", "filtered out", {"index", 0});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(body(0), "probe::packets: bad packet index=0");
  EXPECT_EQ(lines_[0].find("suppressed"), std::string::npos);
  write_rate_limited(Level::Warn, "probe::packets", "bad packet", 4, {{"index", 5}});
  EXPECT_EQ(body(1), "probe::packets: bad packet index=5 suppressed=4");
}

TEST(LogShortIdentity, ShortensFromTwentyThreeCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstuv"},                   // 22: whole
      {"abcdefghijklmnopqrstuvw", "abcdefghijklmn\u2026pqrstuvw"},            // 23
      {"Xy3kPq9_AbCdEfGhIjKlMnOpQrStUvWxYz0123456-_", "Xy3kPq9_AbCdEf\u2026123456-_"},  // 43
      // Characters, not bytes: 23 two-byte characters are shortened, never cut mid-character.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e8\u00e0\u00e0\u00e0\u00e0\u00e0\u00e0\u00e0\u00e0",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"
       "\u00e0\u00e0\u00e0\u00e0\u00e0\u00e0\u00e0\u00e0"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& [identity, shortened] : cases) EXPECT_EQ(short_identity(identity), shortened) << identity;
}

}  // namespace
}  // namespace platform::log
