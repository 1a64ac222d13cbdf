// Forwarding authorization on the virtual clock: the decision for each kind of lease and
// remote end, its error texts, and the wait while the lease table is being written.

#include <gtest/gtest.h>

#include <chrono>

#include "admission/gateway_admission.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using fixtures::admit;
using fixtures::classic_lease;
using fixtures::gateway_config;
using fixtures::home_lease;
using fixtures::identity;

// An Argon2id hash with very low cost settings (m=8, t=1, p=1). No test here checks a password
// against it; what counts is that installing it starts a new credential generation.
constexpr std::string_view FORWARDING_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

// Success and failure both become text, so one string comparison checks the outcome and the exact
// error wording.
std::string forwarding_outcome(const VpnResult<void>& result) {
  return result ? "ok" : to_string(result.error());
}

// Both remote ends of one lease: a home-network one and an Internet one.
rt::Task<std::pair<ForwardingDecision, ForwardingDecision>> both_decisions(const GatewayAdmission& admission,
                                                                           ClientLeaseHandle lease) {
  // The flag is true for an Internet remote end, so the pair reads home first, Internet second, as
  // in the expected tables.
  const ForwardingDecision home = co_await admission.forwarding_decision(lease, false);
  const ForwardingDecision internet = co_await admission.forwarding_decision(lease, true);
  co_return std::pair(home, internet);
}

// Five leases on each of two hosts give ten rows, which are matched to the expected decisions by
// index. The order in which rows are added, the order of the expected table and the index used for
// the password row must therefore change together.
TEST(ForwardingTest, DecisionsOfAHomeHost) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto access = *HomePasswordAccess::create(FORWARDING_VERIFIER);
    // Both hosts share one password access object, but each has its own lease table and address
    // pool.
    auto lan_only = GatewayAdmission::assemble(gateway_config({}, true, config::HostAccessMode::LanOnly),
                                               false, nullptr, access, rt::clock());
    auto internet = GatewayAdmission::assemble(gateway_config(), false, nullptr, access, rt::clock());
    PasswordCredential credential;
    // The lease is bound to the generation current at this moment. It forwards while that
    // generation stays current, and the replacement at the end of the test leaves it behind.
    credential.generation = access->current()->generation();

    struct Row {
      const char* name;
      std::shared_ptr<GatewayAdmission> admission;
      ClientLeaseHandle lease;
    };
    std::vector<Row> rows;
    // Just the classic leases go in here; they are the ones refreshed at 20 s.
    std::vector<std::pair<std::shared_ptr<GatewayAdmission>, ClientLeaseHandle>> renewed;
    std::shared_ptr<GatewayAdmission>* admissions[] = {&lan_only, &internet};
    for (std::shared_ptr<GatewayAdmission>* admission : admissions) {
      auto& pool = (*admission)->address_pool();
      const auto listed = home_lease(identity(1), pool, 0, 0)->entry;
      const auto classic = classic_lease(identity(2), 100, 1, 0);
      const auto by_password = home_lease(identity(3), pool, 2, 0, {.credential = credential})->entry;
      // Two leases for the same identity: admitting the successor makes this one no longer
      // current, so it is expected to be Expired although its own time has not run out.
      const auto replaced = home_lease(identity(4), pool, 3, 0)->entry;
      const auto successor = home_lease(identity(4), pool, 4, 0)->entry;
      const auto lapsing = classic_lease(identity(5), 101, 5, 0);
      const ClientLeaseHandle admitted[] = {listed, classic, by_password, replaced, successor, lapsing};
      // Order matters: the replaced lease has to go in before its successor, or the successor
      // would be the one displaced.
      for (const ClientLeaseHandle& lease : admitted) co_await admit(**admission, lease);
      renewed.emplace_back(*admission, classic);
      rows.push_back({"listed Home", *admission, listed});
      rows.push_back({"classic", *admission, classic});
      rows.push_back({"password Home", *admission, by_password});
      rows.push_back({"replaced", *admission, replaced});
      rows.push_back({"lapsed", *admission, lapsing});
    }
    // The classic limit is 30 s. Refreshing one classic lease at 20 s makes it 10 s old at the
    // check, while the other, untouched since 0, reaches exactly 30 s and counts as expired. The
    // Home leases are not refreshed and still forward then.
    co_await rt::sleep(20s);
    for (auto& entry : renewed) {
      const auto refreshed = co_await entry.first->refresh_if_current(entry.second);
      CO_ASSERT_TRUE(refreshed.has_value());
    }
    co_await rt::sleep(10s);  // 30 s: the classic lease that was not renewed lapses

    const std::pair<ForwardingDecision, ForwardingDecision> expected[] = {
        // lan_only: Internet remote ends are refused before the lease is looked at.
        {ForwardingDecision::Allowed, ForwardingDecision::NotAuthorized},
        {ForwardingDecision::Allowed, ForwardingDecision::NotAuthorized},
        {ForwardingDecision::Allowed, ForwardingDecision::NotAuthorized},
        {ForwardingDecision::Expired, ForwardingDecision::NotAuthorized},
        {ForwardingDecision::Expired, ForwardingDecision::NotAuthorized},
        // internet
        {ForwardingDecision::Allowed, ForwardingDecision::Allowed},
        {ForwardingDecision::Allowed, ForwardingDecision::Allowed},
        {ForwardingDecision::Allowed, ForwardingDecision::Allowed},
        {ForwardingDecision::Expired, ForwardingDecision::Expired},
        {ForwardingDecision::Expired, ForwardingDecision::Expired},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto got = co_await both_decisions(*rows[i].admission, rows[i].lease);
      EXPECT_EQ(got, expected[i]) << rows[i].name << " " << (i < 5 ? "lan_only" : "internet");
    }

    // A new verifier ends the password lease's forwarding at once, before its revocation.
    const auto& password_row = rows[7];
    // The same verifier text is installed again, so the refusal that follows comes from the new
    // generation and not from a different hash. Row 7 is the password lease on the internet host,
    // where both ends were Allowed before.
    CO_ASSERT_TRUE(access->replace(FORWARDING_VERIFIER).has_value());
    auto after_change = co_await both_decisions(*password_row.admission, password_row.lease);
    EXPECT_EQ(after_change, std::pair(ForwardingDecision::NotAuthorized, ForwardingDecision::NotAuthorized));
    // Removing the verifier altogether must not bring the old credential back to life.
    CO_ASSERT_TRUE(access->replace(std::nullopt).has_value());
    after_change = co_await both_decisions(*password_row.admission, password_row.lease);
    EXPECT_EQ(after_change, std::pair(ForwardingDecision::NotAuthorized, ForwardingDecision::NotAuthorized));
  });
}

