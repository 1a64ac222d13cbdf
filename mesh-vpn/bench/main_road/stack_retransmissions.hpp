#pragma once
// The road's own TCP retransmissions. The home gateway's user-space TCP sends what a device
// downloads, so no kernel counts its resends; the stack reports each peer's delivery
// figures when the peer's last connection has gone ("TCP delivery group stopped", with
// retransmitted_payload_bytes and delivered_bytes). This writer keeps those reports and
// prints every other event as the default writer does.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "settings.hpp"
#include "platform/log.hpp"

namespace main_road_bench {

class StackRetransmissions {
 public:
  static constexpr std::string_view TARGET = "netstack_brastack::tcp::delivery";

  struct Report {
    std::chrono::steady_clock::time_point at;
    double retransmitted_bytes = 0;
    double delivered_bytes = 0;
  };

  // Installs the writer and lets the stack's reports through `filter` (a log filter).
  static StackRetransmissions& install(std::string filter) {
    static StackRetransmissions collector;
    filter += ",netstack_brastack::tcp::delivery=info";
    const auto parsed = platform::log::Filter::parse(filter);
    if (!parsed) give_up("not a log filter: " + filter);
    platform::log::set_filter(*parsed);
    platform::log::set_writer([](const platform::log::Event& event) { collector.take(event); });
    return collector;
  }

  std::size_t count() {
    std::lock_guard hold(lock_);
    return reports_.size();
  }

  // The reports since `since`, once at least one has come or `limit` passed.
  std::vector<Report> since(std::chrono::steady_clock::time_point since, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<Report> found;
      {
        std::lock_guard hold(lock_);
        for (const Report& report : reports_) {
          if (report.at >= since) found.push_back(report);
        }
      }
      if (!found.empty() || std::chrono::steady_clock::now() >= end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void take(const platform::log::Event& event) {
    if (event.target != TARGET || event.message != "TCP delivery group stopped") {
      std::fprintf(stderr, "%s\n", platform::log::format_event(event).c_str());
      return;
    }
    Report report{std::chrono::steady_clock::now()};
    for (const platform::log::Field& field : event.fields) {
      const auto* value = std::get_if<std::uint64_t>(&field.value);
      if (value == nullptr) continue;
      if (field.name == "retransmitted_payload_bytes") report.retransmitted_bytes = static_cast<double>(*value);
      if (field.name == "delivered_bytes") report.delivered_bytes = static_cast<double>(*value);
    }
    std::lock_guard hold(lock_);
    reports_.push_back(report);
  }

  std::mutex lock_;
  std::vector<Report> reports_;
};

}  // namespace main_road_bench
