// Home admission preparation as a table on the virtual clock: each check in its order with
// its refusal and text, errors of the endpoint checks, and the requests that reach a pending
// lease. Every refusal carries the request's attempt id.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../home/home_fixtures.hpp"
#include "admission/home_admission/preparation.hpp"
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

// The table relies on this verifier matching "correct horse battery" and rejecting "wrong horse".
// The small cost parameters keep each check quick.
constexpr std::string_view PREPARATION_VERIFIER =
    "$argon2id$v=19$m=8,t=1,p=1$Zml4ZWRzYWx0MTIzNDU2Nw$Wlen3lFbl9tg/ebZ7BRzIqaAJNu+m82spHxIuqVAP80";

// The mesh pool: binding fails from the given call on (0: never).
class FakeAdmissionPool final : public HomeAdmissionPool {
 public:
  explicit FakeAdmissionPool(int refuse_from_bind) : refuse_from_(refuse_from_bind) {}
  VpnResult<void> bind_home_endpoint(std::string_view,
                                     const home_authorization::AuthenticatedEndpoint&) const override {
    // Counted before the comparison, so the first call is number 1. With refuse_from_bind 2, the
    // first call succeeds and the second and later ones fail. The counter is mutable because the
    // interface method is const.
    ++binds_;
    if (refuse_from_ != 0 && binds_ >= refuse_from_) return std::unexpected(gone());
    return {};
  }
  VpnResult<void> validate_home_endpoint(std::string_view,
                                         const home_authorization::AuthenticatedEndpoint&) const override {
    // Succeeds for every endpoint, so an endpoint error in these tests can come only from a bind
    // call.
    return {};
  }
  static VpnError gone() { return VpnError::security("Home payload has no matching live authenticated endpoint"); }

 private:
  int refuse_from_;
  mutable int binds_ = 0;
};

class FakeNetworkCheck final : public HomeNetworkCheck {
 public:
  explicit FakeNetworkCheck(bool fails) : fails_(fails) {}
  rt::Task<VpnResult<void>> revalidate(const home::HostHomePolicy&) const override {
    // This text names the interface, but the table expects "Home network requires review" instead:
    // preparation turns the error into an InvalidPolicy rejection and doesn't pass the detail on
    // to the device.
    if (fails_) co_return std::unexpected(VpnError::state("selected home interface en0 is missing"));
    co_return VpnResult<void>();
  }

 private:
  bool fails_;
};

class FakeHostGate final : public HomeHostGate {
 public:
  explicit FakeHostGate(std::optional<home::HomeAccessDenial> denial) : denial_(denial) {}
  // No value means that the host has no objection. A denial is returned on each call and never
  // changes during a case.
  std::optional<home::HomeAccessDenial> admission_denial() const override { return denial_; }

 private:
  std::optional<home::HomeAccessDenial> denial_;
};

// Not the attempt that created the fixtures' leases.
home::HomeAttemptId preparation_attempt() {
  // A fixed value lets the same id be built twice, once for the request and once to compare with
  // the id in the rejection.
  home::HomeAttemptId::Bytes bytes{};
  bytes.fill(0x44);
  return *home::HomeAttemptId::create(bytes);
}

// The defaults describe a request that is admitted, and each case overrides only what it is about.
// Designated initializers must follow the declaration order, so moving a field here can break the
// table.
struct PreparationCase {
  const char* name;
  std::string expected;
  std::uint16_t version = 1;
  // Supported capabilities may exceed 0x1f but must cover it: 0xff passes, while 0x0f lacks bit
  // 0x10 and is refused. Required capabilities may not go beyond it: 0x3f asks for bit 0x20 and is
  // refused.
  std::uint64_t supported = 0x1f;
  std::uint64_t required = 0x1f;
  std::optional<home::HomeAccessDenial> host_denial = std::nullopt;
  bool listed = true;
  // Whether the host accepts an access password at all; the field below is what the device sends.
  // An unlisted device gets a different refusal for each combination.
  bool password_access = false;
  std::optional<std::string_view> password = std::nullopt;
  home::HomeConnectionMode mode = home::HomeConnectionMode::HomeOnly;
  config::HostAccessMode host_access = config::HostAccessMode::Internet;
  // When false, the policy slot is left as assembled, which shows whether a refusal is reached
  // before the policy is needed.
  bool policy = true;
  // Separate from host_access: either one can refuse Home and Internet, and both lead to the same
  // refusal text.
  bool allow_home_internet = true;
  bool network_fails = false;
  int refuse_from_bind = 0;
  // Zero means that the request names no generation.
  std::uint64_t known_generation = 0;
  bool current_lease = false;  // identity(1) holds a Home lease already
};

