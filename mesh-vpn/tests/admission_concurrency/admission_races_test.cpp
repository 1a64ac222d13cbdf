// Admission state shared by tasks on several worker threads: two admissions of one
// identity, a password change while a check runs, and a commit racing the removal of its
// device from the allowed list.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "../admission/admission_fixtures.hpp"
#include "admission/gateway_admission.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"

namespace mesh_vpn::admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using fixtures::gateway_config;
using fixtures::home_lease;
using fixtures::identity;

// Made with Debian's python3-argon2 for "correct horse battery" at the production cost.
constexpr std::string_view RACE_VERIFIER =
    "$argon2id$v=19$m=19456,t=2,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$B8rWtE9PzAnFs0NhKWut75dQluDIhXCMswQSKboG6Co";

// Builds a new four-worker runtime for the test and blocks the calling thread until the body's
// task ends. The callable stays in this frame for the whole run, so a lambda's coroutine can still
// reach its closure after a suspension.
template <class Body>
void on_admission_workers(Body body) {
  auto runtime = rt::Runtime::multi_thread({.worker_threads = 4, .thread_name = "admission-race"});
  runtime.block_on(body());
}

// The shared pointer and the handle are taken by value, so the coroutine frame keeps them alive
// while it is suspended on another worker.
rt::Task<void> admit_on_worker(std::shared_ptr<GatewayAdmission> admission, ClientLeaseHandle lease) {
  co_await fixtures::admit(*admission, std::move(lease));
}

// Keeps asking about both leases until the flag is set, and returns how many questions got an
// answer. The flag is a raw pointer into the caller's frame, so the caller has to join this task
// before the flag goes out of scope.
rt::Task<int> ask_while_admitting(std::shared_ptr<GatewayAdmission> admission, ClientLeaseHandle a,
                                  ClientLeaseHandle b, std::atomic<bool>* done) {
  int asked = 0;
  while (!done->load()) {
    const ClientLeaseHandle* leases[] = {&a, &b};
    for (const ClientLeaseHandle* lease : leases) {
      const auto allowed = co_await admission->authorize_forwarding(*lease, false);
      // Until both are in, a lease is either not yet current (expired) or allowed.
      if (!allowed) {
        EXPECT_EQ(to_string(allowed.error()), "security validation failed: client lease has expired");
      }
      ++asked;
    }
    // Giving up the worker between passes lets the admissions run even when they are queued on the
    // same thread.
    co_await rt::yield_now();
  }
  co_return asked;
}

// Which admission wins depends on scheduling, so the test never presumes it: it reads the winner
// from the lease table and derives the loser. One admission state serves all 100 trials, so
// anything a trial left behind would show up in the next or in the final address count.
TEST(AdmissionRacesTest, TwoAdmissionsOfOneIdentityLeaveOneCurrentLease) {
  on_admission_workers([]() -> rt::Task<void> {
    auto admission =
        GatewayAdmission::assemble(gateway_config(), false, nullptr, HomePasswordAccess::disabled());
    const std::string who = identity(1);
    for (int trial = 0; trial < 100; ++trial) {
      // Both leases name the same identity but draw their own sequence number and their own
      // address from the shared pool.
      auto a = home_lease(who, admission->address_pool(), admission->next_lease_sequence(),
                          admission->now_milliseconds());
      auto b = home_lease(who, admission->address_pool(), admission->next_lease_sequence(),
                          admission->now_milliseconds());
      CO_ASSERT_TRUE(a && b);
      std::atomic<bool> done{false};
      auto asker = rt::spawn(ask_while_admitting(admission, a->entry, b->entry, &done));
      auto first = rt::spawn(admit_on_worker(admission, a->entry));
      auto second = rt::spawn(admit_on_worker(admission, b->entry));
      // Both admissions are joined before the flag is raised, so the asker keeps asking across the
      // whole time in which the table changes.
      const auto first_done = co_await std::move(first);
      const auto second_done = co_await std::move(second);
      done = true;
      const auto asked = co_await std::move(asker);
      CO_ASSERT_TRUE(first_done && second_done && asked);

      ClientLeaseHandle winner;
      ClientLeaseHandle loser;
      {
        // The write guard lives only in this block. The try_forwarding_decision calls below do not
        // wait and are expected to hold a value, so the lock is given up first.
        auto maps = co_await admission->leases().write();
        winner = *maps->current(who);
        loser = winner == a->entry ? b->entry : a->entry;
        EXPECT_FALSE(maps->is_current(*loser));
        maps->remove_entry(loser);  // as its own queue element would
        // Both entries share one identity, so removal has to go by the entry itself. Removing by
        // identity would take the winner out with the loser.
        EXPECT_EQ(*maps->current(who), winner);
        EXPECT_EQ(*maps->owner(winner->lease().tunnel_ipv4), winner);
        EXPECT_EQ(maps->owner(loser->lease().tunnel_ipv4), nullptr);
        EXPECT_EQ(maps->home_identities().count(who), 1u);
      }
      EXPECT_EQ(admission->try_forwarding_decision(*winner, false),
                std::optional(ForwardingDecision::Allowed));
      EXPECT_EQ(admission->try_forwarding_decision(*loser, false),
                std::optional(ForwardingDecision::Expired));
      {
        // Takes out the winner and the retired sessions so that the next trial starts with no
        // current lease for this identity.
        auto maps = co_await admission->leases().write();
        maps->remove_entry(winner);
        maps->retired_sessions().clear();
      }
    }
    // Every Home part is gone, and with it every address.
    EXPECT_EQ(admission->address_pool()->free_count(), CLIENT_ADDRESS_COUNT);
  });
}

