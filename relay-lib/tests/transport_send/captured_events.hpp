/*
 * Takes over the log writer and filter for the lifetime of one object and keeps a copy of each
 * event it receives, so that a test can find events by message and read their typed fields. The
 * writer appends under a mutex, and the lookups take the same mutex and return copies, so they can
 * run while other threads still log. Destruction resets the writer and sets logging up from the
 * environment again.
 */
#pragma once
// Log events captured from a test: the writer and filter are replaced while it lives.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/log.hpp"

namespace relay_lib::transport::send_testing {

// The log events written while a test runs, under the filter it gives.
class CapturedEvents {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  struct Captured {
    std::string message;
    std::map<std::string, Value> fields;
  };

  explicit CapturedEvents(std::string_view filter) {
    platform::log::set_filter(*platform::log::Filter::parse(filter));
    // The writer holds `this`, so the object must outlive whatever logs through it; tests declare
    // it before their runtime for that reason.
    platform::log::set_writer([this](const platform::log::Event& event) {
      Captured captured{std::string(event.message), {}};
      for (const auto& field : event.fields) {
        // A string_view is stored as an owned string, since the event's text need not outlive the
        // call. Other types keep their own alternative, so a reader must ask for the exact type. A
        // repeated field name keeps the last value.
        captured.fields[std::string(field.name)] =
            std::visit([](const auto& value) { return Value(std::in_place_type<std::conditional_t<
                                                                std::is_same_v<std::decay_t<decltype(value)>, std::string_view>,
                                                                std::string, std::decay_t<decltype(value)>>>,
                                                            value); },
                       field.value);
      }
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(captured));
    });
  }
  ~CapturedEvents() {
    platform::log::reset_writer();
    (void)platform::log::init_from_env();
  }

  // The last event with this message, if any.
  std::optional<Captured> last(std::string_view message) const {
    std::lock_guard lock(mutex_);
    // Searched from the newest event backwards.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->message == message) return *it;
    }
    return std::nullopt;
  }
  std::vector<Captured> all(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Captured> found;
    for (const auto& event : events_) {
      if (event.message == message) found.push_back(event);
    }
    return found;
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](const Captured& e) { return e.message == message; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

}  // namespace relay_lib::transport::send_testing
