// Circuit verification and circuit sends against the test relay over loopback QUIC: the
// two real phases, hop sessions that carry session-routed blocks the relay authenticates,
// routed blocks over a lease, and every relay fault with its text and its mark.

#include <gtest/gtest.h>

#include "loopback_world.hpp"
#include "relay_lib/api/session_envelope.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/mining/producer.hpp"
#include "relay_lib/mining/session_packet.hpp"
#include "relay_lib/transport/peer_authentication.hpp"
#include "test_support/private_network.hpp"

namespace relay_lib::circuit::testing {
namespace {

using crypto::session::SessionRecordContext;

// The test configuration's verification timeout is 8 s.
constexpr Duration HOP_LIFETIME_LESS_TIMEOUT = session_verification::HOP_SESSION_LIFETIME - std::chrono::seconds(8);

// The host's end-to-end session to the device and the device's end of it.
struct EndToEnd {
  std::shared_ptr<crypto::session::SendSession> sender;
  std::shared_ptr<crypto::session::ReceiveSession> receiver;
};

// Runs the whole session handshake in process, without the relay. The recipient's pending receive
// issues a challenge, the owner's pending send answers it with an establishment, and the
// confirmation from accept completes the sender. Both sides need the same binding and the same two
// keys, and the steps can only run in this order because each takes the result of the one before.
EndToEnd end_to_end(const Attached& owner, const Attached& recipient) {
  const auto binding = transport::peer_authentication::peer_session_binding();
  auto pending_receive = crypto::session::PendingReceiveSession::create(owner.key.verifying_key(),
                                                                        recipient.key.verifying_key(), binding, 1h);
  auto pending_send = crypto::session::PendingSendSession::create(owner.key, recipient.key.verifying_key(), binding,
                                                                  pending_receive->challenge(), 1h);
  auto accepted = pending_receive->accept(recipient.key, pending_send->establishment());
  // confirm consumes the pending send, so pending_send is spent after this line; the establishment
  // had to be read from it earlier.
  auto confirmed = std::move(*pending_send).confirm(accepted->receiver_confirmation);
  return {std::move(*confirmed), std::move(accepted->session)};
}

// The next envelope that reaches the device, checked at the recipient stage and opened with
// the device's end of the session; its plaintext.
Task<std::expected<Bytes, std::string>> open_at_device(LoopbackWorld& world, const EndToEnd& session) {
  // The wait is bounded, so a block that the relay drops ends the test with an error text instead
  // of hanging it.
  auto next = world.device_inbox.second.recv();
  auto received = co_await platform::runtime::timeout(60s, std::move(next));
  // Two levels: the outer value is missing when the 60 s run out, the inner one when the channel
  // gives no message. The inner one may be looked at only after the outer one.
  if (!received || !*received) co_return std::unexpected(std::string("nothing reached the device"));
  auto envelope = api::SessionEnvelopeRef::from_bytes(**received);
  if (!envelope || !*envelope) co_return std::unexpected(std::string("not a session envelope"));
  const api::SessionEnvelopeRef& at_device = **envelope;
  // Checked before the session is used: the envelope must be at the stage where this device is the
  // endpoint, not at one meant for a relay on the way.
  if (!at_device.validate_recipient_stage(api::EndpointStage{world.device.identity})) {
    co_return std::unexpected(std::string("not at the recipient stage"));
  }
  auto proof = at_device.endpoint_proof();
  if (!proof) co_return std::unexpected(api::to_string(proof.error()));
  // The proof is authenticated against the block digest in the endpoint context, and decrypt
  // exists only on the record this returns. A payload therefore cannot be opened without a
  // matching proof.
  auto record = session.receiver->authenticate(*proof, SessionRecordContext::endpoint(at_device.block_digest()));
  if (!record) co_return std::unexpected(crypto::session::to_string(record.error()));
  auto opened = record->decrypt(at_device.block_payload());
  if (!opened) co_return std::unexpected(crypto::session::to_string(opened.error()));
  // Copies the bytes out, because the plaintext view refers to opened, which ends with this
  // coroutine.
  co_return Bytes(opened->plaintext().begin(), opened->plaintext().end());
}

TEST(CircuitLoopback, VerifiesInTwoPhasesThenCarriesSessionBlocksToTheDevice) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    auto run = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    // The probe's result has two levels: the outer one is empty when no run was started, as for
    // the second run in WaitersFollowTheRunInFlight, and the inner one holds the run's own error.
    // The message expression must test the outer level before it asks for that error.
    CO_ASSERT_TRUE(run && *run, run ? to_string((*run).error()) : "no run");
    EXPECT_EQ(world.accepted_answers, 2u);  // the offer's and the finish's
    EXPECT_TRUE(world.manager->is_verified_for(world.circuit, world.host.identity));
    EXPECT_FALSE(world.manager->is_verifying(world.circuit));
    // Comes after the probe because the route depends on the hop sessions that the two phases have
    // just opened.
    auto route = world.manager->prepare_session_target(world.circuit, world.device.identity, pow::MINIMUM_EXPRESS_DIFFICULTY);
    CO_ASSERT_TRUE(route, to_string(route.error()));

