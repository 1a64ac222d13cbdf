// The Home forwarder registry: what preparation refuses (leaving nothing registered and the
// budget as it was), a second preparation of one session, commit and its refusals, sends
// only through the authorization that owns the stack, and retirement, which never touches a
// forwarder of another authorization. On the virtual clock, with real lease stacks.

#include "userspace_gateway/home_forwarder/forwarders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../admission/admission_fixtures.hpp"
#include "forwarder_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using namespace home_forwarder::testing;

// The strict leases here all name this one resolver, so two leases of a test differ only in what
// the test gives them, such as the session.
const platform::net::SocketAddr HOME_RESOLVER{platform::net::IpAddr::v4(192, 168, 1, 1), 53};

// Success becomes "ok", so one EXPECT_EQ covers both outcomes and a mismatch prints the error that
// actually came back.
std::string error_text(const VpnResult<void>& result) { return result ? "ok" : to_string(result.error()); }

TEST(HomeForwarderRegistry, PreparationRefusalsRegisterNothingAndReturnTheStack) {
  struct Case {
    const char* name;
    // Applied to a complete lease just before it is prepared, so each case breaks one thing and
    // the refusal can have no other cause.
    std::function<void(ForwarderLease&)> change;
    // The full text is compared because it tells which check refused. The two inconsistent-context
    // cases share a text: a wrong generation and a wrong kind of DNS arrangement fail alike.
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a lease without its Home part",
       [](ForwarderLease& lease) {
         // Only the inner lease is replaced. The DNS arrangement and policies around it stay, so
         // the missing authorization is what gets reported.
         lease.lease = admission::fixtures::classic_lease("classic", 9, 1, 0);
       },
       "service state error: Home lease has no authorization"},
      {"no resolver arrangement", [](ForwarderLease& lease) { lease.dns.reset(); },
       "service state error: Home lease has no host DNS policy"},
      {"no admitted policy", [](ForwarderLease& lease) { lease.policy.reset(); },
       "service state error: Home lease has no admitted policy"},
      {"a policy other than the authorization's",
       [](ForwarderLease& lease) { lease.policy->generation = *home::HomePolicyGeneration::create(2); },
       "security validation failed: Home lease forwarding context is inconsistent"},
      {"an arrangement of another kind than the policy's",
       [](ForwarderLease& lease) { lease.dns = fallback_dns({HOME_RESOLVER}); },
       "security validation failed: Home lease forwarding context is inconsistent"},
      {"no host policy to scope mDNS by", [](ForwarderLease& lease) { lease.host_policy.reset(); },
       "service state error: Home lease has no selected interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      RegistryRig rig;
      // Taken before the lease is built, so the comparison after the refusal also covers whatever
      // building the lease charged to the budget.
      const auto idle = home_budget::testing::idle_usage(rig.budget);
      ForwarderLease lease = rig.lease(strict_dns(HOME_RESOLVER));
      c.change(lease);
      // The lease is moved in and the test keeps no copy. Usage can therefore be back at idle
      // right after the refusal, without waiting for a local to go out of scope.
      auto prepared = co_await rig.registry->prepare(std::move(lease));
      CO_ASSERT_TRUE(!prepared.has_value());
      EXPECT_EQ(to_string(prepared.error()), c.text);
      EXPECT_EQ(rig.registry->size(), 0u);
      EXPECT_EQ(rig.budget.usage(), idle);
    });
  }
}

