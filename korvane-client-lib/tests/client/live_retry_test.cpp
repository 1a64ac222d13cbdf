// The retry rule of routed live-session sends, over scripted attempts.

#include "client/session/live_retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace korvane_client_lib::client::session {
namespace {

namespace rt = platform::runtime;

// The typed kind sits beneath a context text, so the retry rule has to look along the error chain;
// comparing only the outermost error would miss it.
std::optional<LiveAttemptFailure> changed() {
  return LiveAttemptFailure{ClientError::of(ClientError::Kind::SessionChanged).context("packet was not emitted: peer session changed before emission")};
}
std::optional<LiveAttemptFailure> expired() {
  return LiveAttemptFailure{ClientError::of(ClientError::Kind::SignedSessionPacketExpired)};
}
// These errors carry text but no kind, so a message that merely reads like an expiry or a session
// change does not earn a retry. The flag marks a failure that ends the send whatever its kind.
std::optional<LiveAttemptFailure> plain(std::string text, bool final = false) {
  return LiveAttemptFailure{ClientError::message(std::move(text)), final};
}

// One script per case, consumed in order. Failing scripts often end in an extra success, so a
// retry too many would show up both as a sent outcome and as a wrong count.
struct RetryCase {
  const char* what;
  std::vector<std::optional<LiveAttemptFailure>> attempts;  // nothing: the attempt succeeds
  int made;
  std::optional<std::string> text;  // none: sent
};

// The limit is one first attempt plus two retries, three in all, counted across both retried kinds
// together. When it is used up, the last attempt's error gives way to the limit text; a failure
// that is not retried keeps its own text.
TEST(LiveSendRetry, OnlySessionChangesAndSignedExpiryAreTriedAgainTwice) {
  const std::vector<RetryCase> cases{
      {"first attempt sends", {std::nullopt}, 1, std::nullopt},
      {"two changes, then sent", {changed(), expired(), std::nullopt}, 3, std::nullopt},
      {"a third change", {changed(), changed(), changed(), std::nullopt}, 3,
       "peer session prewrite retry limit reached"},
      {"not connected ends it", {plain("packet was not emitted: Not connected"), std::nullopt}, 1,
       "packet was not emitted: Not connected"},
      {"the transport's own expiry ends it",
       {changed(), plain("packet was not emitted: signed packet expired before transport emission")}, 2,
       "packet was not emitted: signed packet expired before transport emission"},
      {"a preparation failure ends it even for a retried kind",
       {LiveAttemptFailure{ClientError::of(ClientError::Kind::SessionChanged), true}}, 1,
       "peer session changed before emission"},
  };
  for (const RetryCase& test : cases) {
    int made = 0;
    auto runtime = rt::Runtime::current_thread({});
    // The case and counter are parameters rather than captures: a coroutine frame keeps its
    // parameters, but not the closure, which is a temporary here. Both references outlive
    // block_on.
    auto outcome = runtime.block_on([](const RetryCase& test, int& made) -> rt::Task<std::expected<void, ClientError>> {
      auto scripted = [&](int retries) -> rt::Task<std::expected<void, LiveAttemptFailure>> {
        // The callback is told how many attempts came before it: 0, then 1, then 2.
        EXPECT_EQ(retries, made);
        // at() throws if the rule asks for more attempts than the script holds, so an overrun
        // cannot read past the end.
        const auto& failure = test.attempts.at(static_cast<std::size_t>(made++));
        if (!failure) co_return std::expected<void, LiveAttemptFailure>();
        co_return std::unexpected(*failure);
      };
      auto retrying = retry_live_attempts(std::move(scripted));
      co_return co_await std::move(retrying);
    }(test, made));
    EXPECT_EQ(made, test.made) << test.what;
    if (test.text) {
      ASSERT_FALSE(outcome) << test.what;
      EXPECT_EQ(outcome.error().text(), *test.text) << test.what;
    } else {
      EXPECT_TRUE(outcome) << test.what;
    }
  }
}

}  // namespace
}  // namespace korvane_client_lib::client::session
