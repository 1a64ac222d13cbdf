// A prepared Home admission on the virtual clock: the lease it builds, what dropping it
// uncommitted undoes, the address capacity, and the commit check's refusal for every change
// that happened since preparation.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../home/home_fixtures.hpp"
#include "admission/home_admission/pending.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission::home_admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// "correct horse battery" under Argon2id with tiny parameters.
constexpr std::string_view PENDING_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

// Identity 1 is listed and password access is enabled, so the same gateway can prepare a lease for
// a listed device and one that rests on a password. It reads the runtime's clock, so call it
// inside run_on_virtual_clock.
std::shared_ptr<GatewayAdmission> pending_admission() {
  auto access = *HomePasswordAccess::create(PENDING_VERIFIER);
  return GatewayAdmission::assemble(fixtures::gateway_config({fixtures::identity(1)}), false, nullptr, access,
                                    rt::clock());
}

// Writes through the slot's write guard, which is held until the coroutine ends. Only the
// generation differs from the fixture policy, so a refusal after a second call can come only from
// the generation.
rt::Task<void> install_policy(GatewayAdmission& admission, std::uint64_t generation) {
  auto policy = home::testing::host_policy();
  policy.generation = home::HomePolicyGeneration::create(generation).value();
  auto slot = co_await admission.home().host_policy.write();
  *slot = policy;
}

// The expiry is taken from the virtual clock at the moment of the call, which leaves an hour that
// the tests here never use up.
home_authorization::AuthenticatedEndpoint pending_endpoint() {
  home_authorization::AuthenticatedEndpoint endpoint;
  endpoint.expires_at = rt::now() + 1h;
  endpoint.session_id.fill(7);
  return endpoint;
}

// Prepares a fresh lease for the identity under its transaction.
rt::Task<VpnResult<LeaseBuildOutcome>> prepare(GatewayAdmission& admission, std::uint16_t who,
                                               std::optional<PasswordCredential> credential = std::nullopt,
                                               ClientLeaseHandle predecessor = nullptr) {
  // The identity's transaction must be joined before anything is built. A failed join is passed on
  // as the error of the whole preparation, with no lease attempted.
  auto transaction = co_await join_transaction(admission.home(), fixtures::identity(who));
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  home::HomeConnectRequest request{.attempt_id = fixtures::attempt_id()};
  // The policy comes straight from the fixture, not from the admission's slot, so the lease is
  // prepared under the fixture's generation whatever install_policy wrote. Tests therefore install
  // generation 3, the same one.
  FreshLease fresh{home::testing::host_policy(), request, pending_endpoint(), std::move(credential),
                   std::move(predecessor)};
  // Ownership of the transaction and of the lease inputs moves into the builder, so nothing here
  // may touch them afterwards.
  co_return co_await build_home_lease(admission, std::move(*transaction), std::move(fresh));
}

std::string commit_text(const VpnResult<void>& result) { return result ? "ok" : to_string(result.error()); }

TEST(HomePendingTest, ABuiltLeaseIsInactiveAndDroppingItUncommittedUndoesIt) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = pending_admission();
    co_await install_policy(*admission, 3);
    // Declared outside the block so that the handle outlives the pending admission and can still
    // be asked about its state after the drop.
    std::optional<HomeAuthorizationHandle> authorization;
    {
      // This local is the sole owner of the outcome. The closing brace of the block is the
      // uncommitted drop under test, so checks on the live pending lease must stay inside it.
      auto built = co_await prepare(*admission, 1);
      CO_ASSERT_TRUE(built.has_value() && std::holds_alternative<PendingHomeAdmission>(*built));
      const auto& pending = std::get<PendingHomeAdmission>(*built);
      const LeaseEntry& lease = *pending.lease();
      // The pool is untouched at this point, so the lowest address, number 2 in both families, is
      // the one expected.
      EXPECT_EQ(lease.lease().tunnel_ipv4, fixtures::client_ipv4(2));
      EXPECT_EQ(lease.lease().tunnel_ipv6, fixtures::client_ipv6(2));
      // An uncommitted lease has no expiry scheduled. Being dropped is what ends it, not a timer.
      EXPECT_EQ(lease.expiry_key_ms(), NOT_SCHEDULED_MS);
      authorization.emplace(*lease.authorization());
      EXPECT_EQ(authorization->admission().host_name, std::optional<std::string>("Home"));
      // The authorization exists but isn't live until it is activated, so even a freshly built one
      // answers with the renewal error.
      EXPECT_EQ(to_string(authorization->ensure_live().error()), "Home authorization needs to be renewed");
      EXPECT_EQ(admission->address_pool()->free_count(), CLIENT_ADDRESS_COUNT - 1);
    }
    // From here on the pending admission is gone. Its authorization is cancelled and can't be
    // activated later, its address is back in the pool, and no transaction gate is left behind for
    // the identity.
    EXPECT_TRUE(authorization->is_cancelled());
    EXPECT_FALSE(authorization->activate().has_value());
    EXPECT_EQ(admission->address_pool()->free_count(), CLIENT_ADDRESS_COUNT);
    EXPECT_EQ(transaction_gate_count(admission->home()), 0u);
  });
}

