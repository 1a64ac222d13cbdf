#pragma once
// Starting the test home network inside a GoogleTest test: skipped only where the kernel
// refuses namespaces, failed on any other fault.

#include <gtest/gtest.h>

#include "home_lan/home_lan.hpp"

// Declares `var` as the started home network (std::unique_ptr<home_lan::HomeLan>).
#define HOME_LAN_START(var, ...)                                                                        \
  auto var##_started = ::home_lan::HomeLan::start(__VA_ARGS__);                                         \
  if (!var##_started && var##_started.error().namespaces_refused) {                                     \
    GTEST_SKIP() << "the kernel refuses network namespaces: " << var##_started.error().text;            \
  }                                                                                                     \
  ASSERT_TRUE(var##_started) << var##_started.error().text;                                             \
  auto var = std::move(*var##_started)
