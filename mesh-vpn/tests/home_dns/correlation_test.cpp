// Query-response correlation keys, the observed result of a matched response, and the
// authorized wait that every Home DNS network operation runs under (on the virtual clock).

#include "userspace_gateway/home_dns/correlation.hpp"

#include <gtest/gtest.h>

#include "fake_authorization.hpp"
#include "home_lan/dns_wire.hpp"
#include "platform/blake3.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/runtime.hpp"
#include "userspace_gateway/home_dns/authorized.hpp"

namespace mesh_vpn::userspace_gateway::home_dns {
namespace {

using home_lan::DnsWriter;
using home_lan::wire_name;
using home_lan::WireBytes;
using namespace std::chrono_literals;
namespace rt = platform::runtime;

constexpr std::uint16_t QR = home_lan::WIRE_QR;

// Builds a message with a single question; type A and class IN are the defaults.
WireBytes message(std::uint16_t id, std::uint16_t flags, std::string_view name, std::uint16_t qtype = 1,
                  std::uint16_t qclass = 1) {
  return DnsWriter(id, flags).question(wire_name(name), qtype, qclass).bytes();
}

TEST(HomeDnsCorrelation, KeysPairQueriesWithTheirResponses) {
  const WireBytes query = message(0x1234, home_lan::WIRE_RD, "nas.home.arpa");
  // The flag says which direction is expected: false for a query, true for a response.
  const auto key = correlation_key(query, false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, 0x1234);
  EXPECT_EQ(key->opcode, 0);
  // The digest covers the name's length, the lowered name, QTYPE and QCLASS.
  WireBytes hashed = {0, 15};
  // The wire form takes 15 bytes: 1+3 for nas, 1+4 for home, 1+4 for arpa and the closing zero.
  // That is the two-byte length put in front.
  const WireBytes name = wire_name("nas.home.arpa");
  hashed.insert(hashed.end(), name.begin(), name.end());
  // QTYPE 1 and QCLASS 1, each as two bytes in network order.
  hashed.insert(hashed.end(), {0, 1, 0, 1});
  EXPECT_EQ(key->question_digest, platform::blake3::hash(hashed));

  // The RCODE, the other flags, answer records and bytes after the question don't enter the key,
  // and the case of the name doesn't matter.
  const std::pair<const char*, WireBytes> same[] = {
      {"the response", DnsWriter(0x1234, QR | home_lan::WIRE_RA)
                           .question(wire_name("nas.home.arpa"), 1)
                           .answer(wire_name("nas.home.arpa"), 1, 60, WireBytes{192, 168, 1, 2})
                           .bytes()},
      {"the name in other case", message(0x1234, QR | home_lan::WIRE_AA | 3, "NAS.Home.ARPA")},
      {"garbage after the question", home_lan::concat({message(0x1234, QR, "nas.home.arpa"), WireBytes{0xc0, 0xff}})},
  };
  for (const auto& [what, response] : same) EXPECT_EQ(correlation_key(response, true), key) << what;
  // Each entry changes one part of the key. 0x2000 lies in the OPCODE bits and gives OPCODE 4,
  // since 0x2000 >> 11 is 4.
  const std::pair<const char*, WireBytes> different[] = {
      {"another ID", message(0x1235, QR, "nas.home.arpa")},
      {"another OPCODE", message(0x1234, QR | 0x2000, "nas.home.arpa")},
      {"another QTYPE", message(0x1234, QR, "nas.home.arpa", 28)},
      {"another QCLASS", message(0x1234, QR, "nas.home.arpa", 1, 3)},
      {"another name", message(0x1234, QR, "nas.home.arpa.example")},
  };
  for (const auto& [what, response] : different) {
    const auto other = correlation_key(response, true);
    // A key must exist first; otherwise a message that failed to parse would pass as a different
    // one.
    ASSERT_TRUE(other) << what;
    EXPECT_NE(*other, *key) << what;
  }
}

TEST(HomeDnsCorrelation, MessagesWithoutKeys) {
  const WireBytes query = message(1, 0, "nas.home.arpa");
  // 11 bytes is one short of the fixed DNS header. The pointer to offset 12 refers to the
  // question's own position, just after that header. The last case loses the final byte of QCLASS.
  const std::pair<const char*, std::pair<WireBytes, bool>> cases[] = {
      {"a query keyed as a response", {query, true}},
      {"a response keyed as a query", {message(1, QR, "nas.home.arpa"), false}},
      {"no question", {DnsWriter(1, 0).bytes(), false}},
      {"two questions", {DnsWriter(1, 0).question(wire_name("a"), 1).question(wire_name("b"), 1).bytes(), false}},
      {"11 bytes", {WireBytes(11, 0), false}},
      {"a compressed question name", {DnsWriter(1, 0).question(home_lan::wire_pointer(12), 1).bytes(), false}},
      {"a question cut short", {WireBytes(query.begin(), query.end() - 1), false}},
  };
  for (const auto& [what, c] : cases) EXPECT_FALSE(correlation_key(c.first, c.second)) << what;
}

TEST(HomeDnsCorrelation, ObservedResultOfAMatchedResponse) {
  using home::HomeDnsObservedResult;
  // RCODE 5 sets the second value and gives 3 as the third, whereas RCODE 3 below leaves the
  // second false and the third at its default.
  const auto servfail = observed_correlated_response(message(1, QR | 5, "nas.home.arpa"));
  ASSERT_TRUE(servfail);
  EXPECT_EQ(*servfail, (HomeDnsObservedResult{5, true, 3}));
  const auto answered = observed_correlated_response(message(1, QR | 3, "nas.home.arpa"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (HomeDnsObservedResult{3, false, {}}));
  // QR clear, two questions, and one byte after the message. The extra byte is an error here,
  // although correlation_key() ignores bytes after the question.
  const WireBytes malformed[] = {
      message(1, 0, "nas.home.arpa"),
      DnsWriter(1, QR).question(wire_name("a"), 1).question(wire_name("b"), 1).bytes(),
      home_lan::concat({message(1, QR, "nas.home.arpa"), WireBytes{0}}),
  };
  for (const auto& response : malformed) {
    const auto result = observed_correlated_response(response);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "VPN protocol error: Home DNS response is malformed");
  }
}

// Operations for the waits: one that finishes after a while, one that waits for a signal.
rt::Task<IoResult<int>> value_after(platform::Duration delay, int value) {
  co_await rt::sleep(delay);
  co_return value;
}

// Holds a reference to the signal, which must outlive the operation. If nobody notifies it, the
// operation never finishes, and the tests use that to let another event end the wait.
rt::Task<IoResult<int>> value_when(const rt::Notify& signal, int value) {
  auto signalled = signal.notified();
  co_await signalled;
  co_return value;
}

rt::Task<IoResult<int>> failing_after(platform::Duration delay) {
  co_await rt::sleep(delay);
  co_return std::unexpected(std::make_error_code(std::errc::connection_reset));
}

// The time is virtual, so the tests can compare it exactly.
struct Waited {
  VpnResult<int> result;
  platform::Duration took;
};

// Runs the wait on the virtual clock; `during` runs beside it (renewals, revocations).
template <class During>
Waited wait_with(testing::FakeAuthorization& authorization, rt::CancellationToken cancellation,
                 rt::Task<IoResult<int>> operation, std::optional<platform::Duration> deadline, During during) {
  // The lambda captures by reference. That works because this call returns only when the run is
  // over, so the parameters outlive the coroutine. It also keeps the closure of `during` alive,
  // where a coroutine lambda's own captures are stored.
  return test_support::run_on_virtual_clock([&]() -> rt::Task<Waited> {
    const platform::Instant start = rt::now();
    // The deadline is given relative to the start and made absolute here. Without one, the wait
    // uses its built-in timeout.
    auto wait = deadline ? authorized_deadline<int>(authorization, cancellation, start + *deadline, std::move(operation))
                         : authorized_timeout<int>(authorization, cancellation, std::move(operation));
    // Spawned so that the wait makes progress while `during` sleeps and then changes the
    // authorization or the token.
    auto handle = rt::spawn(std::move(wait));
    auto beside = during();
    co_await std::move(beside);
    auto joined = co_await std::move(handle);
    // Taken after both have ended, so the time is that of the longer one. value() throws if the
    // task could not be joined.
    Waited out{std::move(joined.value()), rt::now() - start};
    co_return out;
  });
}

rt::Task<void> nothing() { co_return; }

std::string text_of(const VpnResult<int>& result) { return result ? "value" : to_string(result.error()); }

TEST(HomeDnsAuthorizedWait, DeadlinesCancellationAndFailures) {
  const platform::Instant far = platform::Instant::max();
  {
    testing::FakeAuthorization live(far);
    rt::Notify never;
    const auto waited = wait_with(live, {}, value_when(never, 1), std::nullopt, nothing);
    EXPECT_EQ(text_of(waited.result), "connection to Home DNS resolver timed out");
    // No deadline was passed, so this is the built-in timeout of authorized_timeout().
    EXPECT_EQ(waited.took, 5s);
  }
  {
    testing::FakeAuthorization live(far);
    // The value is ready at 2 s, a second before the deadline.
    const auto waited = wait_with(live, {}, value_after(2s, 7), 3s, nothing);
    ASSERT_TRUE(waited.result);
    EXPECT_EQ(*waited.result, 7);
  }
  {
    testing::FakeAuthorization live(far);
    const auto waited = wait_with(live, {}, failing_after(1s), 3s, nothing);
    ASSERT_FALSE(waited.result);
    EXPECT_EQ(waited.result.error().kind(), VpnError::Kind::Io);
    // The original error code survives inside the VpnError, so a caller can still tell a reset
    // from other failures.
    EXPECT_EQ(waited.result.error().io_error(), std::make_error_code(std::errc::connection_reset));
  }
  {
    // The operation's value and the cancellation on one wake-up: the cancellation wins.
    testing::FakeAuthorization live(far);
    rt::CancellationToken cancellation;
    rt::Notify signal;
    const auto waited = wait_with(live, cancellation, value_when(signal, 1), 3s, [&]() -> rt::Task<void> {
      co_await rt::sleep(1s);
      // No co_await separates the two calls, so both events are pending when the waiting task next
      // runs.
      signal.notify_one();
      cancellation.cancel();
    });
    EXPECT_EQ(text_of(waited.result), "service state error: Home DNS forwarding was cancelled");
  }
}

TEST(HomeDnsAuthorizedWait, FailsClosedWhenTheAuthorizationLapses) {
  {
    // Expires before the operation and the deadline.
    testing::FakeAuthorization lapsing(platform::Instant::max());
    const auto waited = test_support::run_on_virtual_clock([&]() -> rt::Task<Waited> {
      // The expiry is relative to the virtual clock and so has to be set inside the run. At 2 s it
      // precedes both the operation at 3 s and the timeout at 5 s.
      lapsing.renew(rt::now() + 2s);
      auto wait = authorized_timeout<int>(lapsing, {}, value_after(3s, 1));
      const platform::Instant start = rt::now();
      auto result = co_await std::move(wait);
      Waited out{std::move(result), rt::now() - start};
      co_return out;
    });
    EXPECT_EQ(text_of(waited.result), "Home authorization needs to be renewed");
    EXPECT_EQ(waited.took, 2s);
  }
  {
    // Renewed before it expires: the operation, started once, runs to its value.
    testing::FakeAuthorization renewed(platform::Instant::max());
    const auto waited = test_support::run_on_virtual_clock([&]() -> rt::Task<Waited> {
      renewed.renew(rt::now() + 2s);
      auto wait = authorized_timeout<int>(renewed, {}, value_after(3s, 9));
      auto handle = rt::spawn(std::move(wait));
      co_await rt::sleep(1s);
      // Moves the expiry from 2 s to 11 s. The operation ends at 3 s, so a wait that held on to
      // the first expiry would fail here.
      renewed.renew(rt::now() + 10s);
      auto joined = co_await std::move(handle);
      // The duration is left at zero because this case checks only the value.
      Waited out{std::move(joined.value()), {}};
      co_return out;
    });
    ASSERT_TRUE(waited.result) << text_of(waited.result);
    EXPECT_EQ(*waited.result, 9);
  }
  {
    // Revoked while waiting.
    testing::FakeAuthorization revoked(platform::Instant::max());
    rt::Notify never;
    const auto waited = wait_with(revoked, {}, value_when(never, 1), 3s, [&]() -> rt::Task<void> {
      co_await rt::sleep(1s);
      revoked.revoke();
    });
    EXPECT_EQ(text_of(waited.result), "Home authorization needs to be renewed");
    // The revocation wakes the wait at once; it doesn't run on to the deadline at 3 s.
    EXPECT_EQ(waited.took, 1s);
  }
}

// Finishes without suspending, so the wait finds a result at its first poll and still has to check
// the authorization.
rt::Task<IoResult<int>> result_now(IoResult<int> result) { co_return result; }
rt::Task<VpnResult<void>> done_now() { co_return VpnResult<void>(); }

// An operation that finishes at its first poll gives its result only while the authorization
// is live and the forwarding is not cancelled; the live wait around an action ready at once
// fails closed the same way.
TEST(HomeDnsAuthorizedWait, OperationsReadyAtOnce) {
  const auto reset = std::make_error_code(std::errc::connection_reset);
  const std::string readmission = "Home authorization needs to be renewed";
  struct Case {
    const char* name;
    bool expired;
    bool revoked;
    bool cancelled;
    IoResult<int> result;
    std::string expected;
  };
  // The last case fixes the order of the checks: with both conditions present, the authorization
  // error is reported, not the cancellation.
  const Case cases[] = {
      {"live", false, false, false, 4, "value"},
      {"failed", false, false, false, std::unexpected(reset), to_string(VpnError::io(reset))},
      {"expired", true, false, false, 4, readmission},
      {"revoked", false, true, false, 4, readmission},
      {"cancelled", false, false, true, 4, "service state error: Home DNS forwarding was cancelled"},
      {"revoked and cancelled", false, true, true, 4, readmission},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAuthorization authorization(platform::Instant::max());
    rt::CancellationToken cancellation;
    // Revocation and cancellation happen before the wait is created, so there is no later event to
    // wake it; it has to look at the current state.
    if (c.revoked) authorization.revoke();
    if (c.cancelled) cancellation.cancel();
    const auto outcome = test_support::run_on_virtual_clock([&]() -> rt::Task<std::pair<std::string, std::string>> {
      // An expiry equal to the present moment already counts as expired.
      if (c.expired) authorization.renew(rt::now());
      auto wait = authorized_timeout<int>(authorization, cancellation, result_now(c.result));
      const auto waited = co_await std::move(wait);
      auto live = run_live(authorization, done_now());
      const auto lived = co_await std::move(live);
      co_return std::pair(text_of(waited), lived ? std::string("value") : to_string(lived.error()));
    });
    EXPECT_EQ(outcome.first, c.expected);
    // run_live() isn't given the cancellation token, so the case that is only cancelled still
    // succeeds here.
    EXPECT_EQ(outcome.second, c.expired || c.revoked ? readmission : "value");
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns
