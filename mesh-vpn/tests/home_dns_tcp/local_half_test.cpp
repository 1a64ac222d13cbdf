// The device's side of a DNS-over-TCP connection on the virtual clock: how long a silent or
// half-framed device is waited for, which framing ends the connection, the budget's refusal
// with nothing outstanding (said at warn), and the Home authorization or the caller ending it
// while it waits. No query reaches a resolver here.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tcp_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::WireBytes;
using testing::query_for;
using namespace std::chrono_literals;

constexpr const char* TIMED_OUT = "connection to Home DNS client timed out";
constexpr const char* INVALID_FRAME =
    "VPN protocol error: Home DNS TCP frame is incomplete or has an invalid length";

TEST(HomeDnsLocalHalf, SilenceAndHalfFramesAreWaitedForAFixedTime) {
  struct Case {
    const char* what;
    WireBytes sent;
    bool end_input;
    bool observation;
    std::string outcome;
    platform::Duration took;
  };
  const WireBytes query = query_for(1, "nas.home.arpa");
  const WireBytes framed = home_lan::framed(query);
  const Case cases[] = {
      {"nothing", {}, false, false, TIMED_OUT, 5s},
      {"nothing, in observation mode", {}, false, true, TIMED_OUT, 10s},
      {"one length byte, in observation mode", {0}, false, true, TIMED_OUT, 5s},
      {"half a body", WireBytes(framed.begin(), framed.begin() + 8), false, false, TIMED_OUT, 5s},
      {"the end before anything", {}, true, false, "ok", 0s},
      {"a length of 0", {0, 0}, false, false, INVALID_FRAME, 0s},
      {"the end after one length byte", {0}, true, false, INVALID_FRAME, 0s},
      {"the end inside a body", WireBytes(framed.begin(), framed.end() - 1), true, false, INVALID_FRAME, 0s},
  };
  for (const Case& c : cases) {
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    if (!c.sent.empty()) pair.send(c.sent);
    if (c.end_input) pair.end_input();
    const auto run = testing::run_proxy(pair, {}, testing::live_authorization(), budget,
                                        {.passive_observation = c.observation, .virtual_time = true});
    EXPECT_EQ(testing::text_of(run.result), c.outcome) << c.what;
    EXPECT_EQ(run.took, c.took) << c.what;
    EXPECT_TRUE(pair.answers_until_closed().empty()) << c.what;
    EXPECT_TRUE(budget.dns_idle()) << c.what;
  }
}

TEST(HomeDnsLocalHalf, TheBudgetRefusalWithNothingOutstandingEndsTheConnection) {
  testing::DevicePair pair;
  testing::DeviceBudget budget;
  // Other connections of the device hold its whole share.
  std::vector<home_budget::FlowReservation> held;
  for (std::uint64_t i = 0; i < home_budget::DNS_STREAM_QUERIES_PER_LEASE; ++i) {
    auto reserved =
        budget.budget().try_reserve_flow(home_budget::ResourceKind::dns_stream_query(*budget.lease()),
                                         home_budget::DNS_STREAM_QUERY_RESERVATION_BYTES);
    ASSERT_TRUE(reserved);
    held.push_back(std::move(*reserved));
  }
  pair.send_query(query_for(1, "nas.home.arpa"));
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  const auto run =
      testing::run_proxy(pair, {}, testing::live_authorization(), budget, {.virtual_time = true});
  EXPECT_EQ(testing::text_of(run.result), "service state error: Home device DNS query share is exhausted");
  held.clear();
  EXPECT_TRUE(budget.dns_idle());
  // The host gave the connection up for its budget: a user hears why.
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("WARN mesh_vpn::userspace_gateway::home_dns::tcp::local_io Home DNS over TCP ended") &&
           line.find("share is exhausted") != std::string::npos;
  }));
}

TEST(HomeDnsLocalHalf, TheAuthorizationOrTheCallerEndsTheWait) {
  struct Case {
    const char* what;
    platform::Duration expires_after;  // of the test's authorization, from the start
    platform::Duration cancel_after;   // of the caller's token
    std::string outcome;
    platform::Duration took;
  };
  const Case cases[] = {
      {"the authorization expires", 3s, 1h, "Home authorization needs to be renewed", 3s},
      {"the caller cancels", 1h, 2s, "service state error: Home DNS forwarding was cancelled", 2s},
  };
  for (const Case& c : cases) {
    testing::DevicePair pair;
    testing::DeviceBudget budget;
    // One length byte: the frame deadline, 5 s, is later than either end.
    pair.send({0});
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<testing::FakeAuthorization> authorization;
    const auto run = test_support::run_on_virtual_clock([&]() -> platform::runtime::Task<testing::ProxyRun> {
      namespace rt = platform::runtime;
      authorization = std::make_shared<testing::FakeAuthorization>(rt::now() + c.expires_after);
      auto canceller = rt::spawn([](rt::CancellationToken token, platform::Duration after) -> rt::Task<void> {
        auto pause = rt::sleep(after);
        co_await std::move(pause);
        token.cancel();
      }(cancellation, c.cancel_after));
      const platform::Instant start = rt::now();
      auto adopted = rt::AsyncFd::adopt(pair.take_proxy_end());
      SocketStream socket(std::make_shared<rt::AsyncFd>(std::move(*adopted)));
      BufferedStream stream(socket, FRAME_READ_BUFFER);
      auto proxying =
          proxy_frames(stream, {}, authorization, budget.budget(), budget.lease(), cancellation, false);
      testing::ProxyRun out;
      out.result = co_await std::move(proxying);
      out.took = rt::now() - start;
      canceller.abort();
      co_return out;
    });
    EXPECT_EQ(testing::text_of(run.result), c.outcome) << c.what;
    EXPECT_EQ(run.took, c.took) << c.what;
    EXPECT_TRUE(budget.dns_idle()) << c.what;
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
