// The gateway admission state on the virtual clock: lookups with lazy expiry, renewal, the
// lease-change signals, the sharing rules and the owner's setting changes.

#include <gtest/gtest.h>

#include <chrono>

#include "admission/gateway_admission.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using fixtures::admit;
using fixtures::classic_lease;
using fixtures::client_ipv4;
using fixtures::gateway_config;
using fixtures::home_lease;
using fixtures::identity;

// An Argon2id verifier with the smallest cost settings (m=8, t=1, p=1), so password access is
// cheap to create. The tests in this file never check a password against it; they use the
// generation of the access made from it and whether that access is active.
constexpr std::string_view CHEAP_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

// Picks between working password access and the disabled object, which is a real object and not
// null. The result of create is dereferenced without a check, so CHEAP_VERIFIER has to stay a
// string that create accepts.
std::shared_ptr<HomePasswordAccess> password_access_with(bool configured) {
  return configured ? *HomePasswordAccess::create(CHEAP_VERIFIER) : HomePasswordAccess::disabled();
}

// Hands the runtime's clock to the admission. The tests call this inside the body given to
// run_on_virtual_clock, so their sleeps move the time that the admission compares lease ages with.
std::shared_ptr<GatewayAdmission> assemble_on_runtime(const config::AppConfig& config, bool plain_gateway,
                                                      std::shared_ptr<HomePasswordAccess> access) {
  return GatewayAdmission::assemble(config, plain_gateway, nullptr, std::move(access), rt::clock());
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both the outcome and the
// exact error text.
std::string admission_error_text(const VpnResult<void>& result) {
  return result ? "ok" : to_string(result.error());
}

// Both leases start at 0 ms and nothing renews them: the classic one lasts 30,000 ms and the Home
// one 60,000 ms. The test probes one millisecond before each limit and again exactly on it, where
// the lease already counts as over.
TEST(GatewayAdmissionTest, LookupsKeepLiveLeasesAndRemoveExpiredOnes) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config(), false, HomePasswordAccess::disabled());
    auto versions = admission->lease_versions();
    auto home = home_lease(identity(1), admission->address_pool(), admission->next_lease_sequence(),
                           admission->now_milliseconds())
                    .value();
    const auto classic = classic_lease(identity(2), 200, admission->next_lease_sequence(), 0);
    co_await admit(*admission, home.entry);
    co_await admit(*admission, classic);
    // Marks everything up to the two admissions as seen, so that a later has_changed speaks for
    // the lookups alone.
    versions.mark_unchanged();

    co_await rt::sleep(29'999ms);
    EXPECT_EQ(admission->now_milliseconds(), 29'999u);
    // A lease aged 29,999 ms is still returned, and by the same handle that was admitted.
    EXPECT_EQ(co_await admission->by_ip(client_ipv4(200)), classic);
    co_await rt::sleep(1ms);  // 30,000 ms: the classic lease is over
    // The lookup goes through the IPv6 address although the last one used IPv4: either address
    // leads to the same lease. This lookup is also what removes the lease, which is why the
    // version has moved on the next line.
    EXPECT_EQ(co_await admission->by_ip(fixtures::client_ipv6(200)), nullptr);
    EXPECT_TRUE(*versions.has_changed());
    versions.mark_unchanged();

    co_await rt::sleep(29'999ms);  // 59,999 ms
    // At 59,999 ms the Home lease is found by identity and by tunnel address. These hits and the
    // miss on address 99 remove nothing, so the version has to stay unchanged.
    EXPECT_EQ(co_await admission->by_identity(identity(1)), home.entry);
    EXPECT_EQ(co_await admission->by_ip(home.entry->lease().tunnel_ipv4), home.entry);
    EXPECT_EQ(co_await admission->by_ip(client_ipv4(99)), nullptr);
    EXPECT_FALSE(*versions.has_changed());
    co_await rt::sleep(1ms);  // 60,000 ms
    EXPECT_EQ(co_await admission->by_identity(identity(1)), nullptr);
    EXPECT_TRUE(*versions.has_changed());
    // Removing an expired Home lease also cancels its authorization, so whoever still holds that
    // authorization sees the end of the lease.
    EXPECT_TRUE(home.authorization.is_cancelled());
    // Two leases were removed and both indexes are empty, yet a single retired session remains. A
    // change to the removal path has to keep the retired entry while it clears the maps.
    auto maps = co_await admission->leases().read();
    EXPECT_TRUE(maps->by_identity().empty());
    EXPECT_TRUE(maps->by_address().empty());
    EXPECT_EQ(maps->retired_sessions().size(), 1u);
  });
}

