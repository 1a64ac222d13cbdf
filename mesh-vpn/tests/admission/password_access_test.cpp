// The Home access password: the attempt limiter's windows, verifier generations, the PHC
// strings a verifier accepts, hashing and checking on the blocking pool, and a flood of
// wrong passwords.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>

#include "admission/password_access/home_password_access.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission::password_access {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Made with Debian's python3-argon2 (argon2.low_level.hash_secret) for the password
// "correct horse battery" and the salt "fixedsalt1234567".
constexpr std::string_view GOLDEN_CHEAP_ID =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";
constexpr std::string_view GOLDEN_CHEAP_I =
    "$argon2i$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$wsf180Y2DLs9FybJZ/Jd4b6QmA6EUsdUuIiS345aEWE";
constexpr std::string_view GOLDEN_PRODUCTION =
    "$argon2id$v=19$m=19456,t=2,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$B8rWtE9PzAnFs0NhKWut75dQluDIhXCMswQSKboG6Co";
constexpr std::string_view GOLDEN_PASSWORD = "correct horse battery";

const platform::Instant LIMITER_T0 = platform::Instant(std::chrono::hours(1));

TEST(AttemptLimiterTest, AKeyIsRefusedFromItsFifthFailureUntilItsWindowEnds) {
  AttemptLimiter limiter;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limiter.admit("device", LIMITER_T0 + std::chrono::seconds(i)));
    limiter.record_failure("device", LIMITER_T0 + std::chrono::seconds(i));
  }
  EXPECT_TRUE(limiter.admit("device", LIMITER_T0 + 10s));  // four failures still pass
  limiter.record_failure("device", LIMITER_T0 + 10s);
  const std::pair<platform::Duration, bool> table[] = {
      {11s, false}, {59'999ms, false}, {60s, true},  // the window runs from the first failure
  };
  for (const auto& [at, admitted] : table)
    EXPECT_EQ(limiter.admit("device", LIMITER_T0 + at), admitted) << at.count();
  EXPECT_EQ(limiter.tracked_keys(), 0u);  // the expired window is gone
}

