// Matching a Home request against the identity's current lease, as a table on the virtual
// clock: every refusal with its text and what it tells the device, retransmissions and
// renewals answered from the lease, and the requests that continue as fresh admissions.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "admission/home_admission/session_matching.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission::home_admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Op = home::HomeAdmissionOperation;

// The mesh pool's endpoint check, refusing when told to.
class FakeEndpointCheck final : public HomeEndpointCheck {
 public:
  explicit FakeEndpointCheck(bool refuse) : refuse_(refuse) {}
  VpnResult<void> validate_home_endpoint(std::string_view,
                                         const home_authorization::AuthenticatedEndpoint&) const override {
    // The same text as the expected error in the table, which shows that the matcher passes the
    // pool's error through unchanged.
    if (refuse_) return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    return {};
  }

 private:
  bool refuse_;
};

enum class Held { Nothing, Classic, Home };
// Decides which side of the endpoint rule a case is on: a renewal is accepted over the endpoint
// the lease is bound to, while a replacement over that endpoint is refused and needs another one.
enum class Via { BoundEndpoint, FreshEndpoint };

// Differs from fixtures::attempt_id(), which the fixture leases were created with. That difference
// is what separates a new request from a resent one.
home::HomeAttemptId new_attempt() {
  home::HomeAttemptId::Bytes bytes{};
  bytes.fill(0x43);
  return *home::HomeAttemptId::create(bytes);
}

// Turns each outcome into one string so that the table can compare it. The lease is passed in to
// tell whether the answer refers to the very lease the case admitted, and it is null when the case
// holds none.
std::string match_text(const VpnResult<SessionMatch>& match, const ClientLeaseHandle& lease) {
  if (!match) return "error: " + to_string(match.error());
  if (const auto* fresh = std::get_if<FreshAdmission>(&*match)) {
    // No predecessor means a first admission. Otherwise the handles are compared, so an equal
    // looking but different lease would show up in the text.
    if (!fresh->predecessor) return "fresh";
    return fresh->predecessor == lease ? "fresh, replacing the lease" : "fresh, replacing another lease";
  }
  if (const auto* current = std::get_if<CurrentAdmission>(&*match)) {
    // The null check comes first because cases without a lease have no authorization to look at.
    const bool same = lease && current->admission == lease->authorization()->admission();
    // A current answer repeats the attempt id of the request it answers: a resent initial reads
    // just "current", while an accepted renewal adds the new attempt.
    return std::string(same ? "current" : "current of another lease") +
           (current->attempt_id == new_attempt() ? ", new attempt" : "");
  }
  const auto& refusal = std::get<SessionRefusal>(*match);
  std::string text = home::debug_string(refusal.refusal.reason) + ": " + std::string(refusal.refusal.message);
  // The session id is given only in the ReconnectRequired refusals, where the device needs it to
  // continue. The stale session refusals leave it out, and the table would show it if they didn't.
  if (refusal.current_session_id) {
    text += refusal.current_session_id == fixtures::session_id(1) ? " (session 1" : " (another session";
    text += ", generation " + std::to_string(refusal.policy_generation) + ")";
  }
  return text;
}

