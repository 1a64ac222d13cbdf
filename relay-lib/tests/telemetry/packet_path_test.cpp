#include "relay_lib/telemetry/packet_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/blake3.hpp"
#include "platform/log.hpp"

namespace relay_lib::telemetry::packet_path {
namespace {

struct CapturedEvent {
  platform::log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

std::string field_text(const platform::log::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return std::to_string(v);
        }
      },
      value);
}

// Turns packet-path tracing on (or off) and records every event written.
class PacketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::set_writer([this](const platform::log::Event& event) {
      std::lock_guard lock(mutex_);
      CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
      for (const auto& field : event.fields) captured.fields.emplace_back(field.name, field_text(field.value));
      events_.push_back(std::move(captured));
    });
    trace(true);
  }
  void TearDown() override {
    platform::log::reset_writer();
    platform::log::set_filter(*platform::log::Filter::parse(platform::log::DEFAULT_FILTER));
  }
  static void trace(bool on) {
    platform::log::set_filter(*platform::log::Filter::parse(on ? "warn,korvanemesh::packet_path=trace" : "warn"));
  }
  std::vector<CapturedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

TEST_F(PacketPathTest, SamplesOneDigestInSixteenByTheLowBitsOfItsFirstByte) {
  platform::ManualClock clock;
  PacketPathTelemetry telemetry(clock);
  struct Case {
    std::uint8_t first_byte;
    bool sampled;
  };
  for (auto [first_byte, sampled] : {Case{0x30, true}, Case{0x00, true}, Case{0x31, false}, Case{0x0f, false}}) {
    std::array<std::uint8_t, 32> digest{};
    digest[0] = first_byte;
    auto fingerprint = telemetry.sampled_block(digest);
    EXPECT_EQ(fingerprint.has_value(), sampled) << int(first_byte);
    if (fingerprint) {
      EXPECT_EQ(fingerprint->bytes, digest);
    }
  }

  // Packets are sampled by their BLAKE3 digest; find one of each kind.
  int sampled_count = 0;
  for (std::uint8_t i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 1> packet{i};
    auto digest = platform::blake3::hash(packet);
    auto fingerprint = telemetry.sampled_packet(packet);
    EXPECT_EQ(fingerprint.has_value(), (digest[0] & 0x0f) == 0);
    if (fingerprint) {
      ++sampled_count;
      EXPECT_EQ(fingerprint->bytes, digest);
    }
  }
  EXPECT_GT(sampled_count, 0);
}

TEST_F(PacketPathTest, DisabledTargetProducesNothingAndSpendsNothing) {
  trace(false);
  platform::ManualClock clock;
  PacketPathTelemetry telemetry(clock);
  std::array<std::uint8_t, 32> sampled_digest{};
  EXPECT_FALSE(telemetry.enabled());
  EXPECT_EQ(telemetry.sampled_block(sampled_digest), std::nullopt);
  EXPECT_EQ(telemetry.sampled_packet(sampled_digest), std::nullopt);
  EXPECT_EQ(telemetry.capture_time(), std::nullopt);
  EXPECT_EQ(telemetry.record(), std::nullopt);
  clock.advance(std::chrono::microseconds(50));

  trace(true);
  // The counter did not move, and the start instant was not set by the calls above.
  EXPECT_EQ(telemetry.record(), (RecordGrant{0, 0}));
}

TEST_F(PacketPathTest, FirstTimeCaptureSetsTheStartInstant) {
  platform::ManualClock clock;
  clock.advance(std::chrono::seconds(3));
  PacketPathTelemetry telemetry(clock);
  EXPECT_EQ(telemetry.capture_time(), 0u);
  clock.advance(std::chrono::microseconds(1500));
  EXPECT_EQ(telemetry.capture_time(), 1500u);
  clock.advance(std::chrono::microseconds(2));
  EXPECT_EQ(telemetry.record(), (RecordGrant{0, 1502}));
  EXPECT_EQ(telemetry.record(), (RecordGrant{1, 1502}));
}

TEST_F(PacketPathTest, BudgetEndsTracingWithOneEvent) {
  platform::ManualClock clock;
  PacketPathTelemetry telemetry(clock);
  for (std::uint64_t i = 0; i + 1 < RECORD_LIMIT; ++i) ASSERT_TRUE(telemetry.record().has_value());
  clock.advance(std::chrono::microseconds(77));
  EXPECT_EQ(telemetry.record(), (RecordGrant{131'071, 77}));
  EXPECT_TRUE(telemetry.enabled());
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(telemetry.record(), std::nullopt);
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, platform::log::Level::Trace);
  EXPECT_EQ(logged[0].target, "korvanemesh::packet_path");
  EXPECT_EQ(logged[0].message, "");
  const std::vector<std::pair<std::string, std::string>> expected_fields = {{"trace_sequence", "131072"},
                                                                            {"trace_us", "77"},
                                                                            {"stage", "record_budget_exhausted"},
                                                                            {"record_limit", "131072"}};
  EXPECT_EQ(logged[0].fields, expected_fields);

  EXPECT_FALSE(telemetry.enabled());
  EXPECT_EQ(telemetry.record(), std::nullopt);
  EXPECT_EQ(telemetry.capture_time(), std::nullopt);
  EXPECT_EQ(telemetry.sampled_block(std::array<std::uint8_t, 32>{}), std::nullopt);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(PacketPathTest, RacingThreadsGetDistinctGapFreeSequences) {
  PacketPathTelemetry telemetry;
  constexpr int THREADS = 8;
  std::vector<std::vector<std::uint64_t>> taken(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&telemetry, &mine = taken[t]] {
      while (auto grant = telemetry.record()) mine.push_back(grant->trace_sequence);
      // A few more calls after the budget is gone change nothing.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(telemetry.record(), std::nullopt);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), RECORD_LIMIT);
  for (std::uint64_t i = 0; i < RECORD_LIMIT; ++i) ASSERT_EQ(all[i], i);
  EXPECT_EQ(events().size(), 1u) << "exactly one caller reports the exhausted budget";
}

TEST(Fingerprint, PrintsEveryByteAsTwoLowercaseDigits) {
  Fingerprint fingerprint;
  for (std::size_t i = 0; i < 32; ++i) fingerprint.bytes[i] = static_cast<std::uint8_t>(i * 8);
  EXPECT_EQ(to_string(fingerprint), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  EXPECT_EQ(Record::fingerprint(platform::as_bytes("abc")).bytes, platform::blake3::hash(platform::as_bytes("abc")));
}

}  // namespace
}  // namespace relay_lib::telemetry::packet_path
