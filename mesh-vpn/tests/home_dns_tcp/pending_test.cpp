// The pending queries of one DNS-over-TCP connection, and how each leaves for the device:
// forwarded when its response answers it, a server failure otherwise, observed either way.

#include "userspace_gateway/home_dns/tcp/pending_queries.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tcp_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "userspace_gateway/home_dns/tcp/delivery.hpp"
#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using home_lan::DnsWriter;
using home_lan::WireBytes;
using pending::AdmittedQuery;
using pending::PendingQueries;
using testing::answer_for;
using testing::query_for;
namespace rt = platform::runtime;
namespace dm = userspace_stack::dns_message;

const platform::Instant NOW{std::chrono::seconds(1000)};

AdmittedQuery admitted(const testing::DeviceBudget& budget, WireBytes query) {
  auto reserved =
      budget.budget().try_reserve_flow(home_budget::ResourceKind::dns_stream_query(*budget.lease()),
                                       home_budget::DNS_STREAM_QUERY_RESERVATION_BYTES);
  EXPECT_TRUE(reserved);
  return AdmittedQuery{std::move(*reserved), std::move(query)};
}

std::string text_of(const VpnResult<pending::Inserted>& inserted) {
  return inserted ? "id " + std::to_string(inserted->exchange_id) : to_string(inserted.error());
}

TEST(HomeDnsPendingQueries, InsertRefusesAndRemoveTakesEveryIndex) {
  testing::in_runtime([] {
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    PendingQueries pending;
    // A device's share is 8 stream queries; the table's own bound is checked beyond it, so the
    // reservations here come from a second lease's share as well.
    testing::DeviceBudget other;
    for (std::uint16_t id = 1; id <= 16; ++id) {
      const auto& from = id <= 8 ? budget : other;
      EXPECT_EQ(text_of(pending.insert(admitted(from, query_for(id, "nas.home.arpa")), false, *authorization,
                                       NOW + std::chrono::milliseconds(id))),
                "id " + std::to_string(id));
    }
    testing::DeviceBudget third;
    const std::pair<WireBytes, const char*> refused[] = {
        {query_for(17, "nas.home.arpa"),
         "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound"},
        {query_for(1, "NAS.home.arpa"),
         "VPN protocol error: Home DNS pending query is ambiguous or exceeds its bound"},
        {DnsWriter(18, home_lan::WIRE_QR).question(home_lan::wire_name("nas.home.arpa"), 1).bytes(),
         "VPN protocol error: strict Home DNS requires one complete question"},
        {home_lan::concat({query_for(19, "nas.home.arpa"), WireBytes{0}}),
         "VPN protocol error: strict Home DNS query is malformed"},
    };
    for (const auto& [query, text] : refused) {
      EXPECT_EQ(text_of(pending.insert(admitted(third, query), false, *authorization, NOW)), text);
    }
    EXPECT_TRUE(third.dns_idle());  // a refused query's reservation went back
    EXPECT_EQ(pending.size(), 16u);
    EXPECT_EQ(authorization->observations().begun, 16u);

    // The earliest deadline is the first query's; removing it takes it out of every index.
    const auto first_key = *correlation_key(query_for(1, "nas.home.arpa"), false);
    pending.mark_upstream(first_key);
    ASSERT_TRUE(pending.earliest());
    EXPECT_EQ(pending.earliest()->second, first_key);
    EXPECT_EQ(pending.earliest()->first, NOW + std::chrono::milliseconds(1) + pending::PENDING_QUERY_TIMEOUT);
    auto removed = pending.remove(first_key);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->exchange_id, 1u);
    EXPECT_EQ(*removed->query, query_for(1, "nas.home.arpa"));
    EXPECT_FALSE(pending.remove(first_key));
    EXPECT_TRUE(pending.upstream().empty());
    EXPECT_NE(pending.earliest()->second, first_key);
    removed.reset();
    // Its reservation went back: the device may reserve one more.
    EXPECT_EQ(
        text_of(pending.insert(admitted(budget, query_for(20, "nas.home.arpa")), false, *authorization, NOW)),
        "id 17");
  });
}