// Follows two leases of one identity along the clock: the first is renewed at 50,000 ms, then
// replaced at 109,999 ms, and the second runs out at 169,999 ms.
TEST(GatewayAdmissionTest, RefreshRenewsOnlyTheCurrentLease) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config(), false, HomePasswordAccess::disabled());
    // The clock option puts the authorization on the virtual clock too. Its expiry can then be
    // compared with rt::now() further down.
    auto first = home_lease(identity(1), admission->address_pool(), 0, 0, {.clock = &rt::clock()}).value();
    co_await admit(*admission, first.entry);

    co_await rt::sleep(50s);
    // Without this renewal the lease would end at 60,000 ms; with it the limit moves to 50,000 +
    // 60,000 = 110,000 ms.
    EXPECT_EQ(admission_error_text(co_await admission->refresh_if_current(first.entry)), "ok");
    EXPECT_EQ(first.entry->last_renewal_ms(), 50'000u);
    const auto refreshed_until = first.authorization.expires_at().value();
    EXPECT_EQ(refreshed_until, rt::now() + 60s);  // the renewal refreshed the authorization
    // Now at 109,999 ms, the last millisecond of the renewed lease.
    co_await rt::sleep(59'999ms);
    EXPECT_EQ(co_await admission->by_identity(identity(1)), first.entry);

    // A new lease for the same identity, with the higher sequence number 1, takes the place of the
    // first one as soon as it is admitted.
    auto second = home_lease(identity(1), admission->address_pool(), 1, admission->now_milliseconds(),
                             {.clock = &rt::clock()})
                      .value();
    co_await admit(*admission, second.entry);
    // The first lease would have one millisecond left by its own times, so it is refused because
    // it is no longer the current lease. The text is the same as for a lease that ran out.
    EXPECT_EQ(admission_error_text(co_await admission->refresh_if_current(first.entry)),
              "security validation failed: client lease has expired");
    EXPECT_EQ(first.authorization.expires_at().value(), refreshed_until);  // a stale lease refreshes nothing

    // The authorization's own refusal comes back unchanged.
    second.authorization.cancel();
    EXPECT_EQ(admission_error_text(co_await admission->refresh_if_current(second.entry)),
              "Home authorization needs to be renewed");

    // At 169,999 ms the second lease is exactly 60,000 ms old. Its authorization is still
    // cancelled, but the answer is now the expiry text, so the age of the lease is judged before
    // the authorization is asked.
    co_await rt::sleep(60s);
    EXPECT_EQ(admission_error_text(co_await admission->refresh_if_current(second.entry)),
              "security validation failed: client lease has expired");
  });
}

// One notification has three effects: it raises the lease version, raises the sharing counter and
// wakes the waiter on lease_changed. The two counters register both calls, while the wake-up is
// merged.
TEST(GatewayAdmissionTest, LeaseChangesWakeRetirementOnceAndMoveBothWatches) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config(), false, HomePasswordAccess::disabled());
    auto versions = admission->lease_versions();
    // The sharing counter is compared with its value from before the calls, so the test does not
    // depend on where it starts. The lease version is compared as an absolute 2, which requires it
    // to start at 0.
    const std::uint64_t sharing_before = admission->home().sharing.counter();
    admission->notify_lease_change();
    admission->notify_lease_change();
    EXPECT_EQ(versions.borrow_and_update(), 2u);
    EXPECT_EQ(admission->home().sharing.counter(), sharing_before + 2);

    // Nobody waited: the two wake-ups are kept as one.
    rt::Notified first_wait = admission->lease_changed();
    co_await first_wait;
    // The first wait used up the stored wake-up. A second one has nothing to return for, so it has
    // to run into the one-second timeout, which passes in virtual time.
    rt::Notified later = admission->lease_changed();
    auto second_wait = co_await rt::timeout(1s, std::move(later));
    EXPECT_FALSE(second_wait);
  });
}

