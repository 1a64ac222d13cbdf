// The status state under ThreadSanitizer: writers on several threads publish, count and
// mark while readers take snapshots and the notifier runs on any of them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "telemetry/telemetry.hpp"

namespace mesh_vpn::telemetry {
namespace {

TEST(TelemetryThreads, SnapshotsStayWholeWhileEveryPartChanges) {
  const auto telemetry = Telemetry::create(platform::system_clock());
  std::atomic<std::uint64_t> notified{0};
  telemetry->set_notifier([&] { notified.fetch_add(1, std::memory_order_relaxed); });
  constexpr int ROUNDS = 2000;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 3; ++writer) {
    threads.emplace_back([&, writer] {
      for (int i = 0; i < ROUNDS; ++i) {
        telemetry->publish_status(StatusCode::Running, "run " + std::to_string(writer) + "/" + std::to_string(i),
                                  std::nullopt);
        telemetry->record_drop();
        telemetry->packets_sent.fetch_add(1);
        telemetry->notify_rate_limited();
        if (i % 100 == 0) telemetry->set_unrecognised_host(platform::uuid::random_v4());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      const auto snapshot = telemetry->snapshot();
      EXPECT_TRUE(snapshot.message == "Ready" || snapshot.message.starts_with("run "));
      if (i % 500 == 0) telemetry->set_notifier([&] { notified.fetch_add(1, std::memory_order_relaxed); });
    }
  });
  for (auto& thread : threads) thread.join();
  const auto snapshot = telemetry->snapshot();
  EXPECT_EQ(snapshot.dropped, 3u * ROUNDS);
  EXPECT_EQ(snapshot.packets_sent, 3u * ROUNDS);
  EXPECT_EQ(snapshot.revision, 3u * ROUNDS);  // every message differs from the one before it
  EXPECT_GE(notified.load(), 3u * ROUNDS);
}

}  // namespace
}  // namespace mesh_vpn::telemetry