TEST(HomeForwarderRegistry, ASessionIsPreparedOnceAndCommittedWhileItRuns) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    const ForwarderLease first = rig.lease(strict_dns(HOME_RESOLVER), {}, 7);
    // Same session number 7 as the first lease but an authorization of its own. The twin therefore
    // collides with the first in the registry without being able to act for it.
    const ForwarderLease twin = rig.lease(strict_dns(HOME_RESOLVER), {}, 7);
    // Passed as a copy, because the test still needs the lease afterwards to reach its
    // authorization.
    auto prepared = co_await rig.registry->prepare(first);
    CO_ASSERT_TRUE(prepared.has_value());
    auto again = co_await rig.registry->prepare(twin);
    CO_ASSERT_TRUE(!again.has_value());
    EXPECT_EQ(to_string(again.error()), "service state error: Home forwarder session was prepared twice");
    // The twin's stack is gone; the first forwarder still runs and commits.
    EXPECT_EQ(rig.budget.usage().stacks, 1u);
    EXPECT_EQ(error_text(rig.registry->commit(*prepared)), "ok");
    // Commit refuses a prepared forwarder of another authorization, and a missing one.
    const PreparedLeaseForwarder foreign{RegistryRig::authorization(twin), prepared->session_id};
    // The session id is registered, so the forwarder is found and it is the comparison of
    // authorizations that refuses.
    EXPECT_EQ(error_text(rig.registry->commit(foreign)),
              "security validation failed: prepared Home forwarder authorization changed");
    const ForwarderLease unregistered = rig.lease(strict_dns(HOME_RESOLVER));
    const PreparedLeaseForwarder missing{RegistryRig::authorization(unregistered),
                                         RegistryRig::authorization(unregistered).admission().session_id};
    // Here the authorization and the session id belong together, but no forwarder was prepared for
    // that session, so the lookup itself fails.
    EXPECT_EQ(error_text(rig.registry->commit(missing)), "service state error: prepared Home forwarder is missing");
    // Sends go only through the authorization that owns the stack.
    const platform::net::SocketAddr discard{HOME_RESOLVER.ip, 9};
    const WireBytes one{1};
    // This lease's session has no forwarder at all, hence "not current". The twin's session below
    // does have one, but it runs under the first lease's authorization, hence "does not own its
    // stack".
    auto not_current = co_await rig.send_udp(unregistered, RegistryRig::device(unregistered, 1000), discard, one);
    EXPECT_EQ(error_text(not_current), "security validation failed: Home forwarder is not current");
    auto not_owner = co_await rig.send_udp(twin, RegistryRig::device(twin, 1000), discard, one);
    EXPECT_EQ(error_text(not_owner), "security validation failed: Home packet authorization does not own its stack");

    // A lapsed authorization ends the forwarder by itself: it can no longer be committed.
    RegistryRig::authorization(first).cancel();
    // Starts out as success, which lets the loop below make its first pass.
    VpnResult<void> committed;
    // Cancelling does not stop the forwarder on the spot; its tasks have to run and notice. Commit
    // is therefore repeated until it refuses, for at most 100 passes of 10 ms, one second of
    // virtual time. Repeating it is harmless, since committing a running forwarder again succeeds.
    for (int pass = 0; pass < 100 && committed; ++pass) {
      co_await rt::sleep(10ms);
      committed = rig.registry->commit(*prepared);
    }
    EXPECT_EQ(error_text(committed), "service state error: prepared Home forwarder stopped before commit");
    // Shutdown must succeed even though the only forwarder has already ended by itself, and it
    // brings both the registry and the budget back to empty.
    const auto shut = co_await rig.registry->shutdown();
    EXPECT_EQ(error_text(shut), "ok");
    EXPECT_EQ(rig.registry->size(), 0u);
    EXPECT_EQ(rig.budget.usage(), idle);
  });
}

TEST(HomeForwarderRegistry, RetirementRemovesOnlyTheLeasesOwnForwarder) {
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    RegistryRig rig;
    const auto idle = home_budget::testing::idle_usage(rig.budget);
    const ForwarderLease lease = rig.lease(strict_dns(HOME_RESOLVER), {}, 3);
    // Shares session 3 with the real lease but has another authorization, so a retirement that
    // matched on the session alone would take down the wrong forwarder.
    const ForwarderLease impostor = rig.lease(strict_dns(HOME_RESOLVER), {}, 3);
    const ForwarderLease neighbour = rig.lease(strict_dns(HOME_RESOLVER));
    const auto prepared = co_await rig.registry->prepare(lease);
    const auto prepared_neighbour = co_await rig.registry->prepare(neighbour);
    CO_ASSERT_TRUE(prepared.has_value() && prepared_neighbour.has_value());

    // The impostor was never prepared. Its retirement finds the forwarder of session 3, sees a
    // different authorization and must stop before changing anything: both forwarders stay
    // registered and the real lease's authorization stays live.
    auto refused = co_await rig.registry->retire(impostor.lease);
    EXPECT_EQ(error_text(refused), "security validation failed: Home retirement authorization changed");
    EXPECT_EQ(rig.registry->size(), 2u);
    EXPECT_FALSE(RegistryRig::authorization(lease).is_cancelled());

    const auto retired = co_await rig.registry->retire(lease.lease);
    EXPECT_EQ(error_text(retired), "ok");
    EXPECT_EQ(rig.registry->size(), 1u);
    // Retirement also cancels the lease's authorization, so whatever still holds a copy of it sees
    // the end as well.
    EXPECT_TRUE(RegistryRig::authorization(lease).is_cancelled());
    EXPECT_FALSE(RegistryRig::authorization(neighbour).is_cancelled());
    // The remaining stack is the neighbour's. The retired one has been given back by the time
    // retire() returns, not at some later point.
    EXPECT_EQ(rig.budget.usage().stacks, 1u);
    // Retiring again (its forwarder gone) still drains and succeeds; a classic lease has no
    // session to retire.
    const auto retired_again = co_await rig.registry->retire(lease.lease);
    EXPECT_EQ(error_text(retired_again), "ok");
    const auto classic = co_await rig.registry->retire(admission::fixtures::classic_lease("classic", 9, 1, 0));
    EXPECT_EQ(error_text(classic), "service state error: Home lease has no session");

    const auto shut = co_await rig.registry->shutdown();
    EXPECT_EQ(error_text(shut), "ok");
    // The neighbour was never retired, so it is shutdown that cancelled its authorization.
    EXPECT_TRUE(RegistryRig::authorization(neighbour).is_cancelled());
    EXPECT_EQ(rig.budget.usage(), idle);
    // receive() is given no time limit, so the token is cancelled first and the expected outcome
    // is the cancellation error rather than a packet.
    rig.cancel.cancel();
    auto after = co_await rig.registry->receive();
    CO_ASSERT_TRUE(!after.has_value());
    EXPECT_EQ(to_string(after.error()), "service state error: Home forwarder was cancelled");
  });
}