TEST(HomeDnsPendingQueries, GenerationsAndObservations) {
  testing::in_runtime([] {
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    PendingQueries pending;
    // In observation mode nothing is begun here; a refused observation leaves none.
    EXPECT_EQ(
        text_of(pending.insert(admitted(budget, query_for(1, "a.home.arpa")), true, *authorization, NOW)),
        "id 1");
    authorization->observations().refuse = true;
    EXPECT_EQ(
        text_of(pending.insert(admitted(budget, query_for(2, "b.home.arpa")), false, *authorization, NOW)),
        "id 2");
    EXPECT_EQ(authorization->observations().begun, 0u);
    EXPECT_FALSE(pending.find(*correlation_key(query_for(2, "b.home.arpa"), false))->observation);
    pending.set_generation_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(
        text_of(pending.insert(admitted(budget, query_for(3, "c.home.arpa")), false, *authorization, NOW)),
        "id 18446744073709551615");
    EXPECT_EQ(
        text_of(pending.insert(admitted(budget, query_for(4, "d.home.arpa")), false, *authorization, NOW)),
        "service state error: Home DNS query generation exhausted");
  });
}

// One settlement through a completed-query channel: what the device gets, or the error.
struct Settled {
  std::string outcome;
  std::optional<WireBytes> answer;
};

template <class Settle>
Settled settle(Settle settle_entry, bool close_consumer = false, bool cancel = false) {
  return test_support::run_current_thread([&]() -> rt::Task<Settled> {
    auto channel = rt::mpsc::channel<local_io::CompletedQuery>(1);
    if (close_consumer) channel.second.close();
    rt::CancellationToken cancellation;
    if (cancel) cancellation.cancel();
    auto settling = settle_entry(channel.first, cancellation);
    const VpnResult<void> result = co_await std::move(settling);
    Settled out;
    out.outcome = result ? "ok" : to_string(result.error());
    if (auto queued = channel.second.try_recv()) out.answer = std::move(queued->response);
    co_return out;
  });
}

TEST(HomeDnsDelivery, ResponsesAreForwardedAndFailuresAnsweredWithServerFailure) {
  const WireBytes query = query_for(0x0a0a, "nas.home.arpa");
  WireBytes other_id = answer_for(query);
  other_id[1] ^= 1;
  const WireBytes servfail = *dm::server_failure_response(query);
  struct Case {
    const char* what;
    VpnResult<WireBytes> result;
    std::string outcome;
    std::optional<WireBytes> answer;
    std::vector<std::string> observed;
  };
  const Case cases[] = {
      {"an answer", answer_for(query), "ok", answer_for(query), {"code 0, answered"}},
      {"REFUSED", answer_for(query, 5), "ok", answer_for(query, 5), {"code 5, failed, kind 3"}},
      {"NXDOMAIN", answer_for(query, 3), "ok", answer_for(query, 3), {"code 3, answered"}},
      {"another ID", other_id, "ok", servfail, {"no code, failed, kind 2"}},
      {"a query for a response", query, "ok", servfail, {"no code, failed, kind 2"}},
      {"no answer in time",
       std::unexpected(VpnError::connection_timeout("Home DNS resolver")),
       "ok",
       servfail,
       {"no code, failed, kind 0"}},
      {"a transport failure",
       std::unexpected(VpnError::io(std::make_error_code(std::errc::connection_reset))),
       "ok",
       servfail,
       {"no code, failed, kind 1"}},
      {"bad framing",
       std::unexpected(VpnError::protocol("strict Home DNS TCP frame length is invalid")),
       "ok",
       servfail,
       {"no code, failed, kind 2"}},
      {"any other error",
       std::unexpected(VpnError::state("Home DNS has no configured resolver")),
       "service state error: Home DNS has no configured resolver",
       std::nullopt,
       {}},
  };
  EXPECT_EQ(servfail[2] << 8 | servfail[3], 0x8182);
  for (const Case& c : cases) {
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    const Settled settled = settle([&](const local_io::CompletedSender& completed,
                                       rt::CancellationToken cancellation) {
      PendingQueries pending;
      auto inserted = pending.insert(admitted(budget, query), false, *authorization, NOW);
      auto entry = pending.remove(inserted->key);
      const ConnectionContext context{authorization, budget.budget(), budget.lease(),
                                      cancellation,  nullptr,         false};
      // The context only needs to live until the task is made: deliver copies what it keeps.
      return [](pending::PendingQuery entry, VpnResult<WireBytes> result, local_io::CompletedSender completed,
                ConnectionContext context) -> rt::Task<VpnResult<void>> {
        auto delivering = deliver(std::move(entry), std::move(result), completed, context);
        co_return co_await std::move(delivering);
      }(std::move(*entry), c.result, completed, context);
    });
    EXPECT_EQ(settled.outcome, c.outcome) << c.what;
    EXPECT_EQ(settled.answer, c.answer) << c.what;
    EXPECT_EQ(testing::finished_observations(*authorization), c.observed) << c.what;
    EXPECT_TRUE(budget.dns_idle()) << c.what;
  }
}