TEST(HomeSessionMatchingTest, MatchesRequestsAgainstTheCurrentLease) {
  struct Case {
    const char* name;
    Held held;
    Op operation;
    bool new_attempt_id;
    std::optional<std::uint16_t> session;  // fixtures::session_id(n)
    // Any value other than 1 means that the policy changed after admission. A probe at generation
    // 4 is told 4, so the refusal reports the host's generation and not the lease's.
    std::uint64_t host_generation = 1;     // the lease was admitted under 1
    Via via = Via::FreshEndpoint;
    bool pool_refuses = false;
    home::HomeConnectionMode mode = home::HomeConnectionMode::HomeOnly;
    std::string expected;
  };
  using M = home::HomeConnectionMode;
  const std::string stale = "StaleSession: Home session expired";
  const std::string changed = "StaleSession: Home session changed";
  const std::string policy = "InvalidRenewal: Home renewal cannot change policy";
  // The initializers are positional, so a new field in Case shifts every row. Among the renewals,
  // only the one that keeps the session, endpoint, mode and generation is answered from the lease;
  // each other row changes one of them or has the pool refuse.
  const Case cases[] = {
      {"renew without a lease", Held::Nothing, Op::Renew, true, 1, 1, Via::FreshEndpoint, false, M::HomeOnly, stale},
      {"replace without a lease", Held::Nothing, Op::Replace, true, 1, 1, Via::FreshEndpoint, false, M::HomeOnly, stale},
      {"initial without a lease", Held::Nothing, Op::Initial, true, {}, 1, Via::FreshEndpoint, false, M::HomeOnly, "fresh"},
      {"probe without a lease", Held::Nothing, Op::Probe, true, {}, 1, Via::FreshEndpoint, false, M::HomeOnly, "fresh"},
      {"initial over a classic lease", Held::Classic, Op::Initial, true, {}, 1, Via::FreshEndpoint, false, M::HomeOnly,
       "StaleSession: A legacy lease must expire before Home admission"},
      {"initial resent", Held::Home, Op::Initial, false, {}, 1, Via::FreshEndpoint, false, M::HomeOnly, "current"},
      {"initial resent with another mode", Held::Home, Op::Initial, false, {}, 1, Via::FreshEndpoint, false,
       M::HomeInternet, "InvalidRenewal: Home attempt was reused with different input"},
      {"initial resent after a policy change", Held::Home, Op::Initial, false, {}, 2, Via::FreshEndpoint, false,
       M::HomeOnly, "StalePolicy: Home policy changed"},
      {"another initial", Held::Home, Op::Initial, true, {}, 1, Via::FreshEndpoint, false, M::HomeOnly,
       "ReconnectRequired: Reconnect to the current Home session (session 1, generation 1)"},
      {"a probe", Held::Home, Op::Probe, true, {}, 4, Via::FreshEndpoint, false, M::HomeOnly,
       "ReconnectRequired: Reconnect to the current Home session (session 1, generation 4)"},
      {"renew of another session", Held::Home, Op::Renew, true, 2, 1, Via::FreshEndpoint, false, M::HomeOnly, changed},
      {"renew without a session", Held::Home, Op::Renew, true, {}, 1, Via::FreshEndpoint, false, M::HomeOnly, changed},
      {"replace of another session", Held::Home, Op::Replace, true, 2, 1, Via::FreshEndpoint, false, M::HomeOnly, changed},
      {"renew", Held::Home, Op::Renew, true, 1, 1, Via::BoundEndpoint, false, M::HomeOnly, "current, new attempt"},
      {"renew to Home and Internet", Held::Home, Op::Renew, true, 1, 1, Via::BoundEndpoint, false, M::HomeInternet, policy},
      {"renew after a policy change", Held::Home, Op::Renew, true, 1, 2, Via::BoundEndpoint, false, M::HomeOnly, policy},
      {"renew over an endpoint the pool refuses", Held::Home, Op::Renew, true, 1, 1, Via::BoundEndpoint, true,
       M::HomeOnly, "error: security validation failed: Home payload has no matching live authenticated endpoint"},
      {"replace over the bound endpoint", Held::Home, Op::Replace, true, 1, 1, Via::BoundEndpoint, false, M::HomeOnly,
       "InvalidRenewal: Home replacement requires a fresh endpoint"},
      {"replace over a fresh endpoint", Held::Home, Op::Replace, true, 1, 1, Via::FreshEndpoint, false, M::HomeOnly,
       "fresh, replacing the lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      auto admission = GatewayAdmission::assemble(fixtures::gateway_config({fixtures::identity(1)}), false,
                                                  nullptr, HomePasswordAccess::disabled(), rt::clock());
      ClientLeaseHandle lease;
      home_authorization::AuthenticatedEndpoint endpoint;
      endpoint.expires_at = rt::now() + 1h;
      // Stands for an endpoint the lease has never seen. It is kept unless the case asks for the
      // bound one.
      endpoint.session_id.fill(0x77);
      if (c.held == Held::Classic) lease = fixtures::classic_lease(fixtures::identity(1), 90, 0, 0);
      if (c.held == Held::Home) {
        auto built = fixtures::home_lease(fixtures::identity(1), admission->address_pool(), 0, 0,
                                          {.clock = &rt::clock()});
        // The entry and the endpoint are copied out because the fixture object ends with this
        // block.
        lease = built->entry;
        if (c.via == Via::BoundEndpoint) endpoint = built->endpoint;
      }
      // Admission makes the lease the identity's current one. Without it, the matcher would find
      // nothing and answer as it does for Held::Nothing.
      if (lease) co_await fixtures::admit(*admission, lease);

      // Reusing the fixture's attempt id makes the request a retransmission. It is then compared
      // with the stored one, so the same id with another mode is refused as reused.
      home::HomeConnectRequest request{.attempt_id = c.new_attempt_id ? new_attempt() : fixtures::attempt_id()};
      request.operation = c.operation;
      request.mode = c.mode;
      if (c.session) request.session_id = fixtures::session_id(*c.session);
      // A renewal names the host's present generation, not the lease's. In the case of a policy
      // change it sends 2 while the lease was admitted under 1, so the refusal is about the lease
      // and not about an outdated request.
      if (c.operation == Op::Renew) request.known_policy_generation = home::HomePolicyGeneration::create(c.host_generation).value();
      const FakeEndpointCheck pool(c.pool_refuses);
      const auto match = co_await match_home_session(*admission, pool, fixtures::identity(1), request, endpoint,
                                                     home::HomePolicyGeneration::create(c.host_generation).value());
      EXPECT_EQ(match_text(match, lease), c.expected);
    });
  }
}

