#pragma once
// The senders' tests run in a network namespace of the test binary's own.

#include <gtest/gtest.h>

#include "test_support/net_namespace.hpp"

namespace relay_lib::transport::send_testing {

// Enters the test binary's own network namespace once, before any thread starts.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { ready_ = test_support::enter_private_network_namespace(); }
  static bool ready() { return ready_; }

 private:
  static inline bool ready_ = false;
};

inline const ::testing::Environment* const PRIVATE_NETWORK = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

#define SENDERS_NEED_PRIVATE_NETWORK() \
  if (!::relay_lib::transport::send_testing::PrivateNetwork::ready()) GTEST_SKIP() << "no network namespace"

}  // namespace relay_lib::transport::send_testing
