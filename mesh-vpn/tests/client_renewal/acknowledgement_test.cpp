/*
 * Checks both ends of a client renewal: encoding the request, which makes its attempt id the
 * pending one on the authorization handle, and judging the host's acceptance against that handle.
 * The acceptance table starts each case from a matching answer, alters it or refuses its endpoint,
 * and then checks the result together with its effects on expiry, bound endpoint, evidence and
 * telemetry. The virtual clock makes the 30 s wait and the 60 s lifetime exact.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "../client_admission/client_fixtures.hpp"
#include "service/home/client_renewal.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::testing {
namespace renewal_acknowledgement_tests {

using platform::runtime::Task;

// Binds a new handle for a StrictHome admission to the given endpoint. Its lifetime counts from
// this call: without a renewal the table below expects it to expire 60 s later.
home::ClientAuthorization client_authorization(const home::AuthenticatedEndpoint& endpoint) {
  return home::ClientAuthorization::bind(home_authorization::HomeAuthorizationHandle::create(
      packet::testing::home_admission(values::HomeDnsPolicyKind::StrictHome), endpoint, true, rt::clock()));
}

TEST(HomeRenewalEncoding, RenewCarriesTheAdmissionAndBecomesThePendingAttempt) {
  test_support::run_on_virtual_clock([]() -> Task<void> {
    const home::ClientAuthorization authorization = client_authorization(host_endpoint(1));
    const auto& handle = authorization.handle;
    // Encoding changes the handle even through a const reference. The two calls have equal
    // arguments, so only their attempt ids can tell which of them is pending.
    const auto first = home::encode_home_renewal(handle, 9, true).value();
    const auto second = home::encode_home_renewal(handle, 9, true).value();
    auto decode = [](const std::vector<std::uint8_t>& bytes) {
      return std::get<values::HomeConnectRequest>(control::home::decode_home_for_host(bytes).value());
    };
    const values::HomeConnectRequest request = decode(second);
    const values::HomeAdmission& admission = handle.admission();
    EXPECT_EQ(request.version, 1);
    EXPECT_EQ(request.supported_capabilities, 0x1fu);
    EXPECT_EQ(request.required_capabilities, 0x1fu);
    EXPECT_EQ(request.operation, values::HomeAdmissionOperation::Renew);
    EXPECT_EQ(request.mode, admission.policy.mode);
    EXPECT_TRUE(request.strict_dns);
    // A renewal refers to the running session and the policy generation it knows, which is why no
    // password goes with it below.
    EXPECT_EQ(request.session_id, admission.session_id);
    EXPECT_EQ(request.known_policy_generation, admission.policy.generation);
    EXPECT_EQ(request.access_password, std::nullopt);
    // This and the directory revision are the last two arguments of the encoding call, true and 9,
    // carried over unchanged.
    EXPECT_TRUE(request.sharing_hidden);
    EXPECT_EQ(request.directory_revision, 9u);
    // The later encoding replaced the earlier attempt.
    EXPECT_TRUE(handle.matches_renewal_attempt(request.attempt_id));
    EXPECT_FALSE(handle.matches_renewal_attempt(decode(first).attempt_id));
    handle.cancel();
    // A cancelled handle can't be renewed: the caller gets an error kind that asks for a new
    // admission.
    auto refused = home::encode_home_renewal(handle, 9, true);
    EXPECT_EQ(refused.error().kind(), VpnError::Kind::HomeReadmissionRequired);
    // The refusal came before any new attempt was registered, so the second id is still the
    // pending one.
    EXPECT_TRUE(handle.matches_renewal_attempt(request.attempt_id));
    co_return;
  });
}

TEST(HomeRenewalAcknowledgement, AcceptanceTable) {
  using Expected = std::variant<bool, std::string>;
  // A bool in expected means the call succeeds: true for a renewal that was applied, false for an
  // answer to some other attempt, which is passed over without an error. A string is the exact
  // text of the error.
  struct Case {
    std::string name;
    std::function<void(values::HomeAdmission&)> change;
    bool refuse_endpoint;
    Expected expected;
  };
  const std::string changed = "security validation failed: Home renewal acknowledgement changed admission";
  const Case cases[] = {
      {"the pending attempt", [](values::HomeAdmission&) {}, false, true},
      {"host name and directory flag are not compared",
       [](values::HomeAdmission& a) {
         a.host_name = "elsewhere";
         a.directory_available = true;
       },
       false, true},
      {"another attempt",
       [](values::HomeAdmission& a) { a.attempt_id = values::HomeAttemptId::create({8}).value(); }, false,
       false},
      {"session", [](values::HomeAdmission& a) { a.session_id = values::HomeSessionId::create({8}).value(); },
       false, changed},
      {"tunnel IPv4",
       [](values::HomeAdmission& a) { a.tunnel_ip = platform::net::parse_ip("10.77.0.6").value(); }, false,
       changed},
      {"tunnel IPv6",
       [](values::HomeAdmission& a) { a.tunnel_ipv6 = platform::net::parse_ip("fd3a:51c8:92b4::6").value(); },
       false, changed},
      {"policy generation",
       [](values::HomeAdmission& a) {
         a.policy.generation = values::HomePolicyGeneration::create(4).value();
       },
       false, changed},
      {"DNS policy",
       [](values::HomeAdmission& a) {
         // Replaces the whole policy by one built for another DNS kind, so whatever else depends
         // on that kind changes with it.
         a.policy = packet::testing::home_admission(values::HomeDnsPolicyKind::CurrentNetwork).policy;
       },
       false, changed},
      {"routes",
       [](values::HomeAdmission& a) {
         a.policy.routes = values::share_networks({platform::net::parse_net("192.168.1.0/24").value()});
       },
       false, changed},
      {"endpoint without a live session", [](values::HomeAdmission&) {}, true,
       "security validation failed: Home payload has no matching live authenticated endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> Task<void> {
      // Everything is built anew for each case, since an applied renewal alters the handle, the
      // telemetry and the mesh counters.
      FakeClientMesh mesh;
      auto telemetry = telemetry::Telemetry::create(rt::clock());
      const home::AuthenticatedEndpoint first_endpoint = host_endpoint(1);
      const home::ClientAuthorization authorization = client_authorization(first_endpoint);
      EXPECT_TRUE(telemetry->bind_home_dns(authorization.dns_telemetry).has_value());
      const auto encoded = home::encode_home_renewal(authorization.handle, 0, false).value();
      // Internet access is filled in so that its arrival in telemetry shows at the end whether the
      // acceptance was applied.
      control::home::HomeAcceptedMessage accepted{.admission = authorization.handle.admission(),
                                                  .observation = std::nullopt,
                                                  .internet = values::HomeInternetAccess::available()};
      // Takes the id from the encoded request, because that is the one the handle now holds as
      // pending.
      accepted.admission.attempt_id =
          std::get<values::HomeConnectRequest>(control::home::decode_home_for_host(encoded).value())
              .attempt_id;
      // Has to come after the id is set, or the case with another attempt would be overwritten and
      // match again.
      c.change(accepted.admission);
      if (c.refuse_endpoint) mesh.endpoint_refusals = {true};
      // Moves the clock so that a renewed expiry differs from the old one; with no time passed
      // both would be equal.
      co_await rt::sleep(30s);
      const home::AuthenticatedEndpoint answer_endpoint = host_endpoint(2);
      auto acknowledged =
          home::acknowledge_home_renewal(mesh, GATEWAY, answer_endpoint, authorization, accepted, *telemetry);
      const bool applied = std::holds_alternative<bool>(c.expected) && std::get<bool>(c.expected);
      if (const auto* text = std::get_if<std::string>(&c.expected)) {
        EXPECT_FALSE(acknowledged.has_value());
        // EXPECT_FALSE does not stop the test, so error() is read only if there is one.
        if (!acknowledged) {
          EXPECT_EQ(to_string(acknowledged.error()), *text);
        }
      } else {
        EXPECT_EQ(acknowledged.value(), std::get<bool>(c.expected));
      }
      // An applied renewal moves the handle to the endpoint that answered; otherwise the handle
      // must still accept the first one.
      const home::AuthenticatedEndpoint& bound = applied ? answer_endpoint : first_endpoint;
      EXPECT_TRUE(authorization.handle.validate_endpoint(bound).has_value());
      // With the handle created at 0 s and the answer judged at 30 s, an applied renewal expires
      // at 90 s and any other outcome leaves 60 s.
      const platform::Instant renewed_from = applied ? rt::now() : rt::now() - 30s;
      EXPECT_EQ(authorization.handle.expires_at().value(), renewed_from + 60s);
      // An ignored or refused answer must leave no trace: no evidence acknowledged and no internet
      // state in telemetry.
      EXPECT_EQ(mesh.evidence_acknowledged, applied ? 1 : 0);
      EXPECT_EQ(telemetry->home_client().internet().has_value(), applied);
    });
  }
}

}  // namespace renewal_acknowledgement_tests
}  // namespace mesh_vpn::service::testing
