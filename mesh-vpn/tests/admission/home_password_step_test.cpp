// The access password step of Home admission on the virtual clock: the order of its checks
// with every refusal's text, the renewal fast path that costs one keyed digest, and the
// attempt accounting.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "admission/home_admission/password_step.hpp"
#include "admission_fixtures.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::admission::home_admission {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Kind = home::HomeRejectionReason::Kind;

// "correct horse battery" under Argon2id with tiny parameters.
constexpr std::string_view STEP_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";
// The password that STEP_VERIFIER accepts. The tests use "wrong horse" where the verification has
// to fail.
constexpr std::string_view STEP_PASSWORD = "correct horse battery";

// The access object is kept next to the admission so that tests can reach its verifier, its gate
// and its limiter directly.
struct StepScene {
  std::shared_ptr<HomePasswordAccess> access;
  std::shared_ptr<GatewayAdmission> admission;
};

// The scene and the admission share one access object, so what a step does to the limiter can be
// read through scene.access.
StepScene step_scene(bool password_access) {
  auto access = password_access ? *HomePasswordAccess::create(STEP_VERIFIER) : HomePasswordAccess::disabled();
  auto admission = GatewayAdmission::assemble(fixtures::gateway_config(), false, nullptr, access, rt::clock());
  return {access, admission};
}

// Leaves the password and the session out of the request when they are not given, which is how the
// tests express a missing one. A given password has to be one that HomeAccessPassword::create
// accepts, since the result is dereferenced unchecked.
home::HomeConnectRequest step_request(home::HomeAdmissionOperation operation,
                                      std::optional<std::string_view> password,
                                      std::optional<home::HomeSessionId> session = std::nullopt) {
  home::HomeConnectRequest request{.attempt_id = fixtures::attempt_id()};
  request.operation = operation;
  request.session_id = session;
  if (password) request.access_password = *home::HomeAccessPassword::create(*password);
  return request;
}

// Admits identity(1) with a Home lease carrying the current verifier's credential for the
// password; its session is fixtures::session_id(1).
rt::Task<void> admit_password_lease(StepScene& scene, std::string_view password) {
  // The credential is made from the verifier that is current now. If the verifier is replaced
  // afterwards, the lease keeps the old token and generation.
  const auto verifier = scene.access->current();
  PasswordCredential credential{verifier->credential_token(password), verifier->generation()};
  auto lease = fixtures::home_lease(fixtures::identity(1), scene.admission->address_pool(), 0,
                                    scene.admission->now_milliseconds(), {.credential = credential});
  co_await fixtures::admit(*scene.admission, lease->entry);
}

// A step can end in three ways: an error, a refusal with reason and message, or a credential. The
// prefixes keep an error from passing for a refusal in the comparisons.
std::string outcome_text(const VpnResult<PasswordStepOutcome>& outcome) {
  if (!outcome) return "error: " + to_string(outcome.error());
  if (const auto* refusal = std::get_if<HomeRefusal>(&*outcome)) {
    return home::debug_string(refusal->reason) + ": " + std::string(refusal->message);
  }
  return "accepted";
}

// The limiter is lent to the callback for the length of the call, so the count is taken out and
// not a reference to the limiter.
std::size_t failures_tracked(const HomePasswordAccess& access) {
  return access.read_limiter([](const password_access::AttemptLimiter& limiter) { return limiter.tracked_keys(); });
}

// The table fixes the order: a renewal first needs a matching lease, then password access has to
// exist, then a password has to be given, and the verification comes last. A request that fails
// several checks gets the text of the earliest.
TEST(HomePasswordStepTest, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    bool password_access;
    bool password_lease;  // identity(1) holds a lease admitted with STEP_PASSWORD
    home::HomeConnectRequest request;
    std::string expected;
    std::size_t failures;  // limiter keys tracked afterwards
  };
  using Op = home::HomeAdmissionOperation;
  const std::string stale = "StaleSession: Home session expired";
  const std::string no_access = "AccessDenied(Some(DeviceNotAllowed)): This home host does not accept an access password";
  // Just the two wrong passwords leave a key in the limiter; refusals from the earlier checks cost
  // nothing, and a right password leaves no key behind. The replace row carries no session and
  // still gets as far as the verification, so the session check belongs to renewals.
  const Case cases[] = {
      {"renew without a lease", true, false, step_request(Op::Renew, STEP_PASSWORD, fixtures::session_id(1)), stale, 0},
      {"renew of another session", true, true, step_request(Op::Renew, STEP_PASSWORD, fixtures::session_id(2)), stale, 0},
      {"renew without a session", true, true, step_request(Op::Renew, STEP_PASSWORD), stale, 0},
      // The lease check comes before password access is even looked at.
      {"renew, no password access", false, false, step_request(Op::Renew, std::nullopt), stale, 0},
      {"no password access", false, false, step_request(Op::Initial, STEP_PASSWORD), no_access, 0},
      {"no password", true, false, step_request(Op::Initial, std::nullopt),
       "PasswordRequired: Enter the access password for this home", 0},
      {"wrong password", true, false, step_request(Op::Initial, "wrong horse"),
       "PasswordRejected: The access password for this home is not correct", 1},
      {"right password", true, false, step_request(Op::Initial, STEP_PASSWORD), "accepted", 0},
      {"renewal of a password lease", true, true, step_request(Op::Renew, STEP_PASSWORD, fixtures::session_id(1)),
       "accepted", 0},
      {"replace of a password lease, wrong password", true, true, step_request(Op::Replace, "wrong horse"),
       "PasswordRejected: The access password for this home is not correct", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      // Every case gets its own scene, so failures counted in one case do not show up in the next.
      StepScene scene = step_scene(c.password_access);
      // The rows that ask for a lease also have password access, because the lease's credential is
      // made from a current verifier.
      if (c.password_lease) co_await admit_password_lease(scene, STEP_PASSWORD);
      const auto outcome = co_await password_lease_access(*scene.admission, fixtures::identity(1), c.request);
      EXPECT_EQ(outcome_text(outcome), c.expected);
      EXPECT_EQ(failures_tracked(*scene.access), c.failures);
      // Acceptance hands back the credential for the new lease. It has to equal the one derived
      // from the current verifier, whether the password was verified or recognized from the
      // existing lease.
      if (outcome && std::holds_alternative<PasswordCredential>(*outcome)) {
        const auto verifier = scene.access->current();
        EXPECT_EQ(std::get<PasswordCredential>(*outcome),
                  (PasswordCredential{verifier->credential_token(STEP_PASSWORD), verifier->generation()}));
      }
    });
  }
}