// A password check that began under the old verifier may still succeed after the change, so a
// correct password is not enough to go on. The test runs the change to its end before reading the
// check's result, then asks whether the old credential still counts.
TEST(AdmissionRacesTest, APasswordChangeDuringVerificationEndsThePasswordLeases) {
  on_admission_workers([]() -> rt::Task<void> {
    auto access = *HomePasswordAccess::create(RACE_VERIFIER);
    auto admission = GatewayAdmission::assemble(gateway_config(), false, nullptr, access);
    // This handle keeps the old verifier alive across the replacement, both for the running check
    // and for the comparison at the end.
    const password_access::SharedVerifier verifier = access->current();
    PasswordCredential credential;
    // Token and generation come from the same verifier, which ties the credential to it. After the
    // replacement the credential is no longer current, although the password is the same.
    credential.token = verifier->credential_token("correct horse battery");
    credential.generation = verifier->generation();
    auto lease = home_lease(identity(1), admission->address_pool(), 0, admission->now_milliseconds(),
                            {.credential = credential})
                     .value();
    co_await fixtures::admit(*admission, lease.entry);

    auto permit = co_await access->verification_gate().acquire();
    CO_ASSERT_TRUE(permit.has_value());
    platform::SecretString password("correct horse battery");
    // The permit moves into the check, so this frame no longer holds it. The last expectation
    // confirms that it went back to the gate.
    auto check = access->check(std::move(*permit), verifier, std::move(password));
    // The owner changes the password while Argon2 runs on the blocking pool.
    auto change = rt::spawn([](std::shared_ptr<GatewayAdmission> state) -> rt::Task<void> {
      // The same text is installed again, so the password itself would still match. The
      // replacement comes before the revocation: once the old credential has stopped being
      // current, the leases already admitted with it are ended.
      const auto replaced = state->password_access()->replace(RACE_VERIFIER);
      EXPECT_TRUE(replaced.has_value());
      co_await state->revoke_password_leases();
    }(admission));
    const auto changed = co_await std::move(change);
    const auto checked = co_await std::move(check);
    CO_ASSERT_TRUE(changed && checked && checked->has_value());

    // The old password was right, but its verifier is no longer the current one.
    EXPECT_TRUE(**checked);
    EXPECT_NE(access->current(), verifier);
    EXPECT_FALSE(access->is_current(credential));
    EXPECT_TRUE(lease.authorization.is_cancelled());
    EXPECT_EQ(co_await admission->by_identity(identity(1)), nullptr);
    const ForwardingDecision decision = co_await admission->forwarding_decision(lease.entry, false);
    EXPECT_EQ(decision, ForwardingDecision::Expired);
    EXPECT_EQ(access->verification_gate().available_permits(), password_access::VERIFICATION_PERMITS);
  });
}

// A commit as the admission paths make one: the allowed-device controller's lock, then the
// lease table's, and the lease goes in only while the controller allows its identity.
rt::Task<bool> commit_if_allowed(std::shared_ptr<GatewayAdmission> admission, ClientLeaseHandle lease) {
  // Both guards last until the coroutine returns. Holding the controller's lock from the check to
  // the insertion keeps a writer from taking the identity off the list in between.
  auto controller = co_await admission->access_controller().read();
  auto maps = co_await admission->leases().write();
  if (!(*controller)->pub_key_allowed(lease->identity())) co_return false;
  maps->insert_current(lease);
  admission->notify_lease_change();
  co_return true;
}

// Two orders are possible. If the commit is first, the lease goes in and the removal ends it; if
// the removal is first, the commit returns false and the lease never becomes current. Either way
// the identity must end with no lease, and a fresh admission state for each trial gives both
// orders a new chance.
TEST(AdmissionRacesTest, ACommitRacingAnAllowListRemovalNeverOutlivesIt) {
  on_admission_workers([]() -> rt::Task<void> {
    const std::string who = identity(1);
    for (int trial = 0; trial < 200; ++trial) {
      auto admission =
          GatewayAdmission::assemble(gateway_config({who}), false, nullptr, HomePasswordAccess::disabled());
      auto lease = home_lease(who, admission->address_pool(), 0, admission->now_milliseconds()).value();
      auto commit = rt::spawn(commit_if_allowed(admission, lease.entry));
      auto removal = rt::spawn([](std::shared_ptr<GatewayAdmission> state) -> rt::Task<VpnResult<void>> {
        std::vector<std::string> nobody;
        co_return co_await state->update_whitelist(true, std::move(nobody));
      }(admission));
      const auto committed = co_await std::move(commit);
      const auto removed = co_await std::move(removal);
      CO_ASSERT_TRUE(committed && removed && removed->has_value());
      // Cancellation is expected only after a successful commit, because a lease that never
      // entered the table was not there for the removal to end.
      if (*committed) {
        EXPECT_TRUE(lease.authorization.is_cancelled());  // the removal ended it
        EXPECT_EQ(lease.entry->last_renewal_ms(), REVOKED_MS);
      }
      EXPECT_EQ(co_await admission->by_identity(who), nullptr);
      const ForwardingDecision decision = co_await admission->forwarding_decision(lease.entry, false);
      EXPECT_EQ(decision, ForwardingDecision::Expired);
    }
  });
}

}  // namespace
}  // namespace mesh_vpn::admission