TEST(GatewayAdmissionTest, SharingRenewalSignalsOnlyWhatChanged) {
  // The first four fields are the input: the directory revision delivered to the device, the
  // revision the device reports back, and the hidden flag before and after the renewal. The last
  // two are the expected directory resend and the expected sharing signal.
  struct Case {
    std::uint64_t delivered;
    std::uint64_t reported;
    bool previous_hidden;
    bool hidden;
    bool resend;
    bool signalled;
  };
  // A resend is due when the reported revision is below the delivered one, as 4 is below 5; a
  // report above it, such as 9 against 5, is no reason for one. A signal is due for a resend or
  // for a flag that changed in either direction, so {5, 5, false, true} signals without a resend.
  const Case cases[] = {
      {5, 4, false, false, true, true},                                      // the device missed a directory
      {5, 5, false, false, false, false},                                    // up to date, nothing changed
      {5, 9, true, true, false, false},   {5, 5, false, true, false, true},  // the hidden flag changed
      {0, 0, true, false, false, true},
  };
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config(), false, HomePasswordAccess::disabled());
    for (const Case& c : cases) {
      // A fresh lease for each case keeps the delivered revision and the resend mark of one case
      // out of the next. The lease is not admitted, because observe_sharing_renewal is handed the
      // Home state directly.
      auto home = home_lease(identity(1), admission->address_pool(), 0, 0).value();
      home.entry->lease().home->raise_delivered_directory_revision(c.delivered);
      // The admission, and with it this counter, is shared by the cases, so each case checks the
      // difference and not the total.
      const std::uint64_t before = admission->home().sharing.counter();
      admission->observe_sharing_renewal(*home.entry->lease().home, identity(1), c.previous_hidden,
                                         c.reported, c.hidden);
      EXPECT_EQ(home.entry->lease().home->take_directory_resend(), c.resend)
          << c.delivered << " " << c.reported;
      EXPECT_EQ(admission->home().sharing.counter() - before, c.signalled ? 1u : 0u)
          << c.delivered << " " << c.reported;
    }
    // Nothing in the loop suspends. This statement is what makes the lambda a coroutine that
    // returns rt::Task.
    co_return;
  });
}

// sharing_lease has to tell two kinds of miss from a hit: identity(2) holds a classic lease
// without Home state, and identity(3) holds no lease. Both come back empty.
TEST(GatewayAdmissionTest, SharingLeaseNamesHomeLeasesOnly) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config(), false, HomePasswordAccess::disabled());
    // The hidden flag is set when the lease is built, without any renewal, and has to show up in
    // the result of sharing_lease below.
    auto home = home_lease(identity(1), admission->address_pool(), 0, 0, {.sharing_hidden = true}).value();
    co_await admit(*admission, home.entry);
    co_await admit(*admission, classic_lease(identity(2), 77, 1, 0));

    const auto shared = co_await admission->sharing_lease(identity(1));
    CO_ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(*shared->identity, identity(1));
    EXPECT_EQ(shared->home, home.entry->lease().home);
    EXPECT_TRUE(shared->hidden);
    EXPECT_FALSE(co_await admission->sharing_lease(identity(2)));
    EXPECT_FALSE(co_await admission->sharing_lease(identity(3)));
  });
}

// Two Home leases differ in their credential: identity(1) came in with a password, identity(2)
// without one. Revoking has to end the first and leave the second untouched.
TEST(GatewayAdmissionTest, PasswordRevocationRemovesPasswordLeasesOnly) {
  // Declared outside the runtime so that it outlives the run and can be read after it. At trace
  // level a stray line of any severity from this module would break the exact comparison at the
  // end.
  test_support::CapturedLog log("mesh_vpn::admission=trace");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config(), false, password_access_with(true));
    auto versions = admission->lease_versions();
    // Nothing to revoke: no log line, no signal.
    co_await admission->revoke_password_leases();
    EXPECT_FALSE(*versions.has_changed());

    // Only the generation is filled in and the token keeps its default. Having a credential is
    // what makes the lease a password lease here.
    PasswordCredential credential;
    credential.generation = admission->password_access()->current()->generation();
    auto by_password =
        home_lease(identity(1), admission->address_pool(), 0, 0, {.credential = credential}).value();
    auto listed = home_lease(identity(2), admission->address_pool(), 1, 0).value();
    co_await admit(*admission, by_password.entry);
    co_await admit(*admission, listed.entry);
    versions.mark_unchanged();

    // The same call that was silent above now finds one lease to remove, so it signals the change
    // and logs the count.
    co_await admission->revoke_password_leases();
    EXPECT_TRUE(*versions.has_changed());
    EXPECT_TRUE(by_password.authorization.is_cancelled());
    EXPECT_FALSE(listed.authorization.is_cancelled());
    EXPECT_EQ(co_await admission->by_identity(identity(1)), nullptr);
    EXPECT_EQ(co_await admission->by_identity(identity(2)), listed.entry);
    auto maps = co_await admission->leases().read();
    // The separate index of password identities has to be emptied together with the lease, or a
    // later revocation would work from an identity that has no lease.
    EXPECT_TRUE(maps->password_identities().empty());
  });
  // Exactly one line for two revocations: the first had nothing to do and stays out of the log,
  // the second reports disconnected=1.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO mesh_vpn::admission Home password clients disconnected "
                                      "because password access changed disconnected=1"}));
}

