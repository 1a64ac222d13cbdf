// The manager's verification state without a network: answers checked against the probe
// registered for them, results recorded against their attempt revision, the scheduling of
// due verifications, liveness pings and hop-session generations.

#include <gtest/gtest.h>

#include "../circuit/pool_fixture.hpp"
#include "hop_sessions.hpp"
#include "platform/random.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/schema/circuit_verification_generated.h"
#include "test_relay/circuit_setup.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;
using session_setup::SetupReceipt;
using testing::Peer;
using testing::PoolFixture;
using Bytes = std::vector<std::uint8_t>;

class VerificationStateTest : public PoolFixture {
 protected:
  CircuitId circuit_through(const Peer& relay) {
    add_relay(relay.text);
    return insert({owner_.text, relay.text});
  }

  // A returned setup block for `endpoint` (a mined block carrying the request) and what the
  // probe registers for it.
  struct Answer {
    Bytes block;
    verification::VerificationRequest request;
    verification::Digest commitment{};
  };
  Answer answer_block(std::string_view endpoint, std::uint8_t phase) {
    Answer answer;
    platform::random_fill(answer.request.challenge);
    answer.request.circuit_id = "circuit";
    answer.request.endpoint = std::string(endpoint);
    answer.request.setup_phase = phase;
    auto block = block::Block::create(0, Bytes(32, 0), pow::MINIMUM_EXPRESS_DIFFICULTY, {Bytes{1}},
                                      verification::serialize_verification(1, answer.request.challenge, "circuit",
                                                                           endpoint, phase),
                                      owner_.text);
    answer.commitment = block.circuit_commitment();
    block.mine_until_abandoned(pow::AbandonFlag(false));
    auto buffer = block.serialized_buffer();
    answer.block.assign(buffer->GetBufferPointer(), buffer->GetBufferPointer() + buffer->GetSize());
    return answer;
  }
  platform::runtime::oneshot::Receiver<std::vector<SetupReceipt>> register_probe(const Answer& answer,
                                                                                verification::InFlightGuard& guard) {
    auto [sender, receiver] = platform::runtime::oneshot::channel<std::vector<SetupReceipt>>();
    pending().insert_or_assign(answer.request.challenge,
                               verification::PendingVerification{answer.request.endpoint, std::move(sender),
                                                                 platform::blake3::hash(answer.block),
                                                                 answer.request.setup_phase});
    guard.set_pending_challenge(answer.request.challenge);
    return std::move(receiver);
  }
  verification::PendingVerifications& pending() { return manager_->pending_verifications(); }

  Peer owner_;
};

TEST_F(VerificationStateTest, AnswersAreMatchedToTheirProbeOnce) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  ASSERT_TRUE(manager_->try_begin_verification(id));
  EXPECT_FALSE(manager_->try_begin_verification(id));
  verification::InFlightGuard guard(*manager_, id);

  const Answer offer = answer_block(relay.text, 1);
  auto receiver = register_probe(offer, guard);
  const Bytes proof = test_relay::endpoint_proof(relay.key, relay.text, offer.request, offer.commitment);
  const std::vector<SetupReceipt> receipts = {{session_setup::request_ids(1).front(), Bytes{9}}};
  const Bytes bundle = test_relay::proof_bundle(platform::ByteView(proof), receipts);

  // Refused without changing anything: a bundle without endpoint proof, another endpoint,
  // another commitment, a 63-byte signature, another block (re-mined, same payload).
  const Peer stranger;
  const Bytes no_proof = test_relay::proof_bundle(std::nullopt, receipts);
  const Bytes foreign = test_relay::proof_bundle(
      Bytes(test_relay::endpoint_proof(stranger.key, stranger.text, offer.request, offer.commitment)), receipts);
  verification::Digest other_commitment = offer.commitment;
  other_commitment[0] ^= 1;
  const Bytes unbound =
      test_relay::proof_bundle(Bytes(test_relay::endpoint_proof(relay.key, relay.text, offer.request, other_commitment)),
                               receipts);
  flatbuffers::FlatBufferBuilder short_builder;
  const auto endpoint_text = short_builder.CreateString(relay.text);
  const auto short_signature = short_builder.CreateVector(Bytes(63, 1));
  short_builder.Finish(korvanemesh::circuit_verification::CreateEndpointProof(short_builder, endpoint_text, short_signature));
  const Bytes short_proof = test_relay::proof_bundle(
      platform::ByteView(short_builder.GetBufferPointer(), short_builder.GetSize()), receipts);
  auto remined = block::Block::from_bytes(offer.block);
  remined->nonce = *remined->nonce + 1;
  auto remined_buffer = remined->serialized_buffer();
  const Bytes remined_block(remined_buffer->GetBufferPointer(), remined_buffer->GetBufferPointer() + remined_buffer->GetSize());
  for (const auto& [block, answer_proof] : std::vector<std::pair<Bytes, Bytes>>{
           {offer.block, no_proof},
           {offer.block, foreign},
           {offer.block, unbound},
           {offer.block, short_proof},
           {remined_block, bundle}}) {
    EXPECT_FALSE(manager_->check_verification_response(block, answer_proof));
  }
  EXPECT_TRUE(manager_->check_verification_response(offer.block, bundle));
  EXPECT_FALSE(manager_->check_verification_response(offer.block, bundle));  // delivered once
  auto delivered = receiver.try_recv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, receipts);
}