std::string preparation_text(const VpnResult<HomePreparation>& prepared, const home::HomeAttemptId& attempt) {
  if (!prepared) return "error: " + to_string(prepared.error());
  if (std::holds_alternative<PendingHomeAdmission>(*prepared)) {
    // Looks at the request kept in the lease. A password must not survive there, so both the
    // password admission and the listed device that sent one are expected to read plain "pending".
    const auto& request = std::get<PendingHomeAdmission>(*prepared).lease()->lease().home->request();
    return request.access_password ? "pending, with a stored password" : "pending";
  }
  if (std::holds_alternative<CurrentAdmission>(*prepared)) return "current";
  const auto& rejection = std::get<HomeRejection>(*prepared);
  std::string text = home::debug_string(rejection.reason) + ": " + rejection.message;
  // Added only on a mismatch, so an expected text without this suffix also asserts that the
  // rejection carries the request's own attempt id.
  if (rejection.attempt_id != attempt) text += " (another attempt)";
  // The generation is shown only together with a session id, as in the case of a second initial,
  // which expects generation 3.
  if (rejection.current_session_id) text += " (current session, generation " + std::to_string(rejection.policy_generation) + ")";
  return text;
}

TEST(HomePreparationTest, ChecksInOrderWithEveryRefusalText) {
  using M = home::HomeConnectionMode;
  const std::string not_configured = "UpdateRequired: Home policy is not configured";
  const std::string update = "UpdateRequired: Home protocol capabilities require an update";
  const std::string lan_only = "HomeInternetRefused(HostLanOnly): This home host allows only home network access";
  const std::string gone =
      "error: security validation failed: Home payload has no matching live authenticated endpoint";
  // Several cases break two things at once to pin down the order. "endpoint gone at once" also
  // sends version 2 and still gets the endpoint error, so binding precedes the capability check.
  // The wrong password case has no policy, so the password is judged first. Likewise the unlinked
  // host is reported before the unlisted device. Bind limits 1, 2 and 3 place the endpoint loss at
  // three successive points.
  const PreparationCase cases[] = {
      {.name = "a listed device", .expected = "pending"},
      {.name = "extra supported capabilities", .expected = "pending", .supported = 0xff},
      {.name = "version 2", .expected = update, .version = 2},
      {.name = "more required capabilities", .expected = update, .required = 0x3f},
      {.name = "missing supported capabilities", .expected = update, .supported = 0x0f},
      {.name = "endpoint gone at once", .expected = gone, .version = 2, .refuse_from_bind = 1},
      {.name = "host not linked", .expected = "AccessDenied(Some(HostNotLinked)): This home host is not linked to a "
                                              "Vantorel account. Open the host administration and link it, then retry.",
       .host_denial = home::HomeAccessDenial::HostNotLinked, .listed = false},
      {.name = "host not ready", .expected = "AccessDenied(Some(PolicyPending)): This home host is not ready. Start "
                                             "the host and retry.",
       .host_denial = home::HomeAccessDenial::PolicyPending},
      {.name = "unlisted without a password",
       .expected = "AccessDenied(Some(DeviceNotAllowed)): This device is not allowed", .listed = false},
      {.name = "unlisted with a password",
       .expected = "AccessDenied(Some(DeviceNotAllowed)): This home host does not accept an access password",
       .listed = false, .password = "correct horse battery"},
      {.name = "listed, Home and Internet on a LAN-only host", .expected = lan_only, .mode = M::HomeInternet,
       .host_access = config::HostAccessMode::LanOnly, .policy = false},
      {.name = "password admission, Home and Internet on a LAN-only host", .expected = lan_only, .listed = false,
       .password_access = true, .mode = M::HomeInternet, .host_access = config::HostAccessMode::LanOnly},
      {.name = "endpoint gone while joining", .expected = gone, .refuse_from_bind = 2},
      {.name = "endpoint gone once joined", .expected = gone, .refuse_from_bind = 3},
      {.name = "password admission without a password",
       .expected = "PasswordRequired: Enter the access password for this home", .listed = false,
       .password_access = true},
      {.name = "password admission, wrong password",
       .expected = "PasswordRejected: The access password for this home is not correct", .listed = false,
       .password_access = true, .password = "wrong horse", .policy = false},
      {.name = "password admission", .expected = "pending", .listed = false, .password_access = true,
       .password = "correct horse battery"},
      {.name = "a listed device's password is dropped", .expected = "pending", .password = "anything"},
      {.name = "no host policy", .expected = not_configured, .policy = false},
      {.name = "home network changed", .expected = "InvalidPolicy: Home network requires review",
       .network_fails = true},
      {.name = "a second initial", .expected = "ReconnectRequired: Reconnect to the current Home session (current "
                                               "session, generation 3)",
       .current_lease = true},
      {.name = "a known generation that changed",
       .expected = "StalePolicy: Home policy generation changed", .known_generation = 2},
      {.name = "Home and Internet refused by the policy", .expected = lan_only, .mode = M::HomeInternet,
       .allow_home_internet = false},
  };
  for (const PreparationCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      auto access = c.password_access ? *HomePasswordAccess::create(PREPARATION_VERIFIER) : HomePasswordAccess::disabled();
      std::vector<std::string> listed;
      // An empty list leaves identity 1 unlisted, so only a password can admit it.
      if (c.listed) listed.push_back(fixtures::identity(1));
      auto config = fixtures::gateway_config(listed, true, c.host_access);
      auto admission = GatewayAdmission::assemble(config, false, nullptr, access, rt::clock());
      if (c.policy) {
        // A request that names known generation 2 is stale against this policy, while one that
        // names none is accepted.
        auto policy = home::testing::host_policy();  // generation 3
        policy.allow_home_internet = c.allow_home_internet;
        auto slot = co_await admission->home().host_policy.write();
        *slot = policy;
      }
      // The held lease was created by a different attempt id, so the Initial request below counts
      // as a second one and not as a retransmission of the first.
      if (c.current_lease) {
        auto held = fixtures::home_lease(fixtures::identity(1), admission->address_pool(), 0, 0, {.clock = &rt::clock()});
        co_await fixtures::admit(*admission, held->entry);
      }
      home::HomeConnectRequest request{.attempt_id = preparation_attempt()};
      request.version = c.version;
      request.supported_capabilities = c.supported;
      request.required_capabilities = c.required;
      request.mode = c.mode;
      request.operation = Op::Initial;
      // Left unset for zero, so that a request without a known generation is distinct from one
      // that names an old one.
      if (c.known_generation != 0) request.known_policy_generation = home::HomePolicyGeneration::create(c.known_generation).value();
      // The result is dereferenced unchecked, so any password put in the table must be one that
      // HomeAccessPassword accepts.
      if (c.password) request.access_password = *home::HomeAccessPassword::create(*c.password);
      home_authorization::AuthenticatedEndpoint endpoint;
      endpoint.expires_at = rt::now() + 1h;
      endpoint.session_id.fill(0x55);

      // Built anew for each case, because the pool counts its bind calls and the limits in the
      // table assume a count starting at zero.
      const FakeAdmissionPool pool(c.refuse_from_bind);
      const FakeNetworkCheck network(c.network_fails);
      const FakeHostGate gate(c.host_denial);
      {
        // The outcome lives only in this inner block. A pending one has to be destroyed before the
        // gates are counted below.
        const auto prepared = co_await prepare_home_admission(*admission, pool, network, fixtures::identity(1),
                                                              std::move(request), endpoint, &gate);
        EXPECT_EQ(preparation_text(prepared, preparation_attempt()), c.expected);
      }
      // Every outcome has let go of the identity's transaction by now.
      EXPECT_EQ(transaction_gate_count(admission->home()), 0u);
    });
  }
}