    const EndToEnd session = end_to_end(world.host, world.device);
    // One route and one end-to-end session serve both sizes. The fill byte is the size cut to 8
    // bits, so 1 gives 1 and 1,000 gives 1,000 - 768 = 232, and the two payloads differ in content
    // as well as length.
    for (const std::size_t size : {1u, 1'000u}) {
      const Bytes payload(size, static_cast<std::uint8_t>(size));
      auto packet = co_await mining::pack_session_packet(world.host.key, session.sender, *route,
                                                         platform::Bytes::copy_from(payload));
      CO_ASSERT_TRUE(packet, mining::to_string(packet.error()));
      // The bound is worked out from the payload size and the length of the sender's identity,
      // without the packet. It is an upper limit, hence the comparison with "at least" rather than
      // equality. The packet's size has to be read here, before into_vec consumes the packet
      // below.
      const auto bound = (*route)->first_hop_packet_size_bound(size, world.host.identity.size());
      CO_ASSERT_TRUE(bound, mining::to_string(bound.error()));
      EXPECT_GE(*bound, packet->as_slice().size());
      auto sent = co_await world.host.client->send_message(std::move(*packet).into_vec());
      CO_ASSERT_TRUE(sent, sent.error().message);

      auto opened = co_await open_at_device(world, session);
      CO_ASSERT_TRUE(opened, opened.error());
      EXPECT_EQ(*opened, payload);
    }
    // One envelope per stream: each went on to the device on a stream of its own.
    EXPECT_EQ(world.device_batch_members, 0u);
  });
}

// Several session envelopes in one stream batch from the host reach the device, which
// negotiated batches, as members of one batch, in their order.
TEST(CircuitLoopback, SessionEnvelopesOfOneBatchReachABatchingDeviceInABatch) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    auto run = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(run && *run, run ? to_string((*run).error()) : "no run");
    auto route = world.manager->prepare_session_target(world.circuit, world.device.identity, pow::MINIMUM_EXPRESS_DIFFICULTY);
    CO_ASSERT_TRUE(route, to_string(route.error()));
    const EndToEnd session = end_to_end(world.host, world.device);

    std::vector<Bytes> payloads;
    std::vector<Bytes> packets;
    for (std::uint8_t i = 0; i < 3; ++i) {
      // Lengths 100, 101 and 102 with fill bytes 0, 1 and 2: a swapped or repeated member shows up
      // in both length and content.
      payloads.push_back(Bytes(100 + i, i));
      auto packing = mining::pack_session_packet(world.host.key, session.sender, *route,
                                                 platform::Bytes::copy_from(payloads.back()));
      auto packet = co_await std::move(packing);
      CO_ASSERT_TRUE(packet, mining::to_string(packet.error()));
      packets.push_back(std::move(*packet).into_vec());
    }
    // The three packets become the content of a single stream, unlike send_message in the test
    // above, which is called once per packet.
    auto batch = transport::stream_batch::encode_stream_batch(packets);
    CO_ASSERT_TRUE(batch);
    auto stream = co_await world.host.client->open_uni();
    CO_ASSERT_TRUE(stream);
    auto written = co_await stream->write_all(batch->as_ref());
    CO_ASSERT_TRUE(written);
    // Marks the end of the stream. A reader that collects a stream up to its end, as
    // for_each_received does, gets no payload before this.
    CO_ASSERT_TRUE(stream->finish());

    // The inbox hands messages out in the order the device loop put them in, so comparing the n-th
    // message with the n-th payload also checks the order within the batch.
    for (const Bytes& payload : payloads) {
      auto opened = co_await open_at_device(world, session);
      CO_ASSERT_TRUE(opened, opened.error());
      EXPECT_EQ(*opened, payload);
    }
    // The device loop raises this counter before it queues the message, so once the third envelope
    // has been opened the count already stands at 3 and no further wait is needed.
    EXPECT_EQ(world.device_batch_members, payloads.size());
  });
}

