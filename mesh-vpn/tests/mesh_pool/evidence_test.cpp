// Admission evidence on the virtual clock: an unanswered request is settled just after its
// 30 s, an answer or a newer request of the same gateway settles or replaces it at once, a
// second gateway is refused while one attempt is pending, and cancellation ends the task
// with the attempt left alone.

#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/evidence.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "test_relay/network_config.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

constexpr std::string_view SETTLED_LINE =
    "DEBUG mesh_vpn::mesh::evidence VPN admission attempt settled without response stale=";

std::size_t settled_lines(test_support::CapturedLog& log) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(std::ranges::count_if(lines, [](const std::string& line) {
    return line.starts_with(SETTLED_LINE);
  }));
}

// Evidence on a circuit manager of the test runtime's clock, with its expiry task running.
struct EvidenceRig {
  std::shared_ptr<AdmissionEvidence> evidence = std::make_shared<AdmissionEvidence>(
      relay_lib::circuit::CircuitManager::create(test_relay::test_network_config(), rt::current().clock()), "local");
  rt::CancellationToken cancel;
  rt::JoinHandle<void> task = rt::spawn(AdmissionEvidence::expire_stale(evidence, cancel));

  void begin(std::string target) {
    evidence->begin(std::move(target), CircuitId::generate(), rt::now(), 1);
  }
  bool pending(const std::string& target) const { return evidence->ledger().contains(target); }
};

TEST(AdmissionEvidenceTest, AnUnansweredRequestIsSettledJustAfterThirtySeconds) {
  test_support::CapturedLog log("off,mesh_vpn::mesh::evidence=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    EvidenceRig rig;
    co_await rt::sleep(5s);  // nothing pending: the task sleeps without a timer
    rig.begin("gateway");
    co_await rt::sleep(EVIDENCE_TIMEOUT);
    EXPECT_TRUE(rig.pending("gateway")) << "exactly 30 s old is not yet stale";
    co_await rt::sleep(1ms);
    EXPECT_FALSE(rig.pending("gateway"));
    EXPECT_EQ(settled_lines(log), 1u);
    // A late answer finds nothing and says nothing.
    rig.evidence->acknowledge("gateway");
    rig.cancel.cancel();
    co_await std::move(rig.task);
  });
  EXPECT_EQ(settled_lines(log), 1u);
}

TEST(AdmissionEvidenceTest, AnswersAndNewerRequestsSettleOrReplaceTheAttempt) {
  test_support::CapturedLog log("off,mesh_vpn::mesh::evidence=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    EvidenceRig rig;
    rig.begin("gateway");
    co_await rt::sleep(20s);
    rig.begin("gateway");  // replaces the first: its deadline moves 20 s on
    co_await rt::sleep(20s);
    EXPECT_TRUE(rig.pending("gateway"));
    rig.evidence->acknowledge("someone else");
    EXPECT_TRUE(rig.pending("gateway"));
    rig.evidence->acknowledge("gateway");
    EXPECT_FALSE(rig.pending("gateway"));
    co_await rt::sleep(60s);
    rig.cancel.cancel();
    co_await std::move(rig.task);
  });
  EXPECT_EQ(settled_lines(log), 0u) << "an answered attempt is never settled as stale";
}

TEST(AdmissionEvidenceTest, ASecondGatewayIsRefusedWhileOneIsPending) {
  test_support::CapturedLog log("off,mesh_vpn::mesh::evidence=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    EvidenceRig rig;
    rig.begin("gateway-a");
    rig.begin("gateway-b");
    EXPECT_TRUE(rig.pending("gateway-a"));
    EXPECT_FALSE(rig.pending("gateway-b"));
    co_await rt::sleep(10s);
    rig.cancel.cancel();  // ends the task at once; the pending attempt is not settled
    co_await std::move(rig.task);
    EXPECT_TRUE(rig.pending("gateway-a"));
  });
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("WARN mesh_vpn::mesh::evidence VPN admission evidence not recorded "
                                                   "error=route attempt ledger capacity is exhausted")),
            1);
  EXPECT_EQ(settled_lines(log), 0u);
}

}  // namespace
}  // namespace mesh_vpn::mesh