TEST_F(VerificationStateTest, PhaseNoneTakesABareProofAndUnknownPhasesNone) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  verification::InFlightGuard guard(*manager_, id);
  const Answer bare = answer_block(relay.text, 0);
  auto receiver = register_probe(bare, guard);
  EXPECT_TRUE(manager_->check_verification_response(
      bare.block, test_relay::endpoint_proof(relay.key, relay.text, bare.request, bare.commitment)));
  EXPECT_EQ(receiver.try_recv(), std::vector<SetupReceipt>{});

  const Answer third = answer_block(relay.text, 3);
  auto ignored = register_probe(third, guard);
  const Bytes proof = test_relay::endpoint_proof(relay.key, relay.text, third.request, third.commitment);
  EXPECT_FALSE(manager_->check_verification_response(third.block, test_relay::proof_bundle(Bytes(proof), {})));
  EXPECT_FALSE(manager_->check_verification_response(third.block, proof));
}

// A probe of an empty path or of a one-node path (which has no loopback route) fails
// before it draws a challenge, mines or registers anything; it never reads past the path.
TEST_F(VerificationStateTest, ProbesRefuseEmptyAndOneNodePathsBeforeAnything) {
  const CircuitId id = CircuitId::generate();
  const NodePath one{Node::create(owner_.text, "", 0, dht::routing::CLIENT_NODE)};
  struct Case {
    std::span<const Node> path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "Missing probe endpoint"},
      {one, "Circuit path must contain source, relay, and target (got 1 nodes)"},
  };
  auto runtime = platform::runtime::Runtime::current_thread({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    verification::InFlightGuard guard(*manager_, id);
    const session_verification::VerificationTransport transport;  // never reached
    auto probe = manager_->session_probe(1s, {}, session_setup::PHASE_OFFER, id, transport, owner_.key, c.path, guard);
    auto outcome = runtime.block_on(std::move(probe));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(to_string(outcome.error()), c.text);
    EXPECT_FALSE(guard.pending_challenge());
    EXPECT_FALSE(guard.path_failure());
    EXPECT_EQ(pending().size(), 0u);
  }
}

TEST_F(VerificationStateTest, ReleasedGuardClosesItsProbeAndFreesTheCircuit) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  ASSERT_TRUE(manager_->try_begin_verification(id));
  const Answer offer = answer_block(relay.text, 1);
  std::optional<platform::runtime::oneshot::Receiver<std::vector<SetupReceipt>>> receiver;
  {
    verification::InFlightGuard guard(*manager_, id);
    receiver = register_probe(offer, guard);
  }
  EXPECT_EQ(receiver->try_recv().error(), platform::runtime::oneshot::TryRecvError::Closed);
  const Bytes proof = test_relay::endpoint_proof(relay.key, relay.text, offer.request, offer.commitment);
  EXPECT_FALSE(manager_->check_verification_response(offer.block, test_relay::proof_bundle(Bytes(proof), {})));
  EXPECT_TRUE(manager_->try_begin_verification(id));
}