// No probe runs here, so the circuit has no hop sessions. The pooled path from host to relay is
// enough to build the block, and the relay is its first hop.
TEST(CircuitLoopback, RoutedBlockOverTheLeaseReachesItsTargetWithoutTheHop) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    const Bytes payload = {7, 7, 7};
    auto routed = world.manager->build_routed_block(world.device.identity, payload, pow::MINIMUM_EXPRESS_DIFFICULTY,
                                                    world.host.key, world.circuit);
    CO_ASSERT_TRUE(routed, to_string(routed.error()));
    EXPECT_EQ(routed->first_hop, world.relay->identity());
    auto envelope = co_await mining::producer::mine_and_pack(world.host.key, std::move(routed->block),
                                                             world.device.identity, 37, std::nullopt);
    CO_ASSERT_TRUE(envelope);
    CO_ASSERT_TRUE(co_await world.host.client->send_message(std::move(*envelope)));
    auto received = co_await platform::runtime::timeout(60s, world.device_inbox.second.recv());
    CO_ASSERT_TRUE(received && *received, "nothing reached the device");
    auto delivered = api::Packager::unpack_verified(**received);
    CO_ASSERT_TRUE(delivered, api::to_string(delivered.error()));
    EXPECT_FALSE(delivered->fields.circuit_hop);
    EXPECT_EQ(delivered->fields.target, world.device.identity);
    // The command also decides whether the message gets this far: the world's device loop drops a
    // message that has a command but no circuit proof, unless the command is CIRCUIT_SETUP or this
    // one.
    EXPECT_EQ(delivered->fields.cmd, relay_lib::commands::PEER_SESSION_CONTROL);
    EXPECT_EQ(Bytes(delivered->block.payload()->begin(), delivered->block.payload()->end()), payload);
  });
}

// Calls establish_circuit_hops directly, so that each case can set its own timeout and read the
// guard's mark. Faults that the host sees as silence get 1 s and end in the timeout text. Faults
// that still yield an answer get 20 s, so that the text about the answer's content comes before
// any timeout.
TEST(CircuitLoopback, EachRelayFaultGivesItsTextAndMark) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::string timed_out = "Circuit setup response timed out on path ";
  struct Case {
    std::string name;
    std::function<void(test_relay::FaultKnobs&)> knob;
    Duration timeout;
    // Compared with starts_with because the timeout text goes on with the path, which differs from
    // run to run with the random keys.
    std::string text;  // a prefix
    // What guard.path_failure() must say after the run. It is false just for the two wrong request
    // ids; a timeout or a wrong number of receipts counts against the path.
    bool path_failure;
  };
  // In the delay case the relay holds a forward for 3 s against a timeout of 1 s, so the answer is
  // late rather than lost, and the outcome is the same as for a dropped one.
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
      {"finish dropped",
       [](auto& f) {
         f.setup = test_relay::SetupFault::Drop;
         // Moves the fault to the second phase: the offer is answered normally and the finish
         // meets the fault. A missing answer reads the same in both phases.
         f.setup_fault_phase = session_setup::PHASE_FINISH;
       },
       1s, timed_out, true},
      {"finish with a wrong request id",
       [](auto& f) {
         f.setup = test_relay::SetupFault::WrongRequestId;
         // The same fault as in the offer case, but the text now speaks of the activation receipt
         // instead of the challenge, which shows that the first phase had passed.
         f.setup_fault_phase = session_setup::PHASE_FINISH;
       },
       20s, "Circuit activation receipt is missing", false},
      {"finish receipt count",
       [](auto& f) {
         f.setup = test_relay::SetupFault::ExtraReceipt;
         f.setup_fault_phase = session_setup::PHASE_FINISH;
       },
       20s, "Circuit activation set is incomplete", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new runtime, relay and pair of keys, so the faults of one case cannot reach
    // the next. Capturing c by reference works because with_started_world returns only after the
    // body has finished.
    with_started_world([&c](LoopbackWorld& world) -> Task<void> {
      // The knobs must be set before the run sends its first setup block, or the offer could pass
      // without the fault.
      world.relay->with_core([&](test_relay::RelayCore& core) { c.knob(core.faults()); });
      // The circuit is claimed by hand, since probe_with_slot is not used here. The guard then
      // holds the claim for the run.
      CO_ASSERT_TRUE(world.manager->try_begin_verification(world.circuit));
      verification::InFlightGuard guard(*world.manager, world.circuit);
      auto outcome = co_await world.manager->establish_circuit_hops(c.timeout, world.circuit, world.transport(),
                                                                    world.host.key, world.host.identity, guard);
      CO_ASSERT_TRUE(!outcome);
      EXPECT_TRUE(to_string(outcome.error()).starts_with(c.text)) << to_string(outcome.error());
      EXPECT_EQ(guard.path_failure(), c.path_failure);
      // The guard is still in scope during the checks below, so it has to let go explicitly before
      // is_verifying can turn false. The mark is read before that.
      guard.release();
      // Nothing of the failed run survives.
      EXPECT_FALSE(world.manager->has_active_hop_sessions(world.circuit));
      EXPECT_FALSE(world.manager->is_verified_for(world.circuit, world.host.identity));
      EXPECT_FALSE(world.manager->is_verifying(world.circuit));
    });
  }
}

