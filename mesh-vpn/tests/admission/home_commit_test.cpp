// The commit of a prepared Home admission on the virtual clock: the new lease becomes current
// with an active authorization, a replacement drains and removes its predecessor, and every
// change since preparation fails it, leaving no drained lease current.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "../home/home_fixtures.hpp"
#include "admission/home_admission/commit.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission::home_admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Cheap Argon2id settings, as these tests are about the commit and not the hashing. The same
// string is also passed to replace later, to stand for a password change.
constexpr std::string_view COMMIT_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

// The mesh pool's endpoint check; on the call numbered `act_on` it runs `act` first (the
// second call is the one under the commit's locks), and from `refuse_from` on it refuses.
class ScriptedEndpointCheck final : public HomeEndpointCheck {
 public:
  // Calls are counted from 1, so the default 0 matches none and act is not run.
  int act_on = 0;
  std::function<void()> act;
  // Here 0 means that no call is refused. Any other value refuses that call and those after it, so
  // 1 already fails the first check and 2 lets the first one pass.
  int refuse_from = 0;

  // The count goes up first, then act runs, then the refusal is decided. A change made by act is
  // therefore in place before the commit gets its answer. The arguments are ignored; the script
  // depends on the call number alone.
  VpnResult<void> validate_home_endpoint(std::string_view,
                                         const home_authorization::AuthenticatedEndpoint&) const override {
    ++calls_;
    if (calls_ == act_on && act) act();
    if (refuse_from != 0 && calls_ >= refuse_from) {
      return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    }
    return {};
  }

 private:
  // Mutable because the interface declares the check const, while the script has to count its
  // calls.
  mutable int calls_ = 0;
};

// The predecessor stays null when the scene is built without one, and is then passed on as "no
// predecessor" by prepared.
struct CommitScene {
  std::shared_ptr<GatewayAdmission> admission;
  ClientLeaseHandle predecessor;
};

// Builds a gateway with identity(1) on its list and password access switched on, sets the host
// policy, and optionally admits a Home lease for identity(1) at 0 ms.
rt::Task<CommitScene> commit_scene(bool with_predecessor) {
  auto access = *HomePasswordAccess::create(COMMIT_VERIFIER);
  CommitScene scene{GatewayAdmission::assemble(fixtures::gateway_config({fixtures::identity(1)}), false, nullptr,
                                               access, rt::clock()),
                    nullptr};
  {
    // The policy is unset after assembly and has to be written before a lease is prepared. The
    // write guard ends with this block, so it is not held across the admission below.
    auto policy = co_await scene.admission->home().host_policy.write();
    *policy = home::testing::host_policy();  // generation 3
  }
  if (with_predecessor) {
    scene.predecessor =
        fixtures::home_lease(fixtures::identity(1), scene.admission->address_pool(), 80, 0, {.clock = &rt::clock()})
            ->entry;
    co_await fixtures::admit(*scene.admission, scene.predecessor);
  }
  co_return scene;
}

// Runs the preparation up to a pending admission: join the identity's transaction, then build the
// lease from the policy, the endpoint and the predecessor as they are now. Results are unwrapped
// without checks, so the scene has to be one in which preparation succeeds.
rt::Task<PendingHomeAdmission> prepared(CommitScene& scene, std::optional<PasswordCredential> credential = {}) {
  auto transaction = co_await join_transaction(scene.admission->home(), fixtures::identity(1));
  home_authorization::AuthenticatedEndpoint endpoint;
  // An hour is far beyond the few seconds these tests run, so the endpoint does not expire on its
  // own.
  endpoint.expires_at = rt::now() + 1h;
  endpoint.session_id.fill(0x66);
  // The policy is a second copy of the one stored by commit_scene, with the same generation 3.
  // That match is what lets the commit pass unless a case changes it.
  FreshLease fresh{home::testing::host_policy(), home::HomeConnectRequest{.attempt_id = fixtures::attempt_id()},
                   endpoint, std::move(credential), scene.predecessor};
  auto built = co_await build_home_lease(*scene.admission, std::move(*transaction), std::move(fresh));
  co_return std::move(std::get<PendingHomeAdmission>(*built));
}