// An identity that is not on the list gets in only if three conditions hold together: a plain
// gateway, an allowlist that is switched off, and a configured password.
TEST(GatewayAdmissionTest, EnforcementIsOffOnlyForAPlainGatewayWithAPassword) {
  struct Case {
    bool plain_gateway;
    bool whitelist_enabled;
    bool password;
    bool unlisted_allowed;
  };
  // The first row meets all three conditions. Each of the next three breaks exactly one of them:
  // no password, allowlist on, not a plain gateway. The last row breaks all three.
  const Case cases[] = {
      {true, false, true, true},   {true, false, false, false}, {true, true, true, false},
      {false, false, true, false}, {false, true, false, false},
  };
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    for (const Case& c : cases) {
      auto admission = assemble_on_runtime(gateway_config({identity(1)}, c.whitelist_enabled),
                                           c.plain_gateway, password_access_with(c.password));
      auto controller = co_await admission->access_controller().read();
      // The first dereference goes through the read guard, the second through the controller
      // pointer it protects. identity(2) is the device missing from the configured list.
      EXPECT_EQ((*controller)->pub_key_allowed(identity(2)), c.unlisted_allowed)
          << c.plain_gateway << c.whitelist_enabled << c.password;
      // A listed device is allowed in every row, whether the list is enforced or not.
      EXPECT_TRUE((*controller)->pub_key_allowed(identity(1)));
    }
  });
}

// Covers the same rule for a change made at run time: switching enforcement off needs a plain
// gateway and a password, while switching it on is accepted without either.
TEST(GatewayAdmissionTest, AllowlistCanBeTurnedOffOnlyOnAPlainGatewayWithAPassword) {
  struct Case {
    bool plain_gateway;
    bool password;
    bool enforce;
    std::string_view outcome;
  };
  // The first two refusals lack one condition each: a password without a plain gateway, then a
  // plain gateway without a password. The last two rows enforce the list, again with just one or
  // none of the conditions.
  const Case cases[] = {
      {false, true, false, "security validation failed: Device allowlist cannot be disabled"},
      {true, false, false, "security validation failed: Device allowlist cannot be disabled"},
      {true, true, false, "ok"},
      {false, false, true, "ok"},
      {true, false, true, "ok"},
  };
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    for (const Case& c : cases) {
      // Each case starts from a list with identity(1) and tries to install one with identity(2),
      // so the two identities show afterwards which list is in force.
      auto admission = assemble_on_runtime(gateway_config({identity(1)}), c.plain_gateway,
                                           password_access_with(c.password));
      std::vector<std::string> list{identity(2)};
      EXPECT_EQ(admission_error_text(co_await admission->update_whitelist(c.enforce, std::move(list))),
                c.outcome);
      auto controller = co_await admission->access_controller().read();
      // A refusal leaves the old list in place.
      EXPECT_EQ((*controller)->pub_key_allowed(identity(1)), c.outcome != "ok" || !c.enforce);
      // identity(2) gets in after every success: in the third row because nothing is enforced, in
      // the last two because it is on the new list. identity(1) is shut out in those last two
      // alone.
      EXPECT_EQ((*controller)->pub_key_allowed(identity(2)), c.outcome == "ok");
    }
  });
}

