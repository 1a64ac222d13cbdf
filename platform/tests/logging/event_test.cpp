#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/log.hpp"
#include "test_support/temporary_folder.hpp"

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
      {"c1", std::string_view("\xc2\x9b" "2J \xc2\xa0")},
  };
  const Event event{sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 6us, Level::Info, "a::b",
                    "first\nERROR forged\r line\x1b[2J \x9b" "31m", fields};
  EXPECT_EQ(format_event(event),
            "2024-01-02T03:04:05.000006Z  INFO a::b: first\\nERROR forged\\r line\\x1b[2J \\x9b31m n=-3 u=7 "
            "flag=true ratio=0.5 text=plain quoted=\"two words\" escaped=\"a\\nb\\t\\\"q\\\" \\\\ \\x01 \\x7f\" "
            "empty=\"\" equals=\"k=v\" utf8=\"caf\xc3\xa9\" c1=\"\\u009b2J \xc2\xa0\"");
  EXPECT_EQ(format_event(Event{sys_days{1970y / 1 / 1}, Level::Error, "t", "m", {}}),
            "1970-01-01T00:00:00.000000Z ERROR t: m");
}

TEST(LogEscape, ControlCharactersAndBytesOutsideUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain text, caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 a\\b \"q\"", "plain text, caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 a\\b \"q\""},
      {"one\ntwo", "one\\ntwo"},
      // Controls inside and after whole words of printable ASCII.
      {"0123456789ab\x7f" "cdefghijklmnop\x1f", "0123456789ab\\x7fcdefghijklmnop\\x1f"},
      {std::string_view("\r\t\x00\x1f\x7f", 5), "\\r\\t\\x00\\x1f\\x7f"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      // C1 controls as characters (NEL, CSI, APC), and the first character after them.
      {"\xc2\x85next \xc2\x9b" "31m \xc2\x9f\xc2\xa0", "\\u0085next \\u009b31m \\u009f\xc2\xa0"},
      // Bytes that are not UTF-8: a lone CSI byte, a truncated sequence, an overlong
      // newline, a surrogate, a code point above U+10FFFF.
      {"\x9b" "31m", "\\x9b31m"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& [text, escaped] : cases) {
    std::string appended = "> ";
    append_escaped(appended, text);
    EXPECT_EQ(appended, "> " + std::string(escaped)) << text;
    std::string in_place(text);
    escape_controls(in_place);
    EXPECT_EQ(in_place, escaped) << text;
    EXPECT_EQ(needs_escaping(text), text != escaped) << text;
  }
}

// The default writer hands each line to spdlog's standard-error sink: one line per event,
// written as formatted (braces are no format string), whatever a field holds.
TEST(LogSink, WritesOneEscapedLinePerEvent) {
  set_filter(*Filter::parse("warn"));
  reset_writer();
  const test_support::TemporaryFolder folder("log-sink-");
  const std::string path = folder / "stderr";
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);
  const std::string peer = "relay\n2024-01-01T00:00:00.000000Z ERROR forged: {} \x1b[2J\xc2\x9b" "0m";
  VLOG_WARN("probe::sink", "peer said {}\nsecond", {"peer", peer});
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written(4096, '\0');
  const ssize_t length = pread(file, written.data(), written.size(), 0);
  close(file);
  ASSERT_GT(length, 0);
  written.resize(static_cast<std::size_t>(length));
  set_filter(*Filter::parse(DEFAULT_FILTER));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_TRUE(written.ends_with(
      "  WARN probe::sink: peer said {}\\nsecond peer=\"relay\\n2024-01-01T00:00:00.000000Z ERROR forged: {} "
      "\\x1b[2J\\u009b0m\"\n"))
      << written;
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

TEST(LogRateLimit, ABurstThenOnePerIntervalAndTheBurstComesBackWhenIdle) {
  RateLimit limit(seconds(10), 3);
  const steady_clock::time_point start{seconds(1000)};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.admit(start), 0u) << i;
  EXPECT_FALSE(limit.admit(start).has_value());
  EXPECT_FALSE(limit.admit(start + seconds(9)).has_value());
  EXPECT_EQ(limit.admit(start + seconds(10)), 2u);
  EXPECT_FALSE(limit.admit(start + seconds(15)).has_value());
  EXPECT_EQ(limit.admit(start + seconds(20)), 1u);
  const auto later = start + hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.admit(later), 0u) << i;
  EXPECT_FALSE(limit.admit(later).has_value());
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
