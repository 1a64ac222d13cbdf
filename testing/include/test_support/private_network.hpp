#pragma once
// A GoogleTest binary whose tests open sockets includes this once: it enters the binary's own
// network namespace before any test starts a thread, and tests skip when that was refused.

#include <gtest/gtest.h>

#include "test_support/net_namespace.hpp"

namespace test_support {

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ready_ = enter_private_network_namespace(); }
  static bool ready() { return ready_; }

 private:
  static inline bool ready_ = false;
};

inline const ::testing::Environment* const PRIVATE_NETWORK = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace test_support

#define TEST_NEEDS_PRIVATE_NETWORK() \
  if (!::test_support::PrivateNetwork::ready()) GTEST_SKIP() << "no network namespace (not root)"
