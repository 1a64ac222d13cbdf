#pragma once
// A listener that records what an engine tells an identity: its status events, its log
// lines, how often it became ready, the chats (all kept) and data it received and the fate
// of its own messages. Shared by the engine's tests.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvane_client_lib/events/identity_events.hpp"

namespace korvane_client_lib::network::engine_testing {

struct RecordingEvents final : events::IdentityEvents {
  bool inbound_chat(const events::InboundChat& chat) override {
    std::lock_guard guard(lock);
    chats.push_back(chat);
    return true;
  }
  void inbound_data(const events::InboundData& received) override {
    std::lock_guard guard(lock);
    data.push_back(received);
  }
  void status(const events::EngineStatus& status) override {
    {
      std::lock_guard guard(lock);
      statuses.push_back(status);
    }
    if (fail_status) throw std::runtime_error("listener failed on purpose");
  }
  void log(const std::string& line) override {
    std::lock_guard guard(lock);
    lines.push_back(line);
  }
  void delivery(const std::string& message_id, events::DeliveryState state) override {
    std::lock_guard guard(lock);
    deliveries.emplace_back(message_id, state);
  }
  void ready() override {
    std::lock_guard guard(lock);
    ++readies;
  }

  // Log lines that start with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
  }
  bool logged(std::string_view prefix) const { return count(prefix) > 0; }
  // Status events of one kind.
  template <class Status>
  std::size_t count() const {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count_if(statuses.begin(), statuses.end(), [](const events::EngineStatus& status) {
      return std::holds_alternative<Status>(status);
    }));
  }
  std::size_t ready_count() const {
    std::lock_guard guard(lock);
    return readies;
  }

  mutable std::mutex lock;
  std::vector<events::EngineStatus> statuses;
  std::vector<std::string> lines;
  std::size_t readies = 0;
  // Makes every status callback fail after recording it (a listener that throws).
  std::atomic<bool> fail_status{false};
  std::vector<events::InboundChat> chats;
  std::vector<events::InboundData> data;
  std::vector<std::pair<std::string, events::DeliveryState>> deliveries;
};

}  // namespace korvane_client_lib::network::engine_testing
