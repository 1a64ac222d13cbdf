#pragma once
// Collects the log events that pass a filter while it lives, one line per event:
// "LEVEL target message" followed by " name=value" per field. Restores the default
// filter and writer when it goes.

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/log.hpp"

namespace test_support {

class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter) {
    platform::log::set_filter(*platform::log::Filter::parse(filter));
    platform::log::set_writer([this](const platform::log::Event& event) {
      std::string line = std::string(platform::log::to_string(event.level)) + " " + std::string(event.target) + " " +
                         std::string(event.message);
      for (const auto& field : event.fields) line += " " + std::string(field.name) + "=" + text_of(field.value);
      std::lock_guard guard(lock_);
      lines_.push_back(std::move(line));
    });
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {
    platform::log::reset_writer();
    platform::log::set_filter(*platform::log::Filter::parse(platform::log::DEFAULT_FILTER));
  }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  static std::string text_of(const platform::log::FieldValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            return std::string(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else {
            return std::to_string(v);
          }
        },
        value);
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