// Refusals before the allowed-device and internet checks come without waiting for the
// identity's transaction, which another admission holds.
TEST(HomePreparationTest, EarlyRefusalsDoNotWaitForTheTransaction) {
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    // The LAN-only setting in the configuration is enough for the early refusal; no host policy is
    // installed in this test.
    auto config = fixtures::gateway_config({fixtures::identity(1)}, true, config::HostAccessMode::LanOnly);
    auto admission = GatewayAdmission::assemble(config, false, nullptr, HomePasswordAccess::disabled(), rt::clock());
    // Kept to the end of the test, so any preparation that needs identity 1's transaction can't
    // proceed.
    auto held = co_await join_transaction(admission->home(), fixtures::identity(1));
    CO_ASSERT_TRUE(held.has_value());
    home::HomeConnectRequest request{.attempt_id = preparation_attempt()};
    request.version = 1;
    request.supported_capabilities = request.required_capabilities = 0x1f;
    request.mode = home::HomeConnectionMode::HomeInternet;
    const FakeAdmissionPool pool(0);
    const FakeNetworkCheck network(false);
    const home_authorization::AuthenticatedEndpoint endpoint;
    // The timeout adds an outer layer: an empty result means that preparation was still waiting,
    // whereas a refusal is a value inside it. The ten seconds pass on the virtual clock. The
    // request is copied, not moved, because it is used again below.
    auto prepared = co_await rt::timeout(
        10s, prepare_home_admission(*admission, pool, network, fixtures::identity(1), request, endpoint, nullptr));
    CO_ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(preparation_text(*prepared, preparation_attempt()),
              "HomeInternetRefused(HostLanOnly): This home host allows only home network access");

    request.mode = home::HomeConnectionMode::HomeOnly;  // now it must wait
    // Home only gives the configuration nothing to refuse early, so preparation goes on to the
    // held transaction and the timeout ends it.
    auto waited = co_await rt::timeout(
        10s, prepare_home_admission(*admission, pool, network, fixtures::identity(1), request, endpoint, nullptr));
    EXPECT_FALSE(waited.has_value());
  });
}

}  // namespace
}  // namespace mesh_vpn::admission::home_admission