TEST_F(VerificationStateTest, RecordingFollowsTheRevisionAndMovesLatencyOnlyOnRealChange) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  const std::uint64_t revision = *manager_->verification_attempt_revision(id);
  auto set = std::make_shared<session_route::ActiveHopSessionSet>();
  set->path = *manager_->get_circuit(id);
  manager_->activate_hop_sessions(id, set);
  manager_->invalidate_hop_sessions(id);  // the revision moves on
  EXPECT_FALSE(manager_->finish_circuit_verification(id, owner_.text, revision, 40'000));
  EXPECT_FALSE(manager_->is_verified_for(id, owner_.text));

  const std::uint64_t current = revision + 1;
  const std::uint64_t quality = manager_->current_quality_generation();
  ASSERT_TRUE(manager_->finish_circuit_verification(id, owner_.text, current, 40'000));
  EXPECT_TRUE(manager_->is_verified_for(id, owner_.text));
  EXPECT_EQ(manager_->circuit_snapshot(id)->latency_us, LatencyMicros{40'000});
  EXPECT_EQ(manager_->current_quality_generation(), quality + 1);  // one bump for latency and target
  manager_->inspect_health(id, [](const health::CircuitHealth& record) {
    EXPECT_EQ(record.rtt->smoothed, 40ms);
    EXPECT_EQ(record.rtt->variance, 20ms);
  });

  // 44 ms moves the smoothed value by 0.5 ms: the published latency stays.
  ASSERT_TRUE(manager_->finish_circuit_verification(id, owner_.text, current, 44'000));
  EXPECT_EQ(manager_->circuit_snapshot(id)->latency_us, LatencyMicros{40'000});
  // A lasting move to 100 ms gets published once it exceeds max(5 ms, 10 ms, 4 variance).
  const std::uint64_t before = manager_->current_quality_generation();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(manager_->finish_circuit_verification(id, owner_.text, current, 100'000));
  EXPECT_GT(*manager_->circuit_snapshot(id)->latency_us, LatencyMicros{90'000});
  EXPECT_GT(manager_->current_quality_generation(), before);
}

TEST_F(VerificationStateTest, AuthenticatedCircuitNeedsAFirstRelayWithAPolicy) {
  const Peer relay;
  const Peer unknown;
  add_relay(unknown.text, false);
  insert({owner_.text, unknown.text});
  EXPECT_FALSE(manager_->has_authenticated_circuit_for(owner_.text));
  circuit_through(relay);
  EXPECT_TRUE(manager_->has_authenticated_circuit_for(owner_.text));
  EXPECT_FALSE(manager_->has_authenticated_circuit_for(relay.text));
}

TEST_F(VerificationStateTest, DueVerificationsAndTheirHold) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  const health::IdentitySet owners{owner_.text};
  const health::IdentitySet relays{relay.text};
  const health::VerificationScope scope{owners, relays};
  const health::IdentitySet nobody;
  const health::VerificationScope outside{nobody, relays};

  EXPECT_TRUE(manager_->circuits_due_for_verification(scope, 1h, clock_.now()).empty());  // too young
  EXPECT_TRUE(manager_->circuits_due_for_verification(outside, 0s, clock_.now()).empty());
  auto due = manager_->circuits_due_for_verification(scope, 0s, clock_.now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].circuit_id, id);
  EXPECT_EQ(due[0].relay, relay.text);
  EXPECT_EQ(due[0].timeout, manager_->verification_timeout());
  // Held for the timeout: neither handed out again nor asked for.
  EXPECT_TRUE(manager_->circuits_due_for_verification(scope, 0s, clock_.now()).empty());
  EXPECT_FALSE(manager_->request_verification_with(id, VerificationUrgency::Urgent));
  clock_.advance(due[0].timeout);
  EXPECT_EQ(manager_->circuits_due_for_verification(scope, 0s, clock_.now()).size(), 1u);

  // A verified circuit with no live target and no request is not due.
  clock_.advance(1h);
  verify(id);
  EXPECT_TRUE(manager_->circuits_due_for_verification(scope, 0s, clock_.now()).empty());
  // A routine request does not replace an urgent one; an urgent one replaces a routine one.
  EXPECT_TRUE(manager_->request_verification_with(id, VerificationUrgency::Routine));
  EXPECT_FALSE(manager_->request_verification_with(id, VerificationUrgency::Routine));
  EXPECT_TRUE(manager_->request_verification_with(id, VerificationUrgency::Urgent));
  EXPECT_FALSE(manager_->request_verification_with(id, VerificationUrgency::Routine));
  // Under way: a circuit in flight is never handed out.
  ASSERT_TRUE(manager_->try_begin_verification(id));
  EXPECT_TRUE(manager_->circuits_due_for_verification(scope, 0s, clock_.now()).empty());
}

TEST_F(VerificationStateTest, UrgentTimeoutFollowsTheRoundTripWithinOneSecondAndTheBase) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  const health::IdentitySet owners{owner_.text};
  const health::IdentitySet relays{relay.text};
  const health::VerificationScope scope{owners, relays};
  struct Case {
    Duration smoothed;
    Duration variance;
    Duration timeout;
  };
  for (const Case& c : {Case{40ms, 5ms, 1s}, Case{3s, 1s, 7s}, Case{10s, 1s, 8s}}) {
    manager_->health_entry(id, [&](health::CircuitHealth& record) {
      record.rtt = health::RttEstimate{c.smoothed, c.variance};
      record.last_scheduled_at.reset();
      record.requested_verification = health::RequestedVerification::Urgent;
    });
    auto due = manager_->circuits_due_for_verification(scope, 1h, clock_.now());
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].timeout, c.timeout);
  }
  // An inconclusive back-off in the future holds even an urgent request.
  manager_->health_entry(id, [&](health::CircuitHealth& record) {
    record.last_scheduled_at.reset();
    record.requested_verification = health::RequestedVerification::Urgent;
    record.last_probe_at = clock_.now();
    record.probe_backoff = 5s;
  });
  EXPECT_TRUE(manager_->circuits_due_for_verification(scope, 0s, clock_.now()).empty());
  clock_.advance(5s);
  EXPECT_EQ(manager_->circuits_due_for_verification(scope, 0s, clock_.now()).size(), 1u);
}

TEST_F(VerificationStateTest, BusyVerifiedCircuitsSkipPingsForTenMinutes) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  add_identity("peer");
  ASSERT_EQ(manager_->circuits_needing_ping().size(), 1u);
  EXPECT_FALSE(manager_->circuit_ping_deferred(id, clock_.now()));  // no live traffic

  auto set = std::make_shared<session_route::ActiveHopSessionSet>();
  set->path = *manager_->get_circuit(id);
  set->revision = *manager_->verification_attempt_revision(id);
  manager_->activate_hop_sessions(id, set);
  ASSERT_TRUE(manager_->finish_circuit_verification(id, owner_.text, set->revision, 10'000));
  const Instant verified_at = clock_.now();
  clock_.advance(599s);
  manager_->health_entry(id, [&](health::CircuitHealth& record) {
    record.route_for("peer").last_acknowledged_at = clock_.now();
  });
  EXPECT_TRUE(manager_->circuit_ping_deferred(id, verified_at + 599s));
  EXPECT_FALSE(manager_->circuit_ping_deferred(id, verified_at + 600s));
}

TEST_F(VerificationStateTest, ReplacedGenerationIsStaleWithoutTouchingTheNewSet) {
  const Peer relay;
  const CircuitId id = circuit_through(relay);
  const std::uint64_t revision = *manager_->verification_attempt_revision(id);
  auto activate = [&] {
    auto set = std::make_shared<session_route::ActiveHopSessionSet>();
    set->path = *manager_->get_circuit(id);
    set->revision = revision;
    manager_->activate_hop_sessions(id, set);
    return set;
  };
  auto first = activate();
  const session_route::CircuitSessionGeneration old_generation{id, first};
  EXPECT_TRUE(manager_->is_current_session_generation(old_generation));
  auto second = activate();
  EXPECT_FALSE(manager_->is_current_session_generation(old_generation));
  EXPECT_EQ(manager_->active_hop_sessions(id), second);
  EXPECT_TRUE(second->live);
}

TEST(HopSessionSlotsTest, ReleasedNumbersComeBackLowestFirst) {
  session_slots::HopSessionSlots slots;
  EXPECT_EQ(slots.acquire(3), 0u);
  EXPECT_EQ(slots.acquire(3), 1u);
  EXPECT_EQ(slots.acquire(3), 2u);
  EXPECT_EQ(slots.acquire(3), std::nullopt);
  slots.release(1);
  slots.release(0);
  EXPECT_EQ(slots.acquire(3), 0u);
  EXPECT_EQ(slots.acquire(3), 1u);
}

}  // namespace
}  // namespace relay_lib::circuit
