/*
 * Lets tests drive the client's admission and renewal code without a network. A test steers
 * FakeClientMesh through its public fields: both kinds of send draw on one queue of plans, and a
 * send that succeeds is stored in sent and then handed to on_sent, where the test can answer as
 * the host. The encoding helpers build such answers around a request's attempt id, from_host wraps
 * them, and TestControlLane delivers what was pushed. Recorded instants come from rt::now(), so a
 * test can compare them with its own clock reads.
 */
#pragma once
// What the client admission and renewal tests build on: a stand-in for the mesh pool that
// records what the client sends and lets a test play the Home host, a control lane fed by the
// test, and the host's answers encoded as a host would send them.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../home_authorization/authorization_fixtures.hpp"
#include "../packet/packet_fixtures.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "service/home/client_mesh.hpp"

namespace mesh_vpn::service::testing {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace values = ::mesh_vpn::home;
using home::ControlPayload;

// The one peer name used here. The fakes check it with EXPECT_EQ, so a call with another name
// fails the test but still runs to its end.
inline const std::string GATEWAY = "gateway-identity-for-client-tests";

// How the fake answers one send: at once, with an error, never (until dropped), or by
// throwing.
enum class SendPlan : std::uint8_t { Succeed, Fail, Hang, Throw };

// Counts the sends under way while it lives.
class InFlight {
 public:
  explicit InFlight(int& count) : count_(count) { ++count_; }
  // A copy would lower the count a second time for a single increment, so copying is ruled out.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Runs on return, on a throw and when a suspended coroutine frame is destroyed, so the count
  // also falls for a send dropped while it hangs.
  ~InFlight() { --count_; }

 private:
  int& count_;
};

struct SentRequest {
  std::vector<std::uint8_t> payload;
  std::uint8_t kind = 0;  // the admission request's attempt kind; 0 for routed sends
  platform::Instant at;

  // Decodes the payload anew on each call. It expects a connect request: std::get throws if the
  // payload decodes to another kind of message.
  values::HomeConnectRequest request() const {
    auto decoded = control::home::decode_home_for_host(payload);
    return std::get<values::HomeConnectRequest>(decoded.value());
  }
};

// The renewal tests look for this text in the log behind the prefix "mesh transport error: ", so a
// new wording must be carried over there.
inline VpnError send_failure() {
  return VpnError::mesh("circuit-only delivery failed closed: no route");
}

class FakeClientMesh final : public home::ClientMesh {
 public:
  rt::Task<VpnResult<void>> send_admission_request(std::string target, std::vector<std::uint8_t> payload,
                                                   std::uint8_t kind) override {
    EXPECT_EQ(target, GATEWAY);
    const SendPlan plan = next_plan();
    // The 24 hours only have to outlast the test. A send that did sleep through them would go on
    // and be recorded as a success.
    if (plan == SendPlan::Hang) co_await rt::sleep(std::chrono::hours(24));
    if (plan == SendPlan::Fail) co_return std::unexpected(send_failure());
    // Reached only by a send that goes through, so sent lists what the host received and not what
    // the client tried.
    sent.push_back(SentRequest{.payload = std::move(payload), .kind = kind, .at = rt::now()});
    // The request is stored before the callback runs, so a callback sees it in sent.back() and in
    // sent.size(). The reference it gets points into the vector and holds only until the next send
    // is stored.
    if (on_sent) on_sent(sent.back());
    co_return VpnResult<void>();
  }

  rt::Task<VpnResult<home::CircuitId>> send_routed(std::string target,
                                                   std::vector<std::uint8_t> payload) override {
    EXPECT_EQ(target, GATEWAY);
    // Taken before the plan is read, so the count covers every outcome. The guard lives in the
    // coroutine frame and goes with it.
    InFlight in_flight(sends_in_flight);
    const SendPlan plan = next_plan();
    if (plan == SendPlan::Hang) co_await rt::sleep(std::chrono::hours(24));
    if (plan == SendPlan::Fail) co_return std::unexpected(send_failure());
    // Leaves the coroutine as an exception, not as an error value, which lets a test see how the
    // caller copes with a worker that breaks.
    if (plan == SendPlan::Throw) throw std::runtime_error("send broke");
    sent.push_back(SentRequest{.payload = std::move(payload), .kind = 0, .at = rt::now()});
    if (on_sent) on_sent(sent.back());
    co_return home::CircuitId::generate();
  }

