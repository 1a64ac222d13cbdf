#pragma once
// Records the log events a test provokes, with their fields as text in the order logged.

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"

namespace veltra_proto::log_capture {

class LogCapture {
 public:
  struct Event {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::vector<std::string> names() const {
      std::vector<std::string> out;
      for (const auto& field : fields) out.push_back(field.first);
      return out;
    }
    std::map<std::string, std::string> by_name() const { return {fields.begin(), fields.end()}; }
  };

  // Installs the filter and a recording writer; the default filter and writer come back
  // when the capture ends.
  explicit LogCapture(std::string_view filter) {
    platform::log::set_filter(*platform::log::Filter::parse(filter));
    platform::log::set_writer([this](const platform::log::Event& event) {
      Event captured{std::string(event.message), {}};
      for (const auto& field : event.fields) captured.fields.emplace_back(field.name, text(field.value));
      events_.push_back(std::move(captured));
    });
  }
  ~LogCapture() {
    platform::log::reset_writer();
    platform::log::set_filter(*platform::log::Filter::parse(platform::log::DEFAULT_FILTER));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Event>& events() const { return events_; }
  std::vector<Event> of(std::string_view message) const {
    std::vector<Event> out;
    for (const auto& event : events_) {
      if (event.message == message) out.push_back(event);
    }
    return out;
  }

 private:
  static std::string text(const platform::log::FieldValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
            return std::string(v);
          } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>) {
            return v ? "true" : "false";
          } else {
            return std::to_string(v);
          }
        },
        value);
  }

  std::vector<Event> events_;
};

}  // namespace veltra_proto::log_capture