// The renewal of a password lease with its password takes no verification permit and leaves
// the limiter alone: one keyed digest and no Argon2.
TEST(HomePasswordStepTest, ARenewalWithTheSamePasswordNeedsNoVerification) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    StepScene scene = step_scene(true);
    co_await admit_password_lease(scene, STEP_PASSWORD);
    // Takes every permit at once and holds them to the end of the test, so both renewals below run
    // with the gate shut.
    auto permits = scene.access->verification_gate().try_acquire(password_access::VERIFICATION_PERMITS);
    CO_ASSERT_TRUE(permits.has_value());  // a verification would wait for these forever
    auto step = password_lease_access(*scene.admission, fixtures::identity(1),
                                      step_request(home::HomeAdmissionOperation::Renew, STEP_PASSWORD,
                                                   fixtures::session_id(1)));
    // The timeout turns a step that waits at the gate into an empty result after ten virtual
    // seconds, so the test fails instead of hanging.
    const auto outcome = co_await rt::timeout(10s, std::move(step));
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome_text(*outcome), "accepted");
    // The step was accepted without being counted as an attempt, so frequent renewals do not use
    // up what the limiter grants the device.
    EXPECT_EQ(scene.access->read_limiter([](const auto& limiter) { return limiter.recent_attempts(); }), 0u);

    // A password changed since: the old lease's renewal is stale before any password check.
    CO_ASSERT_TRUE(scene.access->replace(STEP_VERIFIER).has_value());
    auto stale = password_lease_access(*scene.admission, fixtures::identity(1),
                                       step_request(home::HomeAdmissionOperation::Renew, STEP_PASSWORD,
                                                    fixtures::session_id(1)));
    const auto refused = co_await rt::timeout(10s, std::move(stale));
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(outcome_text(*refused), "StaleSession: Home session expired");
  });
}

// Once the limiter refuses an identity, further attempts are Busy without a verification;
// its window lets them through again.
TEST(HomePasswordStepTest, LimitedAttemptsAreBusyWithoutVerification) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    StepScene scene = step_scene(true);
    const auto wrong = step_request(home::HomeAdmissionOperation::Initial, "wrong horse");
    std::string last;
    int verified = 0;
    // The bound of ten ends the loop even if the limiter never steps in; the checks after it would
    // then fail.
    for (int attempt = 0; attempt < 10; ++attempt) {
      last = outcome_text(co_await password_lease_access(*scene.admission, fixtures::identity(1), wrong));
      // Leaves before the counter goes up, so verified holds the attempts that reached the
      // password check. Five are rejected as wrong and the sixth is Busy.
      if (last.starts_with("Busy")) break;
      ++verified;
    }
    EXPECT_EQ(last, "Busy: Too many wrong access passwords. Wait a minute and try again");
    EXPECT_EQ(verified, 5);
    // With the gate emptied, an attempt that still wanted a verification would run into the
    // timeout. Getting Busy here shows that the limiter is asked before the gate.
    auto permits = scene.access->verification_gate().try_acquire(password_access::VERIFICATION_PERMITS);
    CO_ASSERT_TRUE(permits.has_value());
    auto limited = password_lease_access(*scene.admission, fixtures::identity(1), wrong);
    const auto busy = co_await rt::timeout(10s, std::move(limited));
    CO_ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(outcome_text(*busy), last);
    // The permits have to go back before the last attempt, which does need a verification.
    permits->release();

    // One second more than the minute named in the message. After it the same identity gets in
    // with the right password, so the earlier failures no longer hold it back.
    co_await rt::sleep(61s);
    const auto right = step_request(home::HomeAdmissionOperation::Initial, STEP_PASSWORD);
    EXPECT_EQ(outcome_text(co_await password_lease_access(*scene.admission, fixtures::identity(1), right)),
              "accepted");
  });
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