  void begin_admission_evidence(std::string_view target, home::CircuitId, platform::Instant,
                                std::uint8_t kind) override {
    EXPECT_EQ(target, GATEWAY);
    evidence_kinds.push_back(kind);
  }
  void acknowledge_admission_evidence(std::string_view responder) override {
    EXPECT_EQ(responder, GATEWAY);
    ++evidence_acknowledged;
  }

  VpnResult<void> validate_home_endpoint(std::string_view,
                                         const home::AuthenticatedEndpoint&) const override {
    // Counted before the verdict, so refused validations are included. The method is const, which
    // is why this counter and the refusal queue are mutable.
    ++validations;
    if (!endpoint_refusals.empty()) {
      const bool refuse = endpoint_refusals.front();
      // An entry is used up whether it refuses or not: {false, true} accepts the first validation,
      // refuses the second and accepts from the third on.
      endpoint_refusals.pop_front();
      if (refuse) return std::unexpected(home_authorization::testing::endpoint_refused());
    }
    return {};
  }
  std::shared_ptr<const home_authorization::HomeEndpointBinder> endpoint_binder() const override {
    return binder;
  }

  VpnResult<void> invalidate_peer_session(std::string_view peer) override {
    EXPECT_EQ(peer, GATEWAY);
    // Noted before the error is returned, so a failed invalidation leaves its instant too.
    invalidated_at.push_back(rt::now());
    if (invalidation_error) return std::unexpected(*invalidation_error);
    return {};
  }
  VpnResult<std::optional<platform::Instant>> peer_session_expires_at(std::string_view) const override {
    return peer_session_expiry;
  }

  // Returns true only when the gate goes from held to settled. Two calls in a row on a held gate
  // add 2 to settle_calls but only 1 to gate_changes.
  bool settle_attachment() override {
    ++settle_calls;
    if (settled) return false;
    settled = true;
    ++gate_changes;
    return true;
  }
  // Unlike settling, this counts a gate change on every call, even if the gate is held already.
  void hold_attachment() override {
    settled = false;
    ++gate_changes;
    ++holds;
  }
  void resume_relay_attachment() override { ++resumes; }
  void underlay_changed() override { ++underlay_changes; }
  // The plan is not used up: refresh_plan applies to every refresh until the test changes it. The
  // instant is noted first, so a refresh that hangs is listed as well.
  rt::Task<VpnResult<void>> refresh_relay_topology() override {
    refreshes_at.push_back(rt::now());
    if (refresh_plan == SendPlan::Hang) co_await rt::sleep(std::chrono::hours(24));
    if (refresh_plan == SendPlan::Fail) co_return std::unexpected(VpnError::state("relay refresh cancelled"));
    co_return VpnResult<void>();
  }

  // Plans of the coming sends, taken one per send; Succeed once they are used up.
  std::deque<SendPlan> send_plans;
  std::function<void(const SentRequest&)> on_sent;
  std::vector<SentRequest> sent;
  int sends_in_flight = 0;
  std::vector<std::uint8_t> evidence_kinds;
  int evidence_acknowledged = 0;
  mutable int validations = 0;
  mutable std::deque<bool> endpoint_refusals;  // per validation; true refuses
  std::shared_ptr<home_authorization::testing::FakeEndpointPool> binder =
      std::make_shared<home_authorization::testing::FakeEndpointPool>();
  std::vector<platform::Instant> invalidated_at;
  std::optional<VpnError> invalidation_error;
  // Has three states: an error when the expiry cannot be read, an empty optional when there is
  // none to report, which is the default, and an instant.
  VpnResult<std::optional<platform::Instant>> peer_session_expiry = std::optional<platform::Instant>();
  bool settled = false;
  int settle_calls = 0;
  int gate_changes = 0;
  int holds = 0;
  int resumes = 0;
  int underlay_changes = 0;
  SendPlan refresh_plan = SendPlan::Succeed;
  std::vector<platform::Instant> refreshes_at;