TEST(ForwardingTest, APlainGatewayIgnoresPasswordCredentials) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = GatewayAdmission::assemble(gateway_config(), true, nullptr,
                                                HomePasswordAccess::disabled(), rt::clock());
    PasswordCredential stale;
    // Password access is disabled, so no verifier stands behind this generation. On a plain
    // gateway the lease still forwards to both ends.
    stale.generation = 41;
    const auto lease = home_lease(identity(1), admission->address_pool(), 0, 0, {.credential = stale})->entry;
    co_await admit(*admission, lease);
    const auto got = co_await both_decisions(*admission, lease);
    EXPECT_EQ(got, std::pair(ForwardingDecision::Allowed, ForwardingDecision::Allowed));
  });
}

TEST(ForwardingTest, AuthorizationTextsAndTunnelAddressLookups) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = GatewayAdmission::assemble(gateway_config({}, true, config::HostAccessMode::LanOnly),
                                                false, nullptr, HomePasswordAccess::disabled(), rt::clock());
    const auto lease = classic_lease(identity(1), 60, 0, 0);
    co_await admit(*admission, lease);

    EXPECT_EQ(forwarding_outcome(co_await admission->authorize_forwarding(lease, false)), "ok");
    EXPECT_EQ(forwarding_outcome(co_await admission->authorize_forwarding(lease, true)),
              "security validation failed: client is not authorized for Vantorel forwarding");
    EXPECT_EQ(co_await admission->by_ip_for_forwarding(fixtures::client_ipv4(60), false), lease);
    // The address does belong to the lease; the null comes from the LanOnly refusal of Internet
    // ends. The next lookup is null for another reason: nobody holds that address.
    EXPECT_EQ(co_await admission->by_ip_for_forwarding(fixtures::client_ipv6(60), true), nullptr);
    EXPECT_EQ(co_await admission->by_ip_for_forwarding(fixtures::client_ipv4(61), false), nullptr);

    // Reaches the classic limit exactly, counted from the lease's start at 0.
    co_await rt::sleep(30s);
    EXPECT_EQ(forwarding_outcome(co_await admission->authorize_forwarding(lease, false)),
              "security validation failed: client lease has expired");
    // The lookup finds the lease past its limit and takes it out of the table.
    EXPECT_EQ(co_await admission->by_ip_for_forwarding(fixtures::client_ipv4(60), false), nullptr);
    // Read after the lookup on purpose: the removal must show both in the address index and in the
    // identity index, which is empty because this was the sole lease.
    auto maps = co_await admission->leases().read();
    EXPECT_EQ(maps->owner(fixtures::client_ipv4(60)), nullptr);
    EXPECT_TRUE(maps->by_identity().empty());
  });
}

TEST(ForwardingTest, WaitsWhileTheLeaseTableIsWritten) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = GatewayAdmission::assemble(gateway_config(), false, nullptr,
                                                HomePasswordAccess::disabled(), rt::clock());
    const auto lease = classic_lease(identity(1), 60, 0, 0);
    co_await admit(*admission, lease);

    // The state is a parameter and not a capture: a coroutine copies its parameters into its
    // frame, whereas captures would die with the temporary lambda while the writer still sleeps.
    auto writer = rt::spawn([](std::shared_ptr<GatewayAdmission> state) -> rt::Task<void> {
      auto maps = co_await state->leases().write();
      co_await rt::sleep(5s);  // holds the table across a wait of its own, as no product path does
    }(admission));
    // Lets the writer run until it holds the table and sleeps. Without this the next call would
    // find the table free and return a decision.
    co_await rt::yield_now();
    // The try form does not wait: it gives no decision at all while the table is held, which
    // differs from a refusal.
    EXPECT_EQ(admission->try_forwarding_decision(*lease, false), std::nullopt);

    const platform::Instant start = rt::now();
    EXPECT_EQ(forwarding_outcome(co_await admission->authorize_forwarding(lease, false)), "ok");
    // Exact equality works because time is virtual: the wait ends when the writer's 5 s sleep
    // does, with no scheduling delay added.
    EXPECT_EQ(rt::now() - start, platform::Duration(5s));
    EXPECT_EQ(admission->try_forwarding_decision(*lease, false), std::optional(ForwardingDecision::Allowed));
    const auto joined = co_await std::move(writer);
    EXPECT_TRUE(joined.has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::admission
