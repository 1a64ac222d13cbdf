// A client's handling of its gateway's Home answers: an acceptance of the pending renewal is
// applied and wakes the sharing link, one without an authorization or one that changes the
// admission ends the pump; a rejection of the pending renewal ends the service and cancels
// the authorization, any other rejection changes nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "../client_admission/client_fixtures.hpp"
#include "service/home/client_renewal.hpp"
#include "service/inbound/client_answers.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::inbound {
namespace {

namespace rt = platform::runtime;
namespace values = mesh_vpn::home;
using service::testing::FakeClientMesh;
using service::testing::GATEWAY;

class HeldAuthorization final : public ClientAuthorizationSource {
 public:
  std::optional<home::ClientAuthorization> held;
  std::optional<home::ClientAuthorization> current() const override { return held; }
};

enum class AnswerKind { PendingAcceptance, ChangedAcceptance, PendingRejection, OtherRejection };

TEST(ClientHomeAnswers, OnlyAnswersToThePendingRenewalChangeAnything) {
  struct Case {
    const char* name;
    AnswerKind answer;
    bool authorized;
    std::string result;  // "ok" or the error's text
    bool cancelled;
    std::uint64_t visibility;
    int evidence;
  };
  const std::vector<Case> cases = {
      {"the pending renewal accepted", AnswerKind::PendingAcceptance, true, "ok", false, 1, 1},
      {"an acceptance without an authorization", AnswerKind::PendingAcceptance, false,
       "security validation failed: Unexpected Home admission", false, 0, 0},
      {"an acceptance that changes the admission", AnswerKind::ChangedAcceptance, true,
       "security validation failed: Home renewal acknowledgement changed admission", false, 0, 0},
      {"the pending renewal rejected", AnswerKind::PendingRejection, true, "Home admission refused: go away", true, 0,
       1},
      {"a rejection of another attempt", AnswerKind::OtherRejection, true, "ok", false, 0, 0},
      {"a rejection without an authorization", AnswerKind::PendingRejection, false, "ok", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      auto mesh = std::make_shared<FakeClientMesh>();
      auto telemetry = telemetry::Telemetry::create(rt::clock());
      const auto authorization = home::ClientAuthorization::bind(home_authorization::HomeAuthorizationHandle::create(
          packet::testing::home_admission(values::HomeDnsPolicyKind::StrictHome), service::testing::host_endpoint(1),
          true, rt::clock()));
      EXPECT_TRUE(telemetry->bind_home_dns(authorization.dns_telemetry).has_value());
      const auto renewal = home::encode_home_renewal(authorization.handle, 0, false).value();
      const auto pending =
          std::get<values::HomeConnectRequest>(control::home::decode_home_for_host(renewal).value()).attempt_id;
      auto source = std::make_shared<HeldAuthorization>();
      if (c.authorized) source->held = authorization;
      auto [visibility, watching] = rt::watch::channel<std::uint64_t>(0);
      const ClientAnswers answers{mesh, source, telemetry, &visibility};

      control::home::HomeMessage answer = control::home::HomeAcceptedMessage{
          .admission = authorization.handle.admission(), .observation = std::nullopt, .internet = std::nullopt};
      auto& accepted = std::get<control::home::HomeAcceptedMessage>(answer);
      accepted.admission.attempt_id = pending;
      if (c.answer == AnswerKind::ChangedAcceptance) {
        accepted.admission.tunnel_ip = platform::net::parse_ip("10.77.0.99").value();
      }
      if (c.answer == AnswerKind::PendingRejection || c.answer == AnswerKind::OtherRejection) {
        answer = control::home::HomeRejection{
            "go away",
            c.answer == AnswerKind::PendingRejection ? pending : values::HomeAttemptId::create({3}).value(),
            values::HomeRejectionReason::plain(values::HomeRejectionReason::Kind::Busy), std::nullopt, 0};
      }
      const auto handled = handle_client_answer(answers, GATEWAY, answer, service::testing::host_endpoint(2));
      EXPECT_EQ(handled ? std::string("ok") : to_string(handled.error()), c.result);
      EXPECT_EQ(authorization.handle.is_cancelled(), c.cancelled);
      EXPECT_EQ(watching.borrow(), c.visibility);
      EXPECT_EQ(mesh->evidence_acknowledged, c.evidence);
      co_return;
    });
  }
}

}  // namespace
}  // namespace mesh_vpn::service::inbound
