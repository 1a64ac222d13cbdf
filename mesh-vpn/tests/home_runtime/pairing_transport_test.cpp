// The pairing host on the mesh pool: the session a payload came on survives the trip into the
// pairing host and back to the pool, and the pairing lane's step for one envelope answers the
// sender only while its session is live, sends nothing for a refused request, and leaves an
// activity line for every drop and failed answer.

#include "home_runtime/pairing_transport.hpp"

#include <gtest/gtest.h>

#include "../pairing/host_fixtures.hpp"
#include "../pairing/pairing_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using pairing::testing::Bytes;

TEST(HomePairingTransport, TheSessionSurvivesTheTripThroughThePairingHost) {
  mesh::AuthenticatedEndpoint endpoint;
  // The uneven nanosecond count would come back changed if the conversion rounded to a coarser
  // unit.
  endpoint.expires_at = platform::Instant{} + 123456789ns;
  // Every position gets its own value, and the context bytes below start from a different base. A
  // shifted, truncated or swapped copy therefore cannot compare equal.
  for (std::size_t i = 0; i < endpoint.session_id.size(); ++i)
    endpoint.session_id[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < endpoint.binding.context.size(); ++i) {
    endpoint.binding.context[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  // The third role is a bare 9 cast to the enum, so the kind byte must be carried as a plain
  // number and not mapped through a list of expected roles.
  for (const auto role :
       {relay_lib::crypto::session::SessionRole::Endpoint, relay_lib::crypto::session::SessionRole::Hop,
        static_cast<relay_lib::crypto::session::SessionRole>(9)}) {
    endpoint.binding.role = role;
    // Nonzero on purpose: a zero afterwards proves that the field was dropped and not merely never
    // set.
    endpoint.proof_field = 77;
    const pairing::SessionDescriptor session = session_descriptor(endpoint);
    EXPECT_EQ(session.binding_kind, static_cast<std::uint8_t>(role));
    mesh::AuthenticatedEndpoint back = authenticated_endpoint(session);
    EXPECT_EQ(back.proof_field, 0u) << "not part of the session";
    // Put back by hand so that the comparison of the whole endpoint can cover the remaining
    // fields.
    back.proof_field = endpoint.proof_field;
    EXPECT_EQ(back, endpoint);
    EXPECT_EQ(session_descriptor(back), session);
  }
}

// A transport whose session is live for a number of checks, and whose sends fail on demand.
class ScriptedTransport final : public pairing::PairingMesh {
 public:
  // How many further session checks succeed. Each success uses one up, and at zero all later
  // checks fail, so the number fixes the point at which the session appears to end.
  int live_checks = 0;
  bool send_fails = false;
  std::vector<Bytes> sent;

  VpnResult<void> bind_home_endpoint(std::string_view, const pairing::SessionDescriptor&) override {
    if (live_checks == 0)
      return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    --live_checks;
    return {};
  }
  rt::Task<VpnResult<void>> send_routed(std::string, Bytes payload) override {
    // A failed send records nothing, so `sent` holds just what was delivered.
    if (send_fails)
      co_return std::unexpected(VpnError::mesh("circuit-only delivery failed closed: no circuit"));
    sent.push_back(std::move(payload));
    co_return VpnResult<void>();
  }
};

// The session budget selects the point of failure. With 0 the first check fails and the request is
// dropped unprocessed; with 2 the third check fails, after the answer was made but before it is
// sent; with 3 the answer goes out. The "answered" line precedes that last check, which is why the
// dropped answer leaves three lines.
TEST(HomePairingTransport, TheLaneAnswersOnlyALiveSessionAndRecordsEveryDrop) {
  struct Case {
    const char* name;
    int live_checks;
    bool send_fails;
    bool garbage;
    PairingRequestOutcome outcome;
    std::vector<std::string> lines;  // what each activity line says, in order
    std::string ending = "";         // how the last line ends, when it matters
  };
  const std::string arrived = "Home pairing request arrived";
  const std::string answered = "Home pairing request answered";
  const std::string dropped = "Home pairing request dropped";
  const std::vector<Case> cases = {
      {"answered", 3, false, false, PairingRequestOutcome::Answered, {arrived, answered}},
      {"session ended before",
       0,
       false,
       false,
       PairingRequestOutcome::SessionEnded,
       {arrived, dropped},
       " reason=secure session ended"},
      {"session ended before the answer",
       2,
       false,
       false,
       PairingRequestOutcome::EndedBeforeAnswer,
       {arrived, answered, dropped},
       " reason=secure session ended before the answer"},
      {"answer not sent",
       3,
       true,
       false,
       PairingRequestOutcome::AnswerFailed,
       {arrived, answered, "Home pairing answer could not be sent"},
       " error=mesh transport error: circuit-only delivery failed closed: no circuit"},
      {"refused", 3, false, true, PairingRequestOutcome::Refused, {arrived, "Home pairing request refused"}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Everything but the activity target is switched off, so the exact line count below is not
    // disturbed by other log output.
    test_support::CapturedLog log("off,mesh_vpn::pairing::host::activity=info");
    test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
      pairing::testing::AttachedHost attached(rt::clock());
      const auto invitation = attached.invite(pairing::testing::host_identity());
      auto transport = std::make_shared<ScriptedTransport>();
      transport->live_checks = item.live_checks;
      transport->send_fails = item.send_fails;
      const std::string device = pairing::testing::identity_from_seed(4);
      pairing::SessionDescriptor session;
      // The expiry lies far ahead, which leaves the scripted checks as the one reason for a
      // session to end.
      session.expires_at = rt::clock().now() + 1h;
      Bytes frame =
          pairing::codec::encode(
              pairing::message::Begin{invitation.host_identity, invitation.invitation_id, invitation.secret,
                                      pairing::random_value<pairing::PairNonce>().value(), "Phone"})
              .value();
      // Cuts a valid frame to its first 7 bytes so that it no longer decodes. The session budget
      // stays at 3, so the refusal can come from the content alone.
      if (item.garbage) frame.resize(7);
      auto answering = answer_pairing_request(attached.host, transport, device, session, frame);
      EXPECT_EQ(co_await std::move(answering), item.outcome);
      if (item.outcome == PairingRequestOutcome::Answered) {
        // Stops the coroutine on a wrong count, because the next line reads element 0.
        CO_ASSERT_EQ(transport->sent.size(), 1u);
        const auto answer = pairing::codec::decode(transport->sent[0]);
        EXPECT_TRUE(answer && std::holds_alternative<pairing::message::Challenge>(*answer));
      } else {
        EXPECT_TRUE(transport->sent.empty());
      }
    });
    const auto lines = log.lines();
    // A hard stop, since the loop indexes both vectors together. A plain ASSERT works here because
    // this part is outside the coroutine. Every case expects at least two lines, so `back()` below
    // is valid as well.
    ASSERT_EQ(lines.size(), item.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(item.lines[i]), std::string::npos) << lines[i];
    }
    EXPECT_TRUE(lines.back().ends_with(item.ending)) << lines.back();
  }
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