TEST(AttemptLimiterTest, AnExpiredWindowStartsAgainWithOneFailure) {
  AttemptLimiter limiter;
  for (int i = 0; i < 5; ++i) limiter.record_failure("device", LIMITER_T0);
  EXPECT_FALSE(limiter.admit("device", LIMITER_T0 + 30s));
  limiter.record_failure("device", LIMITER_T0 + 60s);  // a new window, counting one
  for (int i = 0; i < 3; ++i) limiter.record_failure("device", LIMITER_T0 + 61s);
  EXPECT_TRUE(limiter.admit("device", LIMITER_T0 + 62s));
  limiter.record_failure("device", LIMITER_T0 + 62s);
  EXPECT_FALSE(limiter.admit("device", LIMITER_T0 + 119'999ms));
  EXPECT_TRUE(limiter.admit("device", LIMITER_T0 + 120s));
}

TEST(AttemptLimiterTest, AtMostSixtyFourAttemptsPassInAnySixtySeconds) {
  AttemptLimiter limiter;
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(limiter.admit("key-" + std::to_string(i), LIMITER_T0 + std::chrono::milliseconds(i * 100)));
  }
  // The 65th is refused for every key, even one without failures, and is not counted.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(limiter.admit("fresh", LIMITER_T0 + 59s));
  EXPECT_EQ(limiter.recent_attempts(), 64u);
  EXPECT_FALSE(limiter.admit("fresh", LIMITER_T0 + 59'999ms));
  EXPECT_TRUE(limiter.admit("fresh", LIMITER_T0 + 60s));  // the first attempt's minute is over
  EXPECT_FALSE(limiter.admit("fresh", LIMITER_T0 + 60'099ms));
  EXPECT_TRUE(limiter.admit("fresh", LIMITER_T0 + 60'100ms));
}

TEST(AttemptLimiterTest, TheOldestWindowMakesRoomForTheTwoHundredFiftySeventhKey) {
  AttemptLimiter limiter;
  for (int i = 0; i < 256; ++i) {
    for (int failure = 0; failure < 5; ++failure) {
      limiter.record_failure("key-" + std::to_string(i), LIMITER_T0 + std::chrono::milliseconds(i));
    }
  }
  EXPECT_EQ(limiter.tracked_keys(), 256u);
  EXPECT_FALSE(limiter.admit("key-0", LIMITER_T0 + 1s));
  limiter.record_failure("newcomer", LIMITER_T0 + 1s);
  EXPECT_EQ(limiter.tracked_keys(), 256u);
  EXPECT_EQ(limiter.queued_windows(), 256u);
  EXPECT_TRUE(limiter.admit("key-0", LIMITER_T0 + 2s));  // evicted: its failures are forgotten
  EXPECT_FALSE(limiter.admit("key-1", LIMITER_T0 + 2s));
}

TEST(HomePasswordAccessTest, EachVerifierIsANewGeneration) {
  auto access = *HomePasswordAccess::create(GOLDEN_CHEAP_ID);
  ASSERT_TRUE(access->configured());
  PasswordCredential first;
  first.generation = access->current()->generation();
  EXPECT_EQ(first.generation, 0u);
  EXPECT_TRUE(access->is_current(first));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(access->replace(GOLDEN_CHEAP_I));
  EXPECT_EQ(access->current()->generation(), 3u);
  EXPECT_FALSE(access->is_current(first));
  EXPECT_EQ(access->current()->hash(), GOLDEN_CHEAP_I);

  ASSERT_TRUE(access->replace(std::nullopt));
  EXPECT_FALSE(access->configured());
  EXPECT_EQ(access->current(), nullptr);
  ASSERT_TRUE(access->replace(GOLDEN_CHEAP_ID));
  EXPECT_EQ(access->current()->generation(), 4u);

  EXPECT_FALSE(HomePasswordAccess::disabled()->configured());
  EXPECT_FALSE(HomePasswordAccess::create(std::nullopt).value()->configured());
}

TEST(HomePasswordAccessTest, OnlyPhcStringsBecomeVerifiers) {
  const std::string long_id(33, 'a');
  const std::pair<std::string, bool> table[] = {
      {std::string(GOLDEN_PRODUCTION), true},
      {std::string(GOLDEN_CHEAP_I), true},
      {"$pbkdf2-sha256$i=6400$0ZrzXitFSGltTQnBWOsdAw$Y11AchqV4b0sUisdZd0Xr97KWoymNE0LNNrnEgY4H9M", true},
      {"$argon2id", true},
      {"$argon2id$m=8,t=1,p=1", true},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdA", true},
      {"", false},
      {"argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw", false},
      {"$Argon2id$v=19", false},
      {"$" + long_id, false},
      {"$argon2id$v=019$m=8", false},
      {"$argon2id$v=4294967296", false},
      {"$argon2id$v=19$m=8,m=9$c2FsdHNhbHQ", false},
      {"$argon2id$v=19$m=,t=1$c2FsdHNhbHQ", false},
      {"$argon2id$v=19$m=8 t=1$c2FsdHNhbHQ", false},
      {"$argon2id$v=19$m=8$abc", false},
      {"$argon2id$v=19$m=8$c2FsdHNhbHQ$AAAAAAAAAAA", false},               // 8 bytes of hash
      {"$argon2id$v=19$m=8$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA==", false},  // padded
      {"$argon2id$v=19$m=8$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA$extra", false},
      {"$argon2id$$m=8", false},
  };
  for (const auto& [text, valid] : table) {
    auto access = *HomePasswordAccess::create(GOLDEN_CHEAP_ID);
    const auto replaced = access->replace(text);
    EXPECT_EQ(replaced.has_value(), valid) << text;
    if (valid) continue;
    EXPECT_EQ(to_string(replaced.error()), "configuration error: Home access password verifier is invalid");
    EXPECT_EQ(access->current()->hash(), GOLDEN_CHEAP_ID);  // the old verifier stays
    EXPECT_EQ(access->current()->generation(), 0u);
  }
  EXPECT_FALSE(HomePasswordAccess::create("not a hash"));
}

TEST(HomePasswordAccessTest, VerificationFollowsWhatTheStringRecords) {
  const PasswordVerifier key_only("$argon2id$m=8,t=1,p=1", 0, {});
  const PasswordVerifier other_algorithm(
      "$pbkdf2-sha256$i=6400$0ZrzXitFSGltTQnBWOsdAw$Y11AchqV4b0sUisdZd0Xr97KWoymNE0LNNrnEgY4H9M", 0, {});
  const PasswordVerifier broken("argon2id", 0, {});
  const struct {
    const PasswordVerifier* verifier;
    std::string_view password;
    std::string outcome;
  } cases[] = {
      {nullptr, GOLDEN_PASSWORD, "true"},
      {nullptr, "correct horse batter", "false"},
      {&other_algorithm, GOLDEN_PASSWORD, "false"},
      {&key_only, GOLDEN_PASSWORD, "false"},
      {&broken, GOLDEN_PASSWORD, "service state error: Home access password verifier is invalid"},
  };
  const PasswordVerifier golden_id(std::string(GOLDEN_CHEAP_ID), 0, {});
  const PasswordVerifier golden_i(std::string(GOLDEN_CHEAP_I), 0, {});
  for (const auto& c : cases) {
    for (const PasswordVerifier* verifier : {&golden_id, &golden_i}) {
      const PasswordVerifier& used = c.verifier != nullptr ? *c.verifier : *verifier;
      const auto matches = verify_password(used, c.password);
      EXPECT_EQ(matches ? (*matches ? "true" : "false") : to_string(matches.error()), c.outcome)
          << used.hash();
    }
  }
}

TEST(HomePasswordAccessTest, HashesInTheReferenceFormatAndChecksOnTheBlockingPool) {
  test_support::run_current_thread([]() -> rt::Task<void> {
    platform::SecretString secret("my home password");
    auto hashed = co_await hash_access_password(std::move(secret));
    CO_ASSERT_TRUE(hashed.has_value());
    CO_ASSERT_TRUE(hashed->has_value(), to_string(hashed->error()));
    const std::string phc = **hashed;
    EXPECT_TRUE(std::regex_match(
        phc, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << phc;
    auto access = HomePasswordAccess::create(phc);
    CO_ASSERT_TRUE(access.has_value());
    const SharedVerifier verifier = (*access)->current();

    const rt::Semaphore& gate = (*access)->verification_gate();
    std::vector<rt::JoinHandle<VpnResult<bool>>> checks;
    const std::string_view passwords[] = {"my home password", "my home passwort"};
    for (std::string_view password : passwords) {
      auto permit = gate.try_acquire();
      CO_ASSERT_TRUE(permit.has_value());
      checks.push_back((*access)->check(std::move(*permit), verifier, platform::SecretString(password)));
    }
    // Both permits are out while the checks run; the runtime's thread keeps serving tasks.
    EXPECT_EQ(gate.available_permits(), 0u);
    std::atomic<bool> finished{false};
    int ticks = 0;
    auto ticker = rt::spawn([](std::atomic<bool>* done, int* count) -> rt::Task<void> {
      while (!done->load()) {
        ++*count;
        co_await rt::yield_now();
      }
    }(&finished, &ticks));
    EXPECT_EQ(ticks, 0);
    std::vector<std::string> outcomes;
    for (auto& check : checks) {
      auto joined = co_await std::move(check);
      CO_ASSERT_TRUE(joined.has_value());
      outcomes.push_back(**joined ? "match" : "no match");
    }
    finished = true;
    const auto ticker_done = co_await std::move(ticker);
    EXPECT_TRUE(ticker_done.has_value());
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"match", "no match"}));
    EXPECT_EQ(gate.available_permits(), VERIFICATION_PERMITS);
  });
}

TEST(HomePasswordAccessTest, CredentialTokensAreKeyedByTheVerifier) {
  auto access = *HomePasswordAccess::create(GOLDEN_CHEAP_ID);
  const SharedVerifier first = access->current();
  ASSERT_TRUE(access->replace(GOLDEN_CHEAP_ID));
  const SharedVerifier second = access->current();
  EXPECT_TRUE(first->credential_token("secret") == first->credential_token("secret"));
  EXPECT_FALSE(first->credential_token("secret") == first->credential_token("secreT"));
  EXPECT_FALSE(first->credential_token("secret") == second->credential_token("secret"));
}

// Thousands of wrong passwords from a thousand devices: at most 64 reach Argon2 in any
// minute, every device is held to five failures, the limiter's memory stays bounded, and no
// password reaches the log.
TEST(HomePasswordAccessTest, AFloodOfWrongPasswordsEndsInTheLimitersRefusal) {
  test_support::CapturedLog log("trace");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto access = *HomePasswordAccess::create(GOLDEN_CHEAP_ID);
    const SharedVerifier verifier = access->current();
    std::map<std::int64_t, int> verified_per_minute;
    std::map<std::string, int> failures;
    int refused = 0;
    const platform::Instant start = rt::now();
    for (int attempt = 0; attempt < 4000; ++attempt) {
      const std::string key = "device-" + std::to_string(attempt % 1000);
      const platform::Instant now = rt::now();
      if (!access->admit_attempt(key, now)) {
        ++refused;
      } else {
        auto permit = co_await access->verification_gate().acquire();
        CO_ASSERT_TRUE(permit.has_value());
        platform::SecretString wrong("hunter2-" + std::to_string(attempt));
        auto checked = co_await access->check(std::move(*permit), verifier, std::move(wrong));
        CO_ASSERT_TRUE(checked.has_value() && checked->has_value());
        EXPECT_FALSE(**checked);
        access->record_failed_attempt(key, now);
        ++verified_per_minute[std::chrono::duration_cast<std::chrono::minutes>(now - start).count()];
        ++failures[key];
      }
      const auto sizes = access->read_limiter([](const AttemptLimiter& limiter) {
        return std::array{limiter.tracked_keys(), limiter.queued_windows(), limiter.recent_attempts()};
      });
      EXPECT_LE(sizes[0], AttemptLimiter::MAX_KEYS);
      EXPECT_LE(sizes[1], AttemptLimiter::MAX_KEYS);
      EXPECT_LE(sizes[2], AttemptLimiter::ATTEMPTS_PER_WINDOW);
      if (attempt % 10 == 9) co_await rt::sleep(1s);
    }
    EXPECT_GT(refused, 3000);
    for (const auto& [minute, count] : verified_per_minute) EXPECT_LE(count, 64) << minute;
    for (const auto& [key, count] : failures) EXPECT_LE(count, 5) << key;
  });
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace mesh_vpn::admission::password_access