TEST(HomeForwarderRegistry, PacketsOfARetiredForwarderNeverLeave) {
  // A namespace with loopback alone: the home resolver is unreachable, so every query is
  // answered at once with a server failure, which is the stack's only egress here.
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    RegistryRig rig;
    const ForwarderLease retired = rig.lease(strict_dns(HOME_RESOLVER), {home::policy::VIRTUAL_DNS_IPV4}, 5);
    // Again one session, 5, with two authorizations. The packets of the two forwarders can be told
    // apart by authorization, not by session.
    const ForwarderLease successor = rig.lease(strict_dns(HOME_RESOLVER), {home::policy::VIRTUAL_DNS_IPV4}, 5);
    const auto prepared = co_await rig.registry->prepare(retired);
    CO_ASSERT_TRUE(prepared.has_value());
    // The two queries carry different ids, 0x0101 and 0x0202, so an answer shows which forwarder
    // it came from.
    const WireBytes first_query = home_lan::wire_query(0x0101, "nas.home.arpa", 1);
    auto sent = co_await rig.send_udp(retired, RegistryRig::device(retired, 5353), VIRTUAL_RESOLVER_V4, first_query);
    CO_ASSERT_TRUE(sent.has_value());
    co_await rt::sleep(1ms);  // the server failure waits in the shared egress queue
    const auto retiring = co_await rig.registry->retire(retired.lease);
    CO_ASSERT_TRUE(retiring.has_value());
    // The session's next forwarder answers; the old answer is dropped unseen.
    const auto prepared_successor = co_await rig.registry->prepare(successor);
    CO_ASSERT_TRUE(prepared_successor.has_value());
    const WireBytes second_query = home_lan::wire_query(0x0202, "nas.home.arpa", 1);
    sent = co_await rig.send_udp(successor, RegistryRig::device(successor, 5353), VIRTUAL_RESOLVER_V4, second_query);
    CO_ASSERT_TRUE(sent.has_value());
    // The old answer was queued first, so if it could still leave it would turn up here, ahead of
    // the successor's.
    auto egress = co_await rig.receive();
    CO_ASSERT_TRUE(egress.has_value());
    EXPECT_TRUE(egress->authorization.same_authorization(RegistryRig::authorization(successor)));
    auto answer = netstack_brastack::udp::ReadHalf::decode(egress->packet);
    // The checks below read up to payload[3], so a shorter answer must end the test here.
    CO_ASSERT_TRUE(answer.has_value() && answer->payload.size() >= 4);
    // The first payload byte is the high byte of the DNS id: 0x02 for the successor's query, where
    // the retired forwarder's answer would show 0x01.
    EXPECT_EQ(answer->payload[0], 0x02);
    // The low four bits of the fourth header byte are the DNS response code.
    EXPECT_EQ(answer->payload[3] & 0x0f, 2);  // SERVFAIL
    // A second wait shows that the old answer is not merely late, queued behind the new one.
    auto nothing = co_await rig.receive(SILENCE);
    EXPECT_FALSE(nothing.has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
