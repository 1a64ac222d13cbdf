#pragma once
// Fatal assertions for test bodies that are coroutines, where ASSERT_* cannot return.

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition) \
  do {                            \
    EXPECT_TRUE(condition);       \
    if (!(condition)) co_return;  \
  } while (false)

#define CO_ASSERT_EQ(actual, expected)     \
  do {                                     \
    EXPECT_EQ(actual, expected);           \
    if (!((actual) == (expected))) co_return; \
  } while (false)
