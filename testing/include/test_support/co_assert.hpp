#pragma once
// Fatal assertions for test bodies that are coroutines (Task<void>), where ASSERT_* cannot
// return. An optional second argument is streamed into the failure message; it is only
// evaluated when the assertion fails.
//
//   CO_ASSERT_TRUE(connection, connection.error());

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition, ...)                                                   \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      ADD_FAILURE() << "Expected true: " #condition " " __VA_OPT__(<< (__VA_ARGS__)); \
      co_return;                                                                         \
    }                                                                                    \
  } while (false)

#define CO_ASSERT_EQ(actual, expected)                                      \
  do {                                                                      \
    if (!((actual) == (expected))) {                                        \
      EXPECT_EQ(actual, expected);                                          \
      co_return;                                                            \
    }                                                                       \
  } while (false)
