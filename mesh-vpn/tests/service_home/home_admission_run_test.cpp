// Host-side Home admission on the virtual clock, through a stand-in mesh pool and packet
// device: which answer each outcome sends and how (control send or guarded Home send), when
// the device's peer session is dropped first, what is cleaned up after a failure, and what
// is logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../admission/admission_fixtures.hpp"
#include "home_service_rig.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Op = mesh_vpn::home::HomeAdmissionOperation;
using testing::FakeHomeDevice;
using testing::FakeHomeMesh;
using testing::Journal;

// Runs process_home_admission against fakes and compares what it did, in order, with an exact list
// of journal lines. admission_scene builds the shared state: one journal that both the fake mesh
// and the fake device write to, so calls on either fall into a single sequence, and a
// GatewayAdmission whose leases, policy and address pool outlast a run. run_admission then sends
// one request through it. The first test gives each table row a fresh scene; the second keeps one
// scene and sends four requests, so its steps depend on the ones before.
struct AdmissionScene {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeHomeMesh> mesh = std::make_shared<FakeHomeMesh>(journal);
  std::shared_ptr<FakeHomeDevice> device = std::make_shared<FakeHomeDevice>(journal);
  std::shared_ptr<admission::GatewayAdmission> admission;
  // Fixed once per scene and not per run, so two runs with the same session byte describe the same
  // endpoint even after the virtual clock has moved on.
  platform::Instant endpoint_expiry;  // of every endpoint the device uses

  // Each call makes a new bundle around the same shared handles, so a run may consume its copy
  // while the test goes on inspecting the scene.
  HomeAdmissionServices services() const {
    return HomeAdmissionServices{device, admission, mesh, std::make_shared<testing::PassingNetworkCheck>(),
                                 nullptr};
  }
};

// With listed false the whitelist stays empty, which is what makes identity(1) a refused device.
// It reads the runtime clock, so call it inside run_on_virtual_clock.
rt::Task<AdmissionScene> admission_scene(bool listed) {
  AdmissionScene scene;
  scene.endpoint_expiry = rt::now() + 24h;
  std::vector<std::string> whitelist;
  if (listed) whitelist.push_back(admission::fixtures::identity(1));
  scene.admission =
      admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(whitelist), false, nullptr,
                                            admission::HomePasswordAccess::disabled(), rt::clock());
  // The write guard lives until this coroutine ends, so the policy is unlocked again before a run
  // needs it.
  auto policy = co_await scene.admission->home().host_policy.write();
  *policy = mesh_vpn::home::testing::host_policy();  // generation 3
  co_return scene;
}

// Turns success and failure into one string, so a table row can state either outcome and a
// mismatch prints the error's text.
std::string result_text(const VpnResult<void>& result) {
  return result ? "ok" : to_string(result.error());
}

// One admission run of identity(1)'s request, arriving over the endpoint of the session byte.
rt::Task<VpnResult<void>> run_admission(const AdmissionScene& scene,
                                        mesh_vpn::home::HomeConnectRequest request,
                                        std::uint8_t session_byte) {
  HomeAdmissionServices services = scene.services();
  // A local of this coroutine's frame, so it stays alive until the awaited run has finished. Bytes
  // 0x31 and 0x32 stand for two different endpoints of the same device.
  const auto endpoint = home_authorization::testing::endpoint(scene.endpoint_expiry, session_byte);
  auto running = process_home_admission(std::move(services), admission::fixtures::identity(1),
                                        std::move(request), endpoint);
  co_return co_await std::move(running);
}