// Refusals of the run itself, each before or after real phases against the relay; none
// leaves hop sessions or a verification behind.
TEST(CircuitLoopback, RunRefusalsLeaveNothingBehind) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    // Makes one attempt with a guard of its own and turns the error into text, so that the callers
    // can compare whole messages.
    auto attempt = [&](CircuitId id, std::string owner) -> Task<std::expected<void, std::string>> {
      verification::InFlightGuard guard(*world.manager, id);
      auto establishing = world.manager->establish_circuit_hops(60s, id, world.transport(), world.host.key,
                                                                std::move(owner), guard);
      auto outcome = co_await std::move(establishing);
      if (!outcome) co_return std::unexpected(to_string(outcome.error()));
      co_return std::expected<void, std::string>{};
    };
    // A freshly generated id belongs to no pooled circuit. The next attempt uses the pooled
    // circuit but names the device as owner, while the key and the start of the path are the
    // host's.
    auto unpooled = co_await attempt(CircuitId::generate(), world.host.identity);
    EXPECT_EQ(unpooled.error(), "Circuit revision is unavailable");
    auto foreign = co_await attempt(world.circuit, world.device.identity);
    EXPECT_EQ(foreign.error(), "Circuit setup owner does not match local identity");
    EXPECT_EQ(world.accepted_answers, 0u);  // neither sent a block

    // The first run verifies; the second one's finish answer finds the sessions invalidated.
    auto first = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(first && *first);
    // Answers are numbered from 0 over the life of the world. The first run takes 0 (offer) and 1
    // (finish), the second 2 and 3, so 3 is the second finish. The two refused attempts above do
    // not shift this, because they brought no answers.
    world.before_answer_number(3, [&] { world.manager->invalidate_hop_sessions(world.circuit); });
    auto second = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(second && !*second);
    EXPECT_EQ(to_string((*second).error()), "Circuit changed during activation");
    EXPECT_FALSE(world.manager->has_active_hop_sessions(world.circuit));
    // The verification won by the first run is gone too: the invalidation and the failed second
    // run leave nothing of it.
    EXPECT_FALSE(world.manager->is_verified_for(world.circuit, world.host.identity));
  });
}