// A renewal replaces the latest accepted request and refreshes the lease; resending it later
// is a retransmission of that request, answered without changing it again.
TEST(HomeSessionMatchingTest, ARenewalIsKeptAndItsRetransmissionAnsweredAgain) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = GatewayAdmission::assemble(fixtures::gateway_config({fixtures::identity(1)}), false, nullptr,
                                                HomePasswordAccess::disabled(), rt::clock());
    auto built = fixtures::home_lease(fixtures::identity(1), admission->address_pool(), 0, 0, {.clock = &rt::clock()});
    co_await fixtures::admit(*admission, built->entry);
    const FakeEndpointCheck pool(false);
    home::HomeConnectRequest renew{.attempt_id = new_attempt()};
    renew.operation = Op::Renew;
    renew.session_id = fixtures::session_id(1);
    renew.known_policy_generation = home::HomePolicyGeneration::create(1).value();
    // Set so that the renewal differs from the request that created the lease in something the
    // lease itself reports, which the last check reads back.
    renew.sharing_hidden = true;
    const auto generation = home::HomePolicyGeneration::create(1).value();

    // Time starts at zero with the admission, so the renewal below is expected at exactly 30,000
    // ms.
    co_await rt::sleep(30s);
    auto first = co_await match_home_session(*admission, pool, fixtures::identity(1), renew, built->endpoint, generation);
    EXPECT_EQ(match_text(first, built->entry), "current, new attempt");
    // The whole stored request is replaced, attempt id included. That is what lets the resend
    // below be recognised as a retransmission.
    EXPECT_EQ(built->entry->lease().home->request(), renew);
    EXPECT_EQ(built->entry->last_renewal_ms(), 30'000u);

    co_await rt::sleep(40s);  // 70 s after admission: alive only through the renewal
    // Identical to the stored request, including its attempt id, and sent over the same bound
    // endpoint.
    auto again = co_await match_home_session(*admission, pool, fixtures::identity(1), renew, built->endpoint, generation);
    EXPECT_EQ(match_text(again, built->entry), "current, new attempt");
    // The answer repeats the earlier one, yet the renewal time moves from 30,000 to 70,000 ms: a
    // retransmitted renewal also keeps the lease alive.
    EXPECT_EQ(built->entry->last_renewal_ms(), 70'000u);
    EXPECT_TRUE(built->entry->lease().home->sharing_hidden());
  });
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
