#pragma once
// The check shared by the tables of validation cases.

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "relay_lib/config/error.hpp"

namespace relay_lib::config::testing {

// An empty `error` expects success; otherwise exactly that failure text.
inline void expect_outcome(const std::expected<void, ConfigError>& result, std::string_view error,
                           std::string_view name) {
  if (error.empty()) {
    EXPECT_TRUE(result.has_value()) << name << ": " << to_string(result.error());
  } else {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(to_string(result.error()), error) << name;
  }
}

}  // namespace relay_lib::config::testing