// A hop session may live 7,200 s from the offer less one verification timeout: an offer
// whose challenges arrive that late opens no session.
TEST(CircuitLoopback, LateChallengesExceedTheSessionLifetime) {
  TEST_NEEDS_PRIVATE_NETWORK();
  platform::ManualClock clock(platform::system_clock().system_now());
  const auto late = [&clock](LoopbackWorld& world) -> Task<void> {
    // The setup blocks are stamped with this clock: the relay takes them as fresh.
    clock.set_system_time(platform::system_clock().system_now());
    // The clock jumps 7,200 - 8 = 7,192 s between the offer and the handling of its answer. Only
    // the manager reads this clock, while the wait for the answer runs on the runtime's timer, so
    // the run ends with the lifetime error and not with a timeout.
    world.before_next_answer([&] { clock.advance(HOP_LIFETIME_LESS_TIMEOUT); });
    auto run = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(run && !*run);
    EXPECT_EQ(to_string((*run).error()), "Circuit setup exceeded session lifetime");
    EXPECT_FALSE(world.manager->has_active_hop_sessions(world.circuit));
  };
  // The clock has to be passed along; with the default argument the manager would run on the
  // system clock and the jump would have no effect.
  with_started_world(late, clock);
}

TEST(CircuitLoopback, ReplayedAnswerIsRefusedAndTheRunStillSucceeds) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    // One forward is doubled, so the two phases bring the host three answers: two are accepted and
    // one is refused.
    world.relay->with_core([](test_relay::RelayCore& core) { core.faults().duplicate_forwards = 1; });
    auto run = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(run && *run, run ? to_string((*run).error()) : "no run");
    // The copy of the offer's answer arrives after its registration is gone.
    EXPECT_TRUE(co_await world.wait_for_refusals(1));
    EXPECT_EQ(world.accepted_answers, 2u);
  });
}

TEST(CircuitLoopback, RevisionBumpDuringARunDiscardsItsResult) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    auto first = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(first && *first);
    // Read after the first run has succeeded, so that the comparison below measures only what
    // happens during the second.
    const auto revision = world.manager->verification_attempt_revision(world.circuit);

    // The second run's offer answer finds the circuit's sessions invalidated.
    world.before_next_answer([&] { world.manager->invalidate_hop_sessions(world.circuit); });
    auto second = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(second && !*second);
    // The text differs from the one in RunRefusalsLeaveNothingBehind because the sessions vanish
    // before the offer's answer here, and before the finish's there.
    EXPECT_EQ(to_string((*second).error()), "Circuit changed during challenge exchange");
    // Exactly one step, for the one invalidation; the failed run does not raise the revision
    // itself. The hook is cleared when it fires, so the third run is left undisturbed.
    EXPECT_EQ(world.manager->verification_attempt_revision(world.circuit), *revision + 1);
    EXPECT_FALSE(world.manager->has_active_hop_sessions(world.circuit));
    EXPECT_FALSE(world.manager->is_verified_for(world.circuit, world.host.identity));

    // A third run under the new revision verifies again.
    auto third = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    CO_ASSERT_TRUE(third && *third, third ? to_string((*third).error()) : "no run");
    EXPECT_TRUE(world.manager->has_active_hop_sessions(world.circuit));
  });
}

TEST(CircuitLoopback, WaitersFollowTheRunInFlight) {
  TEST_NEEDS_PRIVATE_NETWORK();
  with_started_world([](LoopbackWorld& world) -> Task<void> {
    // Neither verified nor in flight: false at once.
    EXPECT_FALSE(co_await world.manager->wait_for_verification(world.circuit, world.host.identity));

    // The run becomes a task of its own. The runtime has a single thread, so the task advances
    // only when this coroutine gives way, which is why the loop below yields until the circuit is
    // marked as being verified.
    auto run = platform::runtime::spawn(world.manager->probe_with_slot(world.probe(), world.host.identity));
    while (!world.manager->is_verifying(world.circuit)) co_await platform::runtime::yield_now();
    // A second run of the same circuit does not start.
    auto refused = co_await world.manager->probe_with_slot(world.probe(), world.host.identity);
    EXPECT_FALSE(refused.has_value());
    // Called while the run is in flight, this waits for its end and reports its result, in
    // contrast to the immediate false above.
    EXPECT_TRUE(co_await world.manager->wait_for_verification(world.circuit, world.host.identity));
    auto finished = co_await std::move(run);
    // Joining the task adds a level to the probe's result: the task ended, a run was started, and
    // the run succeeded.
    CO_ASSERT_TRUE(finished && *finished && **finished);
  });
}

}  // namespace
}  // namespace relay_lib::circuit::testing