TEST(HomeDnsDelivery, TheObserverSeesWhatTheDeviceGetsAndTheFailures) {
  testing::DeviceBudget budget;
  const auto authorization = testing::live_authorization();
  const WireBytes answered = query_for(1, "nas.home.arpa");
  const WireBytes failed = query_for(2, "nas.home.arpa");
  const WireBytes oversized = query_for(3, "nas.home.arpa");
  WireBytes huge = answer_for(oversized);
  // An unknown record pads the answer past what two bytes of length can frame.
  const std::size_t pad = 65'536 - huge.size() - 12 + 1;
  huge = home_lan::concat({huge, home_lan::wire_pointer(12), WireBytes{0, 99, 0, 1, 0, 0, 0, 60},
                           WireBytes{static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)},
                           WireBytes(pad, 0)});
  huge[7] = 2;
  auto observer = std::make_shared<testing::RecordingObserver>();
  const auto run = [&](const WireBytes& query, VpnResult<WireBytes> result) {
    return settle([&](const local_io::CompletedSender& completed, rt::CancellationToken cancellation) {
      PendingQueries pending;
      auto inserted = pending.insert(admitted(budget, query), true, *authorization, NOW);
      auto entry = pending.remove(inserted->key);
      const ConnectionContext context{authorization, budget.budget(), budget.lease(),
                                      cancellation,  observer,        true};
      return [](pending::PendingQuery entry, VpnResult<WireBytes> result, local_io::CompletedSender completed,
                ConnectionContext context) -> rt::Task<VpnResult<void>> {
        auto delivering = deliver(std::move(entry), std::move(result), completed, context);
        co_return co_await std::move(delivering);
      }(std::move(*entry), std::move(result), completed, context);
    });
  };
  EXPECT_EQ(run(answered, answer_for(answered)).outcome, "ok");
  EXPECT_EQ(observer->response_stream(), home_lan::framed(answer_for(answered)));
  EXPECT_EQ(run(failed, std::unexpected(VpnError::connection_timeout("Home DNS resolver"))).outcome, "ok");
  EXPECT_EQ(observer->response_stream(), home_lan::framed(answer_for(answered)));  // no server failure shown
  const auto failures = observer->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, *correlation_key(failed, false));
  EXPECT_EQ(testing::result_text(failures[0].second), "no code, failed, kind 0");
  EXPECT_EQ(run(oversized, huge).outcome, "VPN protocol error: Home DNS response exceeds framing bound");
  EXPECT_TRUE(testing::finished_observations(*authorization).empty());  // the observer's to record
  // A cancelled observer is told nothing more.
  observer->cancel();
  EXPECT_EQ(run(query_for(4, "nas.home.arpa"), std::unexpected(VpnError::connection_timeout("x"))).outcome,
            "ok");
  EXPECT_EQ(observer->failures().size(), 1u);
  EXPECT_TRUE(budget.dns_idle());
}

TEST(HomeDnsDelivery, TheHandOverEndsWithTheConsumerOrTheConnection) {
  const WireBytes query = query_for(1, "nas.home.arpa");
  struct Case {
    const char* what;
    bool close_consumer;
    bool cancel;
    std::string outcome;
  };
  const Case cases[] = {
      {"the local half has ended", true, false, "service state error: Home DNS response consumer closed"},
      {"the connection was cancelled", false, true, "service state error: Home DNS forwarding was cancelled"},
      {"both: cancellation first", true, true, "service state error: Home DNS forwarding was cancelled"},
  };
  for (const Case& c : cases) {
    testing::DeviceBudget budget;
    const auto authorization = testing::live_authorization();
    const Settled settled = settle(
        [&](const local_io::CompletedSender& completed, rt::CancellationToken cancellation) {
          PendingQueries pending;
          auto inserted = pending.insert(admitted(budget, query), false, *authorization, NOW);
          auto entry = pending.remove(inserted->key);
          const ConnectionContext context{authorization, budget.budget(), budget.lease(),
                                          cancellation,  nullptr,         false};
          return [](pending::PendingQuery entry, local_io::CompletedSender completed,
                    ConnectionContext context) -> rt::Task<VpnResult<void>> {
            local_io::CompletedQuery completed_query{std::move(entry), WireBytes{1, 2, 3}};
            auto queuing = queue_response(std::move(completed_query), completed, context);
            co_return co_await std::move(queuing);
          }(std::move(*entry), completed, context);
        },
        c.close_consumer, c.cancel);
    EXPECT_EQ(settled.outcome, c.outcome) << c.what;
    EXPECT_FALSE(settled.answer) << c.what;
    EXPECT_TRUE(budget.dns_idle()) << c.what;
  }
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp
