// Circuit verification and circuit sends against the test relay over loopback QUIC: the
// two real phases, hop sessions that carry session-routed blocks the relay authenticates,
// routed blocks over a lease, and every relay fault with its text and its mark.

#include <gtest/gtest.h>

#include "loopback_world.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/api/session_packet.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/pow/producer.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "test_support/private_network.hpp"

namespace relay_lib::circuit::testing {
namespace {

using crypto::session::SessionRecordContext;

// The host's end-to-end session to the device and the device's end of it.
struct EndToEnd {
  std::shared_ptr<crypto::session::SendSession> sender;
  std::shared_ptr<crypto::session::ReceiveSession> receiver;
};

EndToEnd end_to_end(const Attached& owner, const Attached& recipient) {
  const auto binding = transport::peer_authentication::peer_session_binding();
  auto pending_receive = crypto::session::PendingReceiveSession::create(owner.key.verifying_key(),
                                                                        recipient.key.verifying_key(), binding, 1h);
  auto pending_send = crypto::session::PendingSendSession::create(owner.key, recipient.key.verifying_key(), binding,
                                                                  pending_receive->challenge(), 1h);
  auto accepted = pending_receive->accept(recipient.key, pending_send->establishment());
  auto confirmed = std::move(*pending_send).confirm(accepted->receiver_confirmation);
  return {std::move(*confirmed), std::move(accepted->session)};
}

TEST(CircuitLoopback, VerifiesInTwoPhasesThenCarriesSessionBlocksToTheDevice) {
  TEST_NEEDS_PRIVATE_NETWORK();
  run_in_runtime([]() -> Task<void> {
    LoopbackWorld world;
    CO_ASSERT_TRUE(co_await world.start());
    auto run = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(run && *run, run ? (*run).error() : "no run");
    EXPECT_EQ(world.accepted_answers, 2u);  // the offer's and the finish's
    EXPECT_TRUE(world.manager->is_verified_for(world.circuit, world.host.identity));
    EXPECT_FALSE(world.manager->is_verifying(world.circuit));
    auto route = world.manager->prepare_session_target(world.circuit, world.device.identity, pow::MINIMUM_EXPRESS_DIFFICULTY);
    CO_ASSERT_TRUE(route, route.error());

    const EndToEnd session = end_to_end(world.host, world.device);
    for (const std::size_t size : {1u, 1'000u}) {
      const Bytes payload(size, static_cast<std::uint8_t>(size));
      auto packet = co_await api::pack_session_packet(world.host.key, session.sender, *route, platform::Bytes::copy_from(payload));
      CO_ASSERT_TRUE(packet, api::to_string(packet.error()));
      const auto bound = (*route)->first_hop_packet_size_bound(size, world.host.identity.size());
      CO_ASSERT_TRUE(bound, bound.error());
      EXPECT_GE(*bound, packet->as_slice().size());
      auto sent = co_await world.host.client->send_message(std::move(*packet).into_vec());
      CO_ASSERT_TRUE(sent, sent.error().message);

      auto received = co_await platform::runtime::timeout(60s, world.device_inbox.second.recv());
      CO_ASSERT_TRUE(received && *received, "nothing reached the device");
      auto envelope = api::SessionEnvelopeRef::from_bytes(**received);
      CO_ASSERT_TRUE(envelope && *envelope);
      const api::SessionEnvelopeRef& at_device = **envelope;
      EXPECT_TRUE(at_device.validate_recipient_stage(api::EndpointStage{world.device.identity}));
      auto proof = at_device.endpoint_proof();
      CO_ASSERT_TRUE(proof);
      auto record = session.receiver->authenticate(*proof, SessionRecordContext::endpoint(at_device.block_digest()));
      CO_ASSERT_TRUE(record, crypto::session::to_string(record.error()));
      auto opened = record->decrypt(at_device.block_payload());
      CO_ASSERT_TRUE(opened);
      EXPECT_EQ(opened->plaintext(), payload);
    }
  });
}

TEST(CircuitLoopback, RoutedBlockOverTheLeaseReachesItsTargetWithoutTheHop) {
  TEST_NEEDS_PRIVATE_NETWORK();
  run_in_runtime([]() -> Task<void> {
    LoopbackWorld world;
    CO_ASSERT_TRUE(co_await world.start());
    const Bytes payload = {7, 7, 7};
    auto routed = world.manager->build_routed_block(world.device.identity, payload, pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                    world.host.key, world.circuit);
    CO_ASSERT_TRUE(routed, routed.error());
    EXPECT_EQ(routed->first_hop, world.relay->identity());
    auto envelope = co_await pow::producer::mine_and_pack(world.host.key, std::move(routed->block),
                                                          world.device.identity, 37, std::nullopt);
    CO_ASSERT_TRUE(envelope);
    CO_ASSERT_TRUE(co_await world.host.client->send_message(std::move(*envelope)));
    auto received = co_await platform::runtime::timeout(60s, world.device_inbox.second.recv());
    CO_ASSERT_TRUE(received && *received, "nothing reached the device");
    auto delivered = api::Packager::unpack_verified(**received);
    CO_ASSERT_TRUE(delivered, delivered.error());
    EXPECT_FALSE(delivered->fields.circuit_hop);
    EXPECT_EQ(delivered->fields.target, world.device.identity);
    EXPECT_EQ(delivered->fields.cmd, 37);
    EXPECT_EQ(Bytes(delivered->block.payload()->begin(), delivered->block.payload()->end()), payload);
  });
}

TEST(CircuitLoopback, EachRelayFaultGivesItsTextAndMark) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::string timed_out = "Circuit setup response timed out on path ";
  struct Case {
    std::string name;
    std::function<void(test_relay::FaultKnobs&)> knob;
    Duration timeout;
    std::string text;  // a prefix
    bool path_failure;
  };
  const std::vector<Case> cases = {
      {"drop", [](auto& f) { f.setup = test_relay::SetupFault::Drop; }, 1s, timed_out, true},
      {"delay", [](auto& f) { f.forward_delay = 3s; }, 1s, timed_out, true},
      {"stall", [](auto& f) { f.stall_forwards = 1; }, 1s, timed_out, true},
      {"remined", [](auto& f) { f.setup = test_relay::SetupFault::RemineBlock; }, 1s, timed_out, true},
      {"bad signature", [](auto& f) { f.setup = test_relay::SetupFault::BadSignature; }, 1s, timed_out, true},
      {"wrong request id", [](auto& f) { f.setup = test_relay::SetupFault::WrongRequestId; }, 20s,
       "Circuit challenge is missing", false},
      {"receipt count", [](auto& f) { f.setup = test_relay::SetupFault::ExtraReceipt; }, 20s,
       "Circuit challenge set is incomplete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_in_runtime([&]() -> Task<void> {
      LoopbackWorld world;
      CO_ASSERT_TRUE(co_await world.start());
      world.relay->with_core([&](test_relay::RelayCore& core) { c.knob(core.faults()); });
      CO_ASSERT_TRUE(world.manager->try_begin_verification(world.circuit));
      verification::InFlightGuard guard(*world.manager, world.circuit);
      auto outcome = co_await world.manager->establish_circuit_hops(c.timeout, world.circuit, world.transport(),
                                                                    world.host.key, world.host.identity, guard);
      CO_ASSERT_TRUE(!outcome);
      EXPECT_TRUE(outcome.error().starts_with(c.text)) << outcome.error();
      EXPECT_EQ(guard.path_failure(), c.path_failure);
      guard.release();
      // Nothing of the failed run survives.
      EXPECT_FALSE(world.manager->has_active_hop_sessions(world.circuit));
      EXPECT_FALSE(world.manager->is_verified_for(world.circuit, world.host.identity));
      EXPECT_FALSE(world.manager->is_verifying(world.circuit));
    });
  }
}

TEST(CircuitLoopback, ReplayedAnswerIsRefusedAndTheRunStillSucceeds) {
  TEST_NEEDS_PRIVATE_NETWORK();
  run_in_runtime([]() -> Task<void> {
    LoopbackWorld world;
    CO_ASSERT_TRUE(co_await world.start());
    world.relay->with_core([](test_relay::RelayCore& core) { core.faults().duplicate_forwards = 1; });
    auto run = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(run && *run, run ? (*run).error() : "no run");
    // The copy of the offer's answer arrives after its registration is gone.
    EXPECT_TRUE(co_await world.wait_for_refusals(1));
    EXPECT_EQ(world.accepted_answers, 2u);
  });
}

TEST(CircuitLoopback, RevisionBumpDuringARunDiscardsItsResult) {
  TEST_NEEDS_PRIVATE_NETWORK();
  run_in_runtime([]() -> Task<void> {
    LoopbackWorld world;
    CO_ASSERT_TRUE(co_await world.start());
    auto first = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(first && *first);
    const auto revision = world.manager->verification_attempt_revision(world.circuit);

    // The second run's offer answer finds the circuit's sessions invalidated.
    world.before_next_answer([&] { world.manager->invalidate_hop_sessions(world.circuit); });
    auto second = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(second && !*second);
    EXPECT_EQ((*second).error(), "Circuit changed during challenge exchange");
    EXPECT_EQ(world.manager->verification_attempt_revision(world.circuit), *revision + 1);
    EXPECT_FALSE(world.manager->has_active_hop_sessions(world.circuit));
    EXPECT_FALSE(world.manager->is_verified_for(world.circuit, world.host.identity));

    // A third run under the new revision verifies again.
    auto third = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(third && *third, third ? (*third).error() : "no run");
    EXPECT_TRUE(world.manager->has_active_hop_sessions(world.circuit));
  });
}

TEST(CircuitLoopback, WaitersFollowTheRunInFlight) {
  TEST_NEEDS_PRIVATE_NETWORK();
  run_in_runtime([]() -> Task<void> {
    LoopbackWorld world;
    CO_ASSERT_TRUE(co_await world.start());
    // Neither verified nor in flight: false at once.
    EXPECT_FALSE(co_await world.manager->wait_for_verification(world.circuit, world.host.identity));

    auto run = platform::runtime::spawn(world.manager->probe_with_slot(world.probe(), world.host.identity));
    while (!world.manager->is_verifying(world.circuit)) co_await platform::runtime::yield_now();
    // A second run of the same circuit does not start.
    auto refused = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(co_await world.manager->wait_for_verification(world.circuit, world.host.identity));
    auto finished = co_await std::move(run);
    CO_ASSERT_TRUE(finished && *finished && **finished);
  });
}

}  // namespace
}  // namespace relay_lib::circuit::testing