 private:
  SendPlan next_plan() {
    if (send_plans.empty()) return SendPlan::Succeed;
    const SendPlan plan = send_plans.front();
    send_plans.pop_front();
    return plan;
  }
};

// The control lane as the received-payload dispatch fills it.
class TestControlLane final : public home::ControlLane {
 public:
  TestControlLane() {
    auto [sender, receiver] = rt::mpsc::channel<ControlPayload>(64);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  rt::Task<std::optional<ControlPayload>> recv() override {
    auto receiving = receiver_->recv();
    std::optional<ControlPayload> payload = co_await receiving;
    co_return payload;
  }

  // Must not follow close(), which empties the optional dereferenced here. A payload the channel
  // does not take at once, for instance because its 64 places are full, fails the expectation
  // instead of waiting.
  void push(ControlPayload payload) { EXPECT_TRUE(sender_->try_send(std::move(payload)).has_value()); }
  // Destroys the lane's only sender; payloads already queued belong to the channel and its
  // receiver.
  void close() { sender_.reset(); }

 private:
  std::optional<rt::mpsc::Sender<ControlPayload>> sender_;
  std::optional<rt::mpsc::Receiver<ControlPayload>> receiver_;
};

// The endpoint of the host's peer session, live for an hour from now.
inline home::AuthenticatedEndpoint host_endpoint(std::uint8_t session_byte = 7) {
  return home_authorization::testing::endpoint(rt::now() + std::chrono::hours(1), session_byte);
}

// What a host grants for `request`: the address pair 10.77.0.5 with the policy its mode and
// strict-DNS choice call for.
inline values::HomeAdmission grant_for(const values::HomeConnectRequest& request) {
  // The mode is tested first, so a HomeInternet request gets HostFallback even with strict_dns
  // set; that flag decides only for the other modes.
  const values::HomeDnsPolicyKind dns = request.mode == values::HomeConnectionMode::HomeInternet
                                            ? values::HomeDnsPolicyKind::HostFallback
                                        : request.strict_dns ? values::HomeDnsPolicyKind::StrictHome
                                                             : values::HomeDnsPolicyKind::CurrentNetwork;
  values::HomeAdmission admission = packet::testing::home_admission(dns);
  // The client matches an answer to its request by this id, so the fixture's own id has to give
  // way.
  admission.attempt_id = request.attempt_id;
  return admission;
}

// Encodes an acceptance without an observation; internet access is left out unless the test passes
// it.
inline std::vector<std::uint8_t> accepted_bytes(
    const values::HomeAdmission& admission,
    std::optional<values::HomeInternetAccess> internet = std::nullopt) {
  return control::home::encode_home_accepted_parts(admission, std::nullopt, internet).value();
}

inline std::vector<std::uint8_t> rejected_bytes(const values::HomeAttemptId& attempt,
                                                values::HomeRejectionReason reason,
                                                std::optional<values::HomeSessionId> session = std::nullopt,
                                                std::uint64_t generation = 0) {
  const control::home::HomeRejection rejection{.message = "Refused by the test host",
                                               .attempt_id = attempt,
                                               .reason = reason,
                                               .current_session_id = session,
                                               .policy_generation = generation};
  return control::home::encode_home_rejected(rejection).value();
}

// The token is a by-value parameter, so the coroutine frame keeps it alive through the sleep.
inline rt::Task<void> cancel_after(rt::CancellationToken token, platform::Duration delay) {
  co_await rt::sleep(delay);
  token.cancel();
}

// The endpoint is made at the call, so its hour counts from when the answer is built, not from
// when the client receives it.
inline ControlPayload from_host(std::vector<std::uint8_t> bytes) {
  return ControlPayload{.sender = GATEWAY, .bytes = std::move(bytes), .endpoint = host_endpoint()};
}

}  // namespace mesh_vpn::service::testing