// All three identities are on the list at first, but identity(3) holds its lease through a
// password. Replacing the list has to end the classic and the listed Home lease and keep the
// password lease.
TEST(GatewayAdmissionTest, RemovingADeviceEndsItsListedLeasesButNotPasswordOnes) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto admission = assemble_on_runtime(gateway_config({identity(1), identity(2), identity(3)}), false,
                                         password_access_with(true));
    PasswordCredential credential;
    credential.generation = admission->password_access()->current()->generation();
    const auto classic = classic_lease(identity(1), 150, 0, 0);
    auto listed = home_lease(identity(2), admission->address_pool(), 1, 0).value();
    auto by_password =
        home_lease(identity(3), admission->address_pool(), 2, 0, {.credential = credential}).value();
    const ClientLeaseHandle admitted[] = {classic, listed.entry, by_password.entry};
    for (const ClientLeaseHandle& lease : admitted) co_await admit(*admission, lease);

    // A list that does not normalize changes nothing.
    std::vector<std::string> broken{identity(1), "AAAA"};
    EXPECT_EQ(admission_error_text(co_await admission->update_whitelist(true, std::move(broken))),
              "configuration error: invalid client identity: Invalid key length");
    EXPECT_EQ(co_await admission->by_identity(identity(1)), classic);

    auto versions = admission->lease_versions();
    // The spaces and the tab around an entry are trimmed and the empty entry is dropped; otherwise
    // this list would be refused like the one before.
    std::vector<std::string> replacement{" " + identity(4) + "\t", ""};
    EXPECT_EQ(admission_error_text(co_await admission->update_whitelist(true, std::move(replacement))), "ok");
    EXPECT_TRUE(*versions.has_changed());
    // Leaving the maps is not enough, since others may still hold the handle. The revoked lease
    // carries REVOKED_MS as its last renewal, which such a holder can read.
    EXPECT_EQ(classic->last_renewal_ms(), REVOKED_MS);
    EXPECT_EQ(listed.entry->last_renewal_ms(), REVOKED_MS);
    EXPECT_TRUE(listed.authorization.is_cancelled());
    EXPECT_EQ(co_await admission->by_identity(identity(1)), nullptr);
    EXPECT_EQ(co_await admission->by_identity(identity(2)), nullptr);
    // The password lease survives although identity(3) is missing from the new list. The
    // controller below refuses the same identity, so a running lease and the right to be admitted
    // by the list are separate things.
    EXPECT_EQ(co_await admission->by_identity(identity(3)), by_password.entry);
    EXPECT_FALSE(by_password.authorization.is_cancelled());
    auto controller = co_await admission->access_controller().read();
    EXPECT_TRUE((*controller)->pub_key_allowed(identity(4)));
    EXPECT_FALSE((*controller)->pub_key_allowed(identity(3)));
  });
}

// Compares two freshly assembled admissions: one limited to the LAN with a display name and no
// password, and one with default settings and a password.
TEST(GatewayAdmissionTest, HomeStateStartsFromTheConfiguration) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    auto config = gateway_config({}, true, config::HostAccessMode::LanOnly);
    config.vantorel = config::VantorelHostConfig{{}, "Kitchen host"};
    auto admission = assemble_on_runtime(config, false, HomePasswordAccess::disabled());
    EXPECT_EQ(admission->home().display_name, std::optional<std::string>("Kitchen host"));
    {
      // The three guards live in their own block, so they are released before the admission is
      // used again. The policy and the transport start unset, whereas the resolver list exists and
      // is empty.
      const auto policy = co_await admission->home().host_policy.read();
      const auto resolvers = co_await admission->home().fallback_resolvers.read();
      const auto transport = co_await admission->home().resolver_transport.read();
      EXPECT_FALSE(policy->has_value());
      EXPECT_TRUE((*resolvers)->empty());
      EXPECT_FALSE(transport->has_value());
    }
    // The refusal carries its reason, so the expected value has to match in the reason as well as
    // in being a refusal.
    EXPECT_EQ(admission->home_internet_access(),
              home::HomeInternetAccess::refused(home::HomeInternetRefusal::HostLanOnly));
    EXPECT_FALSE(admission->password_access_active());
    // Assembling reserves no addresses: the whole range is free until leases are built.
    EXPECT_EQ(admission->address_pool()->free_count(), CLIENT_ADDRESS_COUNT);

    // Without the LAN limit Home internet access is available, and without the host section the
    // display name is absent, not an empty string.
    auto open = assemble_on_runtime(gateway_config(), false, password_access_with(true));
    EXPECT_EQ(open->home_internet_access(), home::HomeInternetAccess::available());
    EXPECT_TRUE(open->password_access_active());
    EXPECT_EQ(open->home().display_name, std::nullopt);
  });
}

}  // namespace
}  // namespace mesh_vpn::admission