// The journal is compared whole, so a row also proves what did not happen: a missing "prepare" or
// "invalidate" is as much a part of the expectation as the lines listed.
TEST(HomeAdmissionRunTest, EachOutcomeSendsOneAnswerItsOwnWay) {
  struct Case {
    const char* name;
    Op operation = Op::Initial;
    bool listed = true;
    std::optional<VpnError> prepare_error = std::nullopt;
    std::optional<VpnError> retire_error = std::nullopt;
    bool policy_changes_while_forwarding = false;
    // Binding and validating share one counter in the fake mesh. The value 2 lets the first check
    // pass and fails the second and later ones, so the rejection is neither preceded by an
    // invalidation nor sent.
    int refuse_validation_from = 0;
    // The fake notes "invalidate" before it fails, so that line is still expected, but no answer
    // may follow it.
    bool refuse_invalidation = false;
    bool fail_sends = false;
    // The result tells whether the run did its work, not whether the device got in: a rejection
    // that was sent is "ok" too.
    std::string result = "ok";
    std::vector<std::string> journal{};
    bool lease = false;  // the identity holds a current lease afterwards
  };
  // This text reaches neither the device nor the result when retirement works: the device is told
  // only that admission is busy. If retiring fails as well, the retirement's error becomes the
  // result and nothing is sent.
  const VpnError forwarder = VpnError::state("Home forwarder state is unavailable");
  const VpnError join = VpnError::state("Home forwarder join failed: panicked");
  const VpnError no_circuit = VpnError::mesh("circuit-only delivery failed closed: no circuit");
  // The first word names the path taken: "home" is written by send_home_data after its guard has
  // let the step through, "control" by send_control.
  const std::string accepted = "home accepted Available";
  const std::string not_allowed =
      "control rejected AccessDenied(Some(DeviceNotAllowed)): This device is not allowed";
  const std::string busy = "control rejected Busy: Home admission could not be prepared";
  // Rows name only what differs from the defaults, a listed device's Initial request. A refused
  // Initial drops the peer session before answering, while a refused Replace or Renew leaves it
  // alone. A probe is accepted over control with no forwarder and no lease. In the last row the
  // lease is committed before the send, so it remains although the result is an error.
  const Case cases[] = {
      {.name = "a listed device", .journal = {"prepare", "invalidate", accepted}, .lease = true},
      {.name = "an unlisted device", .listed = false, .journal = {"invalidate", not_allowed}},
      {.name = "a refused Replace keeps the session",
       .operation = Op::Replace,
       .listed = false,
       .journal = {not_allowed}},
      {.name = "a refused Renew keeps the session",
       .operation = Op::Renew,
       .listed = false,
       .journal = {not_allowed}},
      {.name = "a probe", .operation = Op::Probe, .journal = {"invalidate", "control accepted Available"}},
      {.name = "the forwarder fails",
       .prepare_error = forwarder,
       .journal = {"prepare", "retire", "invalidate", busy}},
      {.name = "the forwarder and its retirement fail",
       .prepare_error = forwarder,
       .retire_error = join,
       .result = to_string(join),
       .journal = {"prepare", "retire"}},
      {.name = "the commit fails",
       .policy_changes_while_forwarding = true,
       .journal = {"prepare", "retire", "invalidate", busy}},
      {.name = "the endpoint is gone before a rejection",
       .listed = false,
       .refuse_validation_from = 2,
       .result = to_string(home_authorization::testing::endpoint_refused())},
      {.name = "the peer session cannot be dropped",
       .listed = false,
       .refuse_invalidation = true,
       .result = to_string(VpnError::mesh("peer session is unknown")),
       .journal = {"invalidate"}},
      {.name = "the acceptance's send fails",
       .fail_sends = true,
       .result = to_string(no_circuit),
       .journal = {"prepare", "invalidate", accepted},
       .lease = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_on_virtual_clock([&c]() -> rt::Task<void> {
      AdmissionScene scene = co_await admission_scene(c.listed);
      scene.device->prepare_error = c.prepare_error;
      scene.device->retire_error = c.retire_error;
      if (c.policy_changes_while_forwarding) {
        auto admission = scene.admission;
        // Runs in the middle of prepare_home, after the lease was built under generation 3 and
        // before its commit. Moving the policy to 4 makes the commit fail, so the forwarder must
        // be retired. The hook needs the policy's write lock, so it would hang if the run held
        // that lock while preparing.
        scene.device->on_prepare = [admission]() -> rt::Task<void> {
          auto policy = co_await admission->home().host_policy.write();
          (*policy)->generation = *mesh_vpn::home::HomePolicyGeneration::create(4);
        };
      }
      scene.mesh->refuse_validation_from = c.refuse_validation_from;
      scene.mesh->refuse_invalidation = c.refuse_invalidation;
      scene.mesh->fail_sends = c.fail_sends;
      auto request = testing::home_request(c.operation, 0x21);
      // These operations refer to an existing session. Generation 3 matches the scene's policy, so
      // a stale generation cannot be the cause of the refusal.
      if (c.operation == Op::Replace || c.operation == Op::Renew) {
        request.session_id = admission::fixtures::session_id(9);
        request.known_policy_generation = *mesh_vpn::home::HomePolicyGeneration::create(3);
      }
      const auto result = co_await run_admission(scene, request, 0x31);
      EXPECT_EQ(result_text(result), c.result);
      EXPECT_EQ(scene.journal->lines(), c.journal);
      const admission::ClientLeaseHandle lease =
          co_await scene.admission->by_identity(admission::fixtures::identity(1));
      EXPECT_EQ(lease != nullptr, c.lease);
      if (lease) {
        // Also checked where the acceptance could not be sent: the failed send must not cancel the
        // committed lease.
        EXPECT_TRUE(lease->authorization()->ensure_live().has_value());
      }
      // Only access refusals are kept.
      EXPECT_EQ(scene.admission->refusals().entries().size(), c.listed ? 0u : 1u);
      // A lease that was not committed gave its address back.
      EXPECT_EQ(scene.admission->address_pool()->free_count(),
                admission::CLIENT_ADDRESS_COUNT - (c.lease ? 1 : 0));
      // No gate may outlive its run, whichever way it ended.
      EXPECT_EQ(admission::home_admission::transaction_gate_count(scene.admission->home()), 0u);
    });
  }
}

// Timeline on the virtual clock: Initial at 0 s, the same request again at 20 s, Renew at 40 s,
// then Replace at once from another endpoint.
TEST(HomeAdmissionRunTest, RetransmissionsAndRenewalsAnswerFromTheCurrentSession) {
  // Set to debug because confirmations of a current session are logged at that level, and created
  // before the run so that the first acceptance is captured.
  test_support::CapturedLog log("mesh_vpn::service::home=debug");
  test_support::run_on_virtual_clock([]() -> rt::Task<void> {
    AdmissionScene scene = co_await admission_scene(true);
    const std::string identity = admission::fixtures::identity(1);
    auto initial = testing::home_request(Op::Initial, 0x21);
    initial.strict_dns = true;  // Home DNS is observed under the strict policy
    // The CO_ variant is needed because gtest's own ASSERT macros use a plain return, which a
    // coroutine may not contain.
    CO_ASSERT_TRUE((co_await run_admission(scene, initial, 0x31)).has_value());
    const admission::ClientLeaseHandle lease = co_await scene.admission->by_identity(identity);
    CO_ASSERT_TRUE(lease != nullptr);

    // The device's latest Home DNS query goes back with the next acceptance.
    auto query =
        lease->authorization()->begin_dns_observation(home_authorization::HomeDnsQueryTransport::Udp);
    CO_ASSERT_TRUE(query.has_value());
    mesh_vpn::home::HomeDnsObservedResult answered;
    answered.response_code = 0;
    // Finishing the query stores the answer in the lease's authorization. The first acceptance
    // went out before this and carries no "observed"; the next two do.
    CO_ASSERT_TRUE(std::move(*query).finish(answered).has_value());
    co_await rt::sleep(20s);
    // Same attempt byte and same endpoint as the first run, so this counts as a retransmission and
    // not as a new admission.
    CO_ASSERT_TRUE((co_await run_admission(scene, initial, 0x31)).has_value());
    auto renew = testing::home_request(Op::Renew, 0x22);
    renew.strict_dns = true;
    // The attempt byte is new here, so it is the session id that ties this request to the current
    // lease.
    renew.session_id = lease->authorization()->admission().session_id;
    renew.known_policy_generation = *mesh_vpn::home::HomePolicyGeneration::create(3);
    co_await rt::sleep(20s);
    CO_ASSERT_TRUE((co_await run_admission(scene, renew, 0x31)).has_value());

    // Neither readied a forwarder nor dropped the peer session; both went out guarded.
    const std::vector<std::string> journal = {"prepare", "invalidate", "home accepted Available",
                                              "home accepted Available observed",
                                              "home accepted Available observed"};
    EXPECT_EQ(scene.journal->lines(), journal);
    // Compares handles, not contents: the renewal has to update the lease in place. The two sleeps
    // of 20 s put its time at 40,000 ms.
    EXPECT_EQ(co_await scene.admission->by_identity(identity), lease);
    EXPECT_EQ(lease->last_renewal_ms(), 40'000u);

    // A Replace from another endpoint takes over: the old session is drained and retired.
    auto replace = testing::home_request(Op::Replace, 0x23);
    replace.strict_dns = true;
    // Still the current session's id, since the renewal kept the lease.
    replace.session_id = renew.session_id;
    CO_ASSERT_TRUE((co_await run_admission(scene, replace, 0x32)).has_value());
    const admission::ClientLeaseHandle successor = co_await scene.admission->by_identity(identity);
    CO_ASSERT_TRUE(successor != nullptr);
    EXPECT_NE(successor, lease);
    // The handle kept from the first run lets the test look at the old lease after the successor
    // has taken its place.
    EXPECT_TRUE(lease->authorization()->is_cancelled());
    EXPECT_TRUE(successor->authorization()->ensure_live().has_value());
  });
  const std::string label = mesh_vpn::identity::identity_label(admission::fixtures::identity(1));
  // Four runs give five lines. The retransmission logs its confirmation and then an acceptance,
  // while the Renew logs the confirmation alone.
  const std::vector<std::string> expected = {
      "INFO mesh_vpn::service::home Home admission accepted identity=" + label +
          " operation=Initial mode=HomeOnly home_internet=Some(Available)",
      "DEBUG mesh_vpn::service::home Home admission confirmed the current session identity=" + label +
          " operation=Initial mode=HomeOnly",
      "INFO mesh_vpn::service::home Home admission accepted identity=" + label +
          " operation=Initial mode=HomeOnly home_internet=Some(Available)",
      "DEBUG mesh_vpn::service::home Home admission confirmed the current session identity=" + label +
          " operation=Renew mode=HomeOnly",
      "INFO mesh_vpn::service::home Home admission accepted identity=" + label +
          " operation=Replace mode=HomeOnly home_internet=Some(Available)",
  };
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    // The spaces on both sides match the target as a whole word, so lines from longer targets
    // beginning with the same name are left out.
    if (line.find(" mesh_vpn::service::home ") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace mesh_vpn::service::home