TEST(HomeCommitTest, ACommittedLeaseIsCurrentAndLiveAndItsPredecessorDrained) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    CommitScene scene = co_await commit_scene(true);
    // Moves the clock off zero, so that the new lease's renewal time of 5,000 ms cannot be
    // mistaken for the predecessor's 0. The predecessor is still well within its lifetime.
    co_await rt::sleep(5s);
    // Kept in an optional so that the test can destroy the pending admission at a chosen point
    // with reset.
    std::optional<PendingHomeAdmission> pending(co_await prepared(scene));
    // The handle is taken before the commit so that the lease can still be examined after the
    // pending admission is gone.
    const ClientLeaseHandle lease = pending->lease();
    const ScriptedEndpointCheck pool;
    auto committed = co_await commit_home_admission(*scene.admission, *pending, pool);
    CO_ASSERT_TRUE(committed.has_value());
    EXPECT_EQ(*committed, lease->authorization()->admission());
    pending.reset();  // committed: dropping it leaves the authorization alone
    EXPECT_TRUE(lease->authorization()->ensure_live().has_value());
    EXPECT_EQ(lease->last_renewal_ms(), 5'000u);
    EXPECT_EQ(co_await scene.admission->by_identity(fixtures::identity(1)), lease);
    // The replaced lease is drained by cancelling its authorization, and its session id is kept
    // among the retired sessions.
    EXPECT_TRUE(scene.predecessor->authorization()->is_cancelled());
    auto maps = co_await scene.admission->leases().read();
    EXPECT_EQ(maps->retired_sessions().count(scene.predecessor->authorization()->admission().session_id), 1u);
  });
}

// Each case prepares a valid lease, changes one thing and then commits. Three cases act before the
// commit or at its first endpoint check; the two named UnderLocks act at the second check.
TEST(HomeCommitTest, EveryChangeSincePreparationFailsTheCommit) {
  enum class Change { PolicyBefore, EndpointGone, PasswordUnderLocks, EndpointGoneUnderLocks, PredecessorGone };
  struct Case {
    const char* name;
    Change change;
    bool password_lease;
    std::string expected;
  };
  // A changed policy and a missing predecessor share one text. A password replaced during the
  // commit has its own, and a refusal from the endpoint check is passed on unchanged.
  const std::string changed = "security validation failed: Home admission predecessor or policy changed";
  const std::string while_preparing = "security validation failed: Home admission changed while preparing";
  const std::string gone = "security validation failed: Home payload has no matching live authenticated endpoint";
  const Case cases[] = {
      {"policy changed before the commit", Change::PolicyBefore, false, changed},
      {"endpoint gone", Change::EndpointGone, false, gone},
      {"password changed under the locks", Change::PasswordUnderLocks, true, while_preparing},
      {"endpoint gone under the locks", Change::EndpointGoneUnderLocks, false, gone},
      {"predecessor removed by another path", Change::PredecessorGone, false, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      CommitScene scene = co_await commit_scene(true);
      std::optional<PasswordCredential> credential;
      // A password replacement matters to a lease that was admitted by password, so this case
      // alone prepares one, with the token and generation of the verifier current at that time.
      if (c.password_lease) {
        const auto verifier = scene.admission->password_access()->current();
        credential = PasswordCredential{verifier->credential_token("correct horse battery"), verifier->generation()};
      }
      std::optional<PendingHomeAdmission> pending(co_await prepared(scene, credential));
      const ClientLeaseHandle lease = pending->lease();
      ScriptedEndpointCheck pool;
      switch (c.change) {
        case Change::PolicyBefore: {
          // Preparation saw generation 3; with 4 stored, the commit finds that the policy is no
          // longer the one it was prepared for.
          auto policy = co_await scene.admission->home().host_policy.write();
          (*policy)->generation = home::HomePolicyGeneration::create(4).value();
          break;
        }
        case Change::EndpointGone:
          pool.refuse_from = 1;
          break;
        case Change::PasswordUnderLocks: {
          auto access = scene.admission->password_access();
          // The first check passes with the old password in place, then the replacement happens
          // inside the second. The verifier string is the same as before and the commit still
          // fails, so the replacement itself counts and not a different text.
          pool.act_on = 2;
          pool.act = [access] { EXPECT_TRUE(access->replace(COMMIT_VERIFIER).has_value()); };
          break;
        }
        case Change::EndpointGoneUnderLocks:
          pool.refuse_from = 2;
          break;
        case Change::PredecessorGone: {
          {
            // The write guard ends with the inner block. The commit works on the same maps and
            // must not find them still locked by the test.
            auto maps = co_await scene.admission->leases().write();
            maps->remove_entry(scene.predecessor);
          }
          break;
        }
      }
      auto committed = co_await commit_home_admission(*scene.admission, *pending, pool);
      EXPECT_EQ(committed ? std::string("committed") : to_string(committed.error()), c.expected);
      // Dropping a pending admission that was not committed has to leave its authorization
      // cancelled and its transaction gate released, or the identity's next admission would meet
      // leftovers of this one.
      pending.reset();
      EXPECT_TRUE(lease->authorization()->is_cancelled());
      EXPECT_EQ(transaction_gate_count(scene.admission->home()), 0u);
      // A drained predecessor is never left current.
      const ClientLeaseHandle current = co_await scene.admission->by_identity(fixtures::identity(1));
      // Two end states are fine: no current lease, or the predecessor still current with a live
      // authorization. A cancelled predecessor that is still found by identity would block the
      // device with a dead lease.
      const bool drained = scene.predecessor->authorization()->is_cancelled();
      EXPECT_TRUE(current == nullptr || (current == scene.predecessor && !drained));
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