TEST(HomePendingTest, TheLastAddressIsHandedOutAndThenCapacityIsExhausted) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = pending_admission();
    co_await install_policy(*admission, 3);
    // Runs CLIENT_ADDRESS_COUNT - 1 times and discards the results, which leaves exactly one
    // address free, the highest.
    for (std::size_t k = 0; k + 1 < CLIENT_ADDRESS_COUNT; ++k) (void)admission->address_pool()->take_lowest();
    // Must stay alive through the second preparation: dropping it would return address 254 to the
    // pool and the next request would succeed.
    auto last = co_await prepare(*admission, 1);
    CO_ASSERT_TRUE(last.has_value() && std::holds_alternative<PendingHomeAdmission>(*last));
    EXPECT_EQ(std::get<PendingHomeAdmission>(*last).lease()->lease().tunnel_ipv4, fixtures::client_ipv4(254));
    // A different identity has a transaction of its own, so this request meets the empty pool
    // rather than anything held for identity 1.
    auto none = co_await prepare(*admission, 2);
    // Running out of addresses is an ordinary refusal carried as a value, not a VpnError, so
    // has_value() is true here as well.
    CO_ASSERT_TRUE(none.has_value() && std::holds_alternative<HomeRefusal>(*none));
    EXPECT_EQ(std::get<HomeRefusal>(*none),
              (HomeRefusal{home::HomeRejectionReason::plain(home::HomeRejectionReason::Kind::AddressCapacity),
                           ADDRESS_CAPACITY_TEXT}));
  });
}

enum class Change { Nothing, PasswordReplaced, DeviceRemoved, PolicyChanged, LeaseAppeared, PredecessorReplaced };

rt::Task<void> apply_change(GatewayAdmission& admission, Change change) {
  switch (change) {
    case Change::Nothing:
      break;
    case Change::PasswordReplaced:
      // The replacement is the very same verifier string. A password lease is still refused
      // afterwards, so the check can't be relying on the password having become a different one.
      EXPECT_TRUE(admission.password_access()->replace(PENDING_VERIFIER).has_value());
      break;
    case Change::DeviceRemoved: {
      // An empty list takes identity 1 off the allowed devices.
      std::vector<std::string> nobody;
      auto updated = co_await admission.update_whitelist(true, std::move(nobody));
      EXPECT_TRUE(updated.has_value());
      break;
    }
    case Change::PolicyChanged:
      co_await install_policy(admission, 4);
      break;
    // Both changes admit another Home lease for identity 1. Whether that counts as an appearance
    // or a replacement depends on whether the case admitted a predecessor before preparing.
    case Change::LeaseAppeared:
    case Change::PredecessorReplaced: {
      auto other = fixtures::home_lease(fixtures::identity(1), admission.address_pool(), 90, 0);
      co_await fixtures::admit(admission, other->entry);
      break;
    }
  }
}

TEST(HomePendingTest, TheCommitCheckRefusesEveryChangeSincePreparation) {
  struct Case {
    const char* name;
    // The lease rests on a password credential instead of the device list. Identity 1 is listed in
    // both kinds of case.
    bool password_lease;
    bool with_predecessor;
    Change change;
    std::string expected;
  };
  const std::string changed = "security validation failed: Home admission predecessor or policy changed";
  // The cases come in pairs that separate the two grounds for admission: replacing the password
  // refuses the password lease but not the listed one, and removing the device does the reverse.
  const Case cases[] = {
      {"listed, nothing changed", false, false, Change::Nothing, "ok"},
      {"password lease, nothing changed", true, false, Change::Nothing, "ok"},
      {"replace, nothing changed", false, true, Change::Nothing, "ok"},
      {"password lease, password replaced", true, false, Change::PasswordReplaced, changed},
      {"listed, password replaced", false, false, Change::PasswordReplaced, "ok"},
      {"listed, device removed", false, false, Change::DeviceRemoved, changed},
      {"password lease, device removed", true, false, Change::DeviceRemoved, "ok"},
      {"policy generation changed", false, false, Change::PolicyChanged, changed},
      {"initial, a lease appeared", false, false, Change::LeaseAppeared, changed},
      {"replace, predecessor replaced", false, true, Change::PredecessorReplaced, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      auto admission = pending_admission();
      co_await install_policy(*admission, 3);
      // Stays null for an initial admission, which tells the commit check that no current lease is
      // expected for the identity.
      ClientLeaseHandle predecessor;
      if (c.with_predecessor) {
        predecessor = fixtures::home_lease(fixtures::identity(1), admission->address_pool(), 80, 0)->entry;
        // The predecessor has to be the current lease before preparation starts, or the case
        // without a change would already be refused.
        co_await fixtures::admit(*admission, predecessor);
      }
      std::optional<PasswordCredential> credential;
      if (c.password_lease) {
        // Token and generation are both read from the verifier in force now, so the credential is
        // a snapshot that a later replace() makes outdated.
        const auto verifier = admission->password_access()->current();
        credential = PasswordCredential{verifier->credential_token("correct horse battery"), verifier->generation()};
      }
      auto built = co_await prepare(*admission, 1, credential, predecessor);
      CO_ASSERT_TRUE(built.has_value() && std::holds_alternative<PendingHomeAdmission>(*built));
      // The change has to fall between preparation and check, while the pending admission is still
      // held.
      co_await apply_change(*admission, c.change);
      // The generation passed is 3 in every case, the one used to prepare. In the policy case the
      // slot holds 4 by now, and that mismatch is what gets refused.
      const auto checked = co_await check_home_commit(*admission, std::get<PendingHomeAdmission>(*built),
                                                      home::HomePolicyGeneration::create(3).value());
      EXPECT_EQ(commit_text(checked), c.expected);
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
