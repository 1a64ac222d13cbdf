// The Home authorization's states: activation, expiry, refresh, cancellation, endpoint
// bindings and handles through received endpoints, the mDNS scope and the renewal attempt.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "authorization_fixtures.hpp"

namespace mesh_vpn::home_authorization::handle_test {

using namespace testing;
using platform::Duration;

// Exercises the state changes of one authorization on a manual clock and checks which calls
// succeed and where the expiry ends up. Activation, refresh and a new binding each set the expiry
// to 60 s from the moment of the call, while cancellation is final. Several handles can share one
// authorization; those made through a received endpoint also depend on the pool and on that
// endpoint still being the bound one. Tables cover the plain state changes and the endpoint
// comparison, and longer tests follow handles whose steps build on each other.
std::string outcome_text(const VpnResult<void>& result) { return result ? "" : to_string(result.error()); }

// start and first are computed from the clock above them, so the member order matters. The handle
// is optional because each row creates it with its own active flag; h() may be used only after
// that.
struct Scenario {
  platform::ManualClock clock;
  Instant start = clock.now();
  AuthenticatedEndpoint first = endpoint(start + 1h, 1);
  std::optional<HomeAuthorizationHandle> handle;

  void advance(Duration step) { clock.advance(step); }
  const HomeAuthorizationHandle& h() const { return *handle; }
  // Reads the expiry from the record without a liveness check, so it can be compared even in rows
  // where expires_at() gives an error.
  Instant raw_expiry() const { return h().record().deadline(nullptr); }
};

TEST(HomeAuthorizationHandle, LivenessFollowsActivationExpiryRefreshAndCancellation) {
  struct Row {
    const char* name;
    // False is the host's case, which needs an activation first; true is the client's.
    bool active_at_creation;
    // The operation under test, after any earlier steps; its outcome is checked.
    std::function<VpnResult<void>(Scenario&)> act;
    const char* act_outcome;
    const char* live_outcome;  // ensure_live afterwards
    // The endpoint expires after 1 h or 2 h in the rows that succeed, so the 60 s lifetime
    // decides: a refresh at 30 s gives 90 s and a binding at 20 s gives 80 s. A refused call
    // leaves the expiry at 60 s.
    Duration expiry;           // from the start, also when the operation failed
  };
  const Row rows[] = {
      {"a host authorization waits for activation", false,
       [](Scenario& s) { return s.h().ensure_live(); }, READMISSION_TEXT, READMISSION_TEXT, 60s},
      {"activation makes it live for 60 s", false,
       [](Scenario& s) {
         // The step forward separates the two possible starting points: counting from creation
         // would give 60 s, counting from the activation gives 65 s.
         s.advance(5s);
         return s.h().activate();
       },
       "", "", 65s},
      {"a client authorization is live at once", true, [](Scenario&) { return VpnResult<void>(); }, "", "", 60s},
      {"one nanosecond before the expiry it is live", true,
       [](Scenario& s) {
         s.advance(60s - 1ns);
         return VpnResult<void>();
       },
       "", "", 60s},
      {"at the expiry it is not", true,
       [](Scenario& s) {
         // The expiry instant itself is already outside the lifetime; the row before stops 1 ns
         // earlier and is still live.
         s.advance(60s);
         return VpnResult<void>();
       },
       "", READMISSION_TEXT, 60s},
      {"a refresh counts 60 s from now", true,
       [](Scenario& s) {
         s.advance(30s);
         return s.h().refresh();
       },
       "", "", 90s},
      {"an expired authorization is not refreshed", true,
       [](Scenario& s) {
         s.advance(60s);
         return s.h().refresh();
       },
       READMISSION_TEXT, READMISSION_TEXT, 60s},
      {"activation revives an expired authorization", true,
       [](Scenario& s) {
         // Unlike a refresh, an activation does not need a live authorization: at 70 s it gives 70
         // s + 60 s = 130 s. Only a cancellation rules it out.
         s.advance(70s);
         return s.h().activate();
       },
       "", "", 130s},
      {"a cancelled authorization is not refreshed", true,
       [](Scenario& s) {
         s.h().cancel();
         // Moves the clock so that a refresh that wrongly went through would show as an expiry of
         // 61 s.
         s.advance(1s);
         return s.h().refresh();
       },
       READMISSION_TEXT, READMISSION_TEXT, 60s},
      {"nor activated", false,
       [](Scenario& s) {
         s.h().cancel();
         s.advance(1s);
         return s.h().activate();
       },
       READMISSION_TEXT, READMISSION_TEXT, 60s},
      {"nor bound", true,
       [](Scenario& s) {
         s.h().cancel();
         return s.h().bind_endpoint(endpoint(s.start + 2h, 2));
       },
       READMISSION_TEXT, READMISSION_TEXT, 60s},
      {"a new binding counts 60 s from now", true,
       [](Scenario& s) {
         s.advance(20s);
         return s.h().bind_endpoint(endpoint(s.start + 2h, 2));
       },
       "", "", 80s},
      {"an endpoint that has expired is not bound", true,
       [](Scenario& s) {
         s.advance(20s);
         // The endpoint's expiry equals the present moment, which counts as expired. The refusal
         // does not harm the authorization: it stays live with its first binding and its old
         // expiry.
         return s.h().bind_endpoint(endpoint(s.start + 20s, 2));
       },
       READMISSION_TEXT, "", 60s},
      {"an inactive authorization is not bound", false,
       [](Scenario& s) { return s.h().bind_endpoint(endpoint(s.start + 2h, 2)); }, READMISSION_TEXT, READMISSION_TEXT, 60s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario s;
    s.handle = HomeAuthorizationHandle::create(admission(), s.first, row.active_at_creation, s.clock);
    EXPECT_EQ(outcome_text(row.act(s)), row.act_outcome);
    EXPECT_EQ(outcome_text(s.h().ensure_live()), row.live_outcome);
    // Checked for refused calls too, since a call that fails must not move the expiry.
    EXPECT_EQ(s.raw_expiry(), s.start + row.expiry);
    auto expires_at = s.h().expires_at();
    // A live authorization reports the same instant as the record; one that is not live gives the
    // readmission error in its place.
    if (std::string(row.live_outcome).empty()) {
      EXPECT_EQ(expires_at.value(), s.start + row.expiry);
    } else {
      EXPECT_EQ(to_string(expires_at.error()), row.live_outcome);
    }
  }
}

TEST(HomeAuthorizationHandle, HandlesThroughAReceivedEndpoint) {
  Scenario s;
  s.handle = HomeAuthorizationHandle::create(admission(), s.first, true, s.clock);
  auto pool = std::make_shared<FakeEndpointPool>();
  auto received = s.h().for_received(pool, "peer", s.first);
  ASSERT_TRUE(received.has_value());
  // Both handles lead to one authorization, so a later change through either is seen by the other.
  EXPECT_TRUE(received->same_authorization(s.h()));
  EXPECT_EQ(outcome_text(received->ensure_live()), "");
  EXPECT_GE(pool->validations(), 2);  // for_received checks the new handle too
  // This is the endpoint's own expiry of 1 h, not the 60 s of the authorization.
  EXPECT_EQ(received->endpoint_expires_at().value(), s.start + 1h);

  // A handle made through a handle ignores that one's received part.
  auto again = received->for_received(pool, "peer", s.first);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->received()->bound.endpoint(), s.first);

  // The pool's refusal passes through unchanged.
  pool->refuse_validation();
  EXPECT_EQ(outcome_text(received->ensure_live()),
            "security validation failed: Home payload has no matching live authenticated endpoint");
  // The plain handle has no received part and does not depend on the pool's answer.
  EXPECT_EQ(outcome_text(s.h().ensure_live()), "");

  // A new binding leaves the plain handle live and ends the one through the old endpoint,
  // before the pool is asked.
  auto fresh_pool = std::make_shared<FakeEndpointPool>();
  // Made while the first endpoint is still the bound one, and with a new pool because the earlier
  // one now refuses every validation.
  auto through_fresh = s.h().for_received(fresh_pool, "peer", s.first).value();
  ASSERT_EQ(outcome_text(s.h().bind_endpoint(endpoint(s.start + 2h, 2))), "");
  // Read after the binding, so an unchanged count below shows that ensure_live returned without
  // asking the pool.
  const int asked = fresh_pool->validations();
  EXPECT_EQ(outcome_text(through_fresh.ensure_live()), READMISSION_TEXT);
  EXPECT_EQ(fresh_pool->validations(), asked);
  EXPECT_EQ(outcome_text(s.h().ensure_live()), "");

  // Once the pool is gone the received handle is not live.
  auto through_second = s.h().for_received(fresh_pool, "peer", endpoint(s.start + 2h, 2)).value();
  // Shows the handle live first, so that the failure after the reset can only come from the pool
  // being gone.
  EXPECT_EQ(outcome_text(through_second.ensure_live()), "");
  // This was the last owner of the pool: the handles do not keep it alive, and whoever makes them
  // must hold it for as long as they are needed.
  fresh_pool.reset();
  EXPECT_EQ(outcome_text(through_second.ensure_live()), READMISSION_TEXT);

  // A binding the pool refuses gives its error.
  auto refusing = std::make_shared<FakeEndpointPool>();
  refusing->refuse_binding();
  // The first endpoint is no longer the bound one here, yet the error is the pool's own, so the
  // pool is asked to bind before the authorization is compared.
  auto refused = s.h().for_received(refusing, "peer", s.first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "security validation failed: Home payload has no matching live authenticated endpoint");
}

TEST(HomeAuthorizationHandle, EndpointValidation) {
  struct Row {
    const char* name;
    Duration bound_expiry;  // of the endpoint bound at creation, from the start
    Duration given_expiry;
    // The bound endpoint has session 1, so 7 differs in the session alone.
    std::uint8_t given_session;
    Duration after;
    const char* outcome;
  };
  // The endpoint must match in both session and expiry. At 30 s the endpoint has expired but the
  // authorization still has 30 s left, so the binding error is given; at 60 s the endpoint would
  // match, but the authorization's own expiry is checked first.
  const Row rows[] = {
      {"the bound endpoint", 30s, 30s, 1, 0s, ""},
      {"the same session with another expiry", 30s, 31s, 1, 0s,
       "security validation failed: Home endpoint binding changed"},
      {"another session", 30s, 30s, 7, 0s, "security validation failed: Home endpoint binding changed"},
      {"the bound endpoint at its expiry", 30s, 30s, 1, 30s,
       "security validation failed: Home endpoint binding changed"},
      {"after the authorization's expiry", 2h, 2h, 1, 60s, READMISSION_TEXT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ManualClock clock;
    const Instant start = clock.now();
    auto handle = HomeAuthorizationHandle::create(admission(), endpoint(start + row.bound_expiry, 1), true, clock);
    // Time passes only after the creation, so the row's delay counts against both the 60 s
    // lifetime and the bound endpoint's expiry.
    clock.advance(row.after);
    EXPECT_EQ(outcome_text(handle.validate_endpoint(endpoint(start + row.given_expiry, row.given_session))),
              row.outcome);
  }
}

TEST(HomeAuthorizationHandle, MdnsScopeIsSetOnceAndTheRenewalAttemptIsMatched) {
  platform::ManualClock clock;
  // Created inactive on purpose: the scope calls below succeed on an authorization that is not
  // live.
  auto handle = HomeAuthorizationHandle::create(admission(), endpoint(clock.now() + 1h, 1), false, clock);
  EXPECT_EQ(handle.mdns_scope(), nullptr);
  // Stand-ins for two scopes: only their identity matters here.
  auto owners = std::make_shared<std::array<int, 2>>();
  // The aliasing constructor shares ownership of the array but points at one element, which gives
  // two distinct addresses. The pointers may be compared but not dereferenced, since no scope
  // object exists there.
  std::shared_ptr<const HomeMdnsScope> first(owners, reinterpret_cast<const HomeMdnsScope*>(&(*owners)[0]));
  std::shared_ptr<const HomeMdnsScope> second(owners, reinterpret_cast<const HomeMdnsScope*>(&(*owners)[1]));
  EXPECT_EQ(outcome_text(handle.initialize_mdns_scope(first)), "");  // no liveness check
  EXPECT_EQ(outcome_text(handle.initialize_mdns_scope(second)),
            "service state error: Home multicast DNS scope was initialized twice");
  // The refused second call leaves the first scope in place.
  EXPECT_EQ(handle.mdns_scope(), first);

  const auto attempt = home::HomeAttemptId::create({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}).value();
  // Differs from the first id in the last byte only, so a match has to compare the whole id.
  const auto other = home::HomeAttemptId::create({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8}).value();
  // Before an attempt has been recorded, no match is reported.
  EXPECT_FALSE(handle.matches_renewal_attempt(attempt));
  handle.record_renewal_attempt(attempt);
  handle.cancel();  // no liveness check either
  EXPECT_TRUE(handle.matches_renewal_attempt(attempt));
  EXPECT_FALSE(handle.matches_renewal_attempt(other));
}

}  // namespace mesh_vpn::home_authorization::handle_test
