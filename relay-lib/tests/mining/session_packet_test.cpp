#include "relay_lib/mining/session_packet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../api/fixtures.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace relay_lib::mining {
namespace session_packet_test {

using namespace crypto::session;
using namespace api;
namespace test = api::test;
using test::Bytes;
using Kind = SessionPacketError::Kind;
using RouteKind = SessionRouteError::Kind;

const crypto::SigningKey OWNER = test::key_from_byte(11);
const crypto::SigningKey RECIPIENT = test::key_from_byte(12);
const std::vector<crypto::SigningKey> RELAYS = {test::key_from_byte(13), test::key_from_byte(14)};
const Bytes FIRST_HOP = {0xF1, 0x57};

struct EstablishedSession {
  std::shared_ptr<SendSession> send;
  std::shared_ptr<ReceiveSession> receive;
};

EstablishedSession establish(const crypto::SigningKey& owner, const crypto::SigningKey& recipient,
                             SessionRole role, const platform::Clock& clock) {
  SessionBinding binding{role, {}};
  binding.context.fill(static_cast<std::uint8_t>(role));
  auto pending_receive = PendingReceiveSession::create(owner.verifying_key(), recipient.verifying_key(),
                                                       binding, std::chrono::minutes(10), clock);
  auto pending_send =
      PendingSendSession::create(owner, recipient.verifying_key(), binding, pending_receive->challenge(),
                                 std::chrono::minutes(10), clock);
  auto accepted = pending_receive->accept(recipient, pending_send->establishment());
  EXPECT_TRUE(accepted.has_value());
  auto send = std::move(*pending_send).confirm(accepted->receiver_confirmation);
  EXPECT_TRUE(send.has_value());
  return {*send, accepted->session};
}

// A stand-in for the circuit sessions: a block routed to the first hop, mined at the
// minimum express difficulty, with one record of each hop session proved over its digest.
class TestRoutedBlock final : public SessionRoutedBlock {
 public:
  TestRoutedBlock(block::Block block, std::vector<std::shared_ptr<SendSession>> hops,
                  std::optional<SessionRouteError> failure, std::shared_ptr<std::thread::id> mined_on)
      : block_(std::move(block)),
        hops_(std::move(hops)),
        failure_(std::move(failure)),
        mined_on_(std::move(mined_on)) {}

  std::expected<FinishedSessionBlock, SessionRouteError> mine_and_finish(const pow::AbandonFlag& abandon) &&
      override {
    *mined_on_ = std::this_thread::get_id();
    if (failure_) return std::unexpected(*failure_);
    auto mined = block::MinedBlock::mine_until_abandoned(std::move(block_), abandon);
    if (!mined) return std::unexpected(SessionRouteError(RouteKind::Block, block::to_string(mined.error())));
    FinishedSessionBlock finished;
    finished.block = test::serialized(mined->block);
    if (auto checked = mined->validate_serialization(finished.block); !checked)
      return std::unexpected(SessionRouteError(RouteKind::Block, block::to_string(checked.error())));
    finished.block_digest = platform::blake3::hash(finished.block);
    for (std::size_t i = 0; i < hops_.size(); ++i) {
      auto layer = hops_[i]->encrypt(Bytes{static_cast<std::uint8_t>(i)});
      auto proof = layer->signer.finish(SessionRecordContext::hop(
          finished.block_digest, platform::blake3::hash(layer->payload), static_cast<std::uint16_t>(i)));
      if (!proof) return std::unexpected(SessionRouteError(RouteKind::Session, to_string(proof.error())));
      finished.hop_proofs.push_back(*proof);
    }
    return finished;
  }

 private:
  block::Block block_;
  std::vector<std::shared_ptr<SendSession>> hops_;
  std::optional<SessionRouteError> failure_;
  std::shared_ptr<std::thread::id> mined_on_;
};

class TestRoute final : public PreparedSessionRoute {
 public:
  std::string target_text = test::key_text(RECIPIENT);
  std::vector<std::shared_ptr<SendSession>> hops;
  std::vector<Bytes> route_entries = {FIRST_HOP};
  std::optional<SessionRouteError> build_failure;
  std::optional<SessionRouteError> mining_failure;
  std::optional<SessionRouteError> bound_failure;
  bool express = false;
  std::shared_ptr<std::thread::id> mined_on = std::make_shared<std::thread::id>();

  std::string_view target() const override { return target_text; }
  std::expected<std::uint64_t, SessionRouteError> first_hop_packet_size_bound(std::size_t,
                                                                              std::size_t) const override {
    if (bound_failure) return std::unexpected(*bound_failure);
    return 1'049'088;
  }
  std::expected<std::unique_ptr<SessionRoutedBlock>, SessionRouteError> build(
      Bytes sealed_record, const crypto::SigningKey&, std::string_view owner_text) const override {
    if (build_failure) return std::unexpected(*build_failure);
    auto block = block::Block::create(1, Bytes(32, 0), pow::MINIMUM_EXPRESS_DIFFICULTY, route_entries,
                                      std::move(sealed_record), std::string(owner_text));
    return std::make_unique<TestRoutedBlock>(std::move(block), hops, mining_failure, mined_on);
  }
  bool express_work(std::size_t) const override { return express; }
};

class SessionPacketTest : public ::testing::Test {
 protected:
  platform::ManualClock clock_;
  EstablishedSession endpoint_ = establish(OWNER, RECIPIENT, SessionRole::Endpoint, clock_);
  std::shared_ptr<TestRoute> route_ = [this] {
    auto route = std::make_shared<TestRoute>();
    for (const auto& relay : RELAYS)
      route->hops.push_back(establish(OWNER, relay, SessionRole::Hop, clock_).send);
    return route;
  }();
};

TEST_F(SessionPacketTest, PacksAPacketTheRecipientAuthenticatesAndOpens) {
  const Bytes payload(1500, 0x42);
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2});
  auto packed = runtime.block_on(
      pack_session_packet(OWNER, endpoint_.send, route_, platform::Bytes::copy_from(payload)));
  ASSERT_TRUE(packed.has_value()) << to_string(packed.error());
  const Bytes bytes(packed->as_slice().begin(), packed->as_slice().end());

  auto read = SessionEnvelopeRef::from_bytes(bytes);
  ASSERT_TRUE(read.has_value() && read->has_value()) << to_string(read.error());
  const SessionEnvelopeRef& envelope = **read;
  EXPECT_EQ(envelope.proofs().remaining(), RELAYS.size() + 1)
      << "one proof per hop session, then the endpoint";
  EXPECT_EQ(envelope.target(), std::nullopt);
  EXPECT_TRUE(std::ranges::equal(*envelope.circuit_hop(), FIRST_HOP));
  EXPECT_TRUE(envelope.validate_recipient_stage(RelayStage{0}));
  auto iter = envelope.proofs();
  for (const auto& hop : route_->hops) EXPECT_EQ(iter.next()->value().session_id, hop->state().session_id());

  auto endpoint_proof = envelope.endpoint_proof();
  ASSERT_TRUE(endpoint_proof.has_value());
  EXPECT_EQ(endpoint_proof->session_id, endpoint_.send->state().session_id());
  auto authenticated = endpoint_.receive->authenticate(
      *endpoint_proof, SessionRecordContext::endpoint(envelope.block_digest()));
  ASSERT_TRUE(authenticated.has_value()) << to_string(authenticated.error());
  auto decrypted = authenticated->decrypt(envelope.block_payload());
  ASSERT_TRUE(decrypted.has_value()) << to_string(decrypted.error());
  auto owned = std::move(*decrypted).into_owned(endpoint_.receive);
  auto delivered = std::move(*owned).commit();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(*delivered, payload);
}

TEST_F(SessionPacketTest, RefusalsInCheckOrder) {
  const Bytes payload = {1, 2, 3};
  auto other_owner = establish(RECIPIENT, OWNER, SessionRole::Endpoint, clock_).send;
  auto hop_session = route_->hops[0];
  auto route_to = [&](auto change) {
    auto route = std::make_shared<TestRoute>(*route_);
    change(*route);
    return route;
  };
  platform::ManualClock late_clock;
  auto expiring = establish(OWNER, RECIPIENT, SessionRole::Endpoint, late_clock).send;
  late_clock.advance(std::chrono::minutes(11));
  pow::AbandonFlag raised{true};
  pow::AbandonFlag running{false};

  struct Case {
    std::string name;
    std::shared_ptr<SendSession> session;
    std::shared_ptr<TestRoute> route;
    const pow::AbandonFlag& abandon;
    Kind kind;
    std::string text;
    bool encrypted;  // whether a sequence number was spent
  };
  const std::vector<Case> cases = {
      {"another owner's session", other_owner, route_, running, Kind::OwnerMismatch,
       "Endpoint session owner does not match the packet owner", false},
      {"a hop session", hop_session, route_, running, Kind::InvalidEndpointRole,
       "Endpoint session has an invalid role", false},
      {"route to another target", endpoint_.send,
       route_to([](TestRoute& r) { r.target_text = test::key_text(OWNER); }), running,
       Kind::RecipientMismatch, "Endpoint session recipient does not match the route target", false},
      {"expired session", expiring, route_, running, Kind::Authentication,
       to_string(SessionAuthenticationError::Kind::Expired), false},
      {"route build failure", endpoint_.send,
       route_to([](TestRoute& r) { r.build_failure = RouteKind::NoSessionHops; }), running, Kind::Route,
       "Session route construction failed: Route has no active session hops", true},
      {"abandoned search", endpoint_.send, route_, raised, Kind::Route,
       "Session route construction failed: " + std::string(pow::MINING_ABANDONED), true},
      {"no hop proofs", endpoint_.send, route_to([](TestRoute& r) { r.hops.clear(); }), running,
       Kind::Envelope, "Session envelope has an invalid proof count: 1", true},
      {"block with two route entries", endpoint_.send,
       route_to([](TestRoute& r) { r.route_entries.push_back(Bytes{2}); }), running, Kind::Envelope,
       "Malformed session envelope block: " +
           std::string(platform::to_string(platform::VerifyError::TooManyTables)),
       true},
  };
  for (const auto& c : cases) {
    const std::uint64_t sequence_before = c.session->next_sequence();
    auto packed = build_session_packet(OWNER, *c.session, *c.route, payload, c.abandon);
    ASSERT_FALSE(packed.has_value()) << c.name;
    EXPECT_EQ(packed.error().kind(), c.kind) << c.name;
    EXPECT_EQ(to_string(packed.error()), c.text) << c.name;
    EXPECT_EQ(c.session->next_sequence() != sequence_before, c.encrypted) << c.name;
    EXPECT_EQ(packed.error().source(), nullptr) << c.name;
  }
}

// Refused before a mining permit is waited for and before the session spends a sequence
// number: a plaintext over 524,288 bytes, and a route whose first-hop bound refuses it.
TEST_F(SessionPacketTest, OversizedPlaintextAndRefusedBoundStopBeforeMining) {
  auto runtime = platform::runtime::Runtime::current_thread({});
  auto refused_bound = std::make_shared<TestRoute>(*route_);
  refused_bound->bound_failure = RouteKind::PacketRawTooLarge;
  struct Case {
    std::string name;
    std::size_t size;
    std::shared_ptr<TestRoute> route;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one byte over the plaintext limit", MAX_SESSION_PLAINTEXT + 1, route_,
       "Encrypted payload exceeds the supported size"},
      {"far over it", 2 * MAX_SESSION_PLAINTEXT, route_, "Encrypted payload exceeds the supported size"},
      {"a bound the route refuses", 10, refused_bound,
       "Session route construction failed: session packet raw payload exceeds the receive limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t sequence_before = endpoint_.send->next_sequence();
    auto packed = runtime.block_on(
        pack_session_packet(OWNER, endpoint_.send, c.route, platform::Bytes::copy_from(Bytes(c.size, 1))));
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(to_string(packed.error()), c.text);
    EXPECT_EQ(endpoint_.send->next_sequence(), sequence_before);
  }
  // The cipher's own error, typed: PayloadTooLarge carried by the session error.
  auto oversized = build_session_packet(OWNER, *endpoint_.send, *route_, Bytes(MAX_SESSION_PLAINTEXT + 1, 1),
                                        pow::AbandonFlag(false));
  ASSERT_FALSE(oversized.has_value());
  ASSERT_EQ(oversized.error().kind(), Kind::Authentication);
  ASSERT_NE(oversized.error().authentication()->cipher(), nullptr);
  EXPECT_EQ(oversized.error().authentication()->cipher()->kind(),
            crypto::PreparedCipherError::Kind::PayloadTooLarge);
  // Exactly the limit is packed.
  auto largest = runtime.block_on(pack_session_packet(
      OWNER, endpoint_.send, route_, platform::Bytes::copy_from(Bytes(MAX_SESSION_PLAINTEXT, 1))));
  EXPECT_TRUE(largest.has_value()) << to_string(largest.error());
}

// Express work is done on the packing task itself: no blocking-pool round trip, and no wait
// behind memory-hard jobs that hold the whole mining budget. Other work still goes to the pool.
TEST_F(SessionPacketTest, ExpressWorkIsPackedOnTheCallersThreadEvenWithTheBudgetTaken) {
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2});
  for (const bool express : {true, false}) {
    SCOPED_TRACE(express ? "express" : "normal");
    route_->express = express;
    std::thread::id caller;
    auto packing = [&]() -> platform::runtime::Task<std::expected<SerializedEnvelope, SessionPacketError>> {
      caller = std::this_thread::get_id();
      auto pack =
          pack_session_packet(OWNER, endpoint_.send, route_, platform::Bytes::copy_from(Bytes(48, 7)));
      co_return co_await std::move(pack);
    };
    auto packed = runtime.block_on(packing());
    ASSERT_TRUE(packed.has_value()) << to_string(packed.error());
    EXPECT_EQ(*route_->mined_on == caller, express);
  }

  route_->express = true;
  auto held_budget = [&]() -> platform::runtime::Task<bool> {
    auto permits =
        mining::producer::pow_producer_budget().try_acquire(mining::producer::POW_PRODUCER_PERMITS);
    if (!permits) co_return false;
    auto pack = pack_session_packet(OWNER, endpoint_.send, route_, platform::Bytes::copy_from(Bytes(48, 7)));
    auto packed = co_await platform::runtime::timeout(std::chrono::seconds(30), std::move(pack));
    co_return packed.has_value() && packed->has_value();
  };
  EXPECT_TRUE(runtime.block_on(held_budget())) << "an express packet waited for a mining permit";
}

TEST(SessionPacketError, ProducerFailuresConvertAndKeepTheirCause) {
  SessionPacketError closed = mining::producer::PowProducerError::budget_closed();
  EXPECT_EQ(closed.kind(), Kind::Producer);
  EXPECT_EQ(to_string(closed), to_string(mining::producer::PowProducerError::budget_closed()));
  EXPECT_EQ(closed.source(), nullptr);

  SessionPacketError worker =
      mining::producer::PowProducerError::worker(platform::runtime::JoinError::cancelled());
  ASSERT_NE(worker.source(), nullptr);
  EXPECT_TRUE(worker.source()->is_cancelled());
  EXPECT_EQ(debug_string(worker), "Producer(" + to_string(*worker.producer()) + ")");

  EXPECT_EQ(debug_string(SessionPacketError(Kind::OwnerMismatch)), "OwnerMismatch");
  EXPECT_EQ(debug_string(SessionPacketError(SessionRouteError(RouteKind::SessionsRetired))),
            "Route(\"Circuit sessions are retired\")");
  EXPECT_EQ(debug_string(SessionPacketError(SessionEnvelopeError::invalid_proof_count(1))),
            "Envelope(InvalidProofCount(1))");
  // A wrapped session error shows its debug form, not its text.
  EXPECT_EQ(debug_string(SessionPacketError(SessionAuthenticationError::Kind::Expired)),
            "Authentication(Expired)");
  EXPECT_EQ(debug_string(SessionPacketError(SessionAuthenticationError(
                crypto::PreparedCipherError(crypto::PreparedCipherError::Kind::NonceExhausted)))),
            "Authentication(Cipher(NonceExhausted))");
}

TEST_F(SessionPacketTest, SampledPacketsAreTraced) {
  std::mutex mutex;
  std::vector<std::vector<std::pair<std::string, std::string>>> events;
  platform::log::set_writer([&](const platform::log::Event& event) {
    if (event.target != telemetry::packet_path::TARGET) return;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : event.fields) {
      fields.emplace_back(field.name,
                          std::visit(
                              [](const auto& v) -> std::string {
                                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>)
                                  return std::string(v);
                                else
                                  return std::to_string(v);
                              },
                              field.value));
    }
    std::lock_guard lock(mutex);
    events.push_back(std::move(fields));
  });
  platform::log::set_filter(*platform::log::Filter::parse("warn,korvanemesh::packet_path=trace"));

  // One block in sixteen is sampled; pack until one is.
  const Bytes payload(100, 7);
  pow::AbandonFlag running{false};
  std::optional<crypto::session::Digest> sampled;
  for (int attempt = 0; attempt < 200 && !sampled; ++attempt) {
    clock_.advance(std::chrono::seconds(1));  // a new block each time
    auto packed = build_session_packet(OWNER, *endpoint_.send, *route_, payload, running);
    ASSERT_TRUE(packed.has_value());
    Bytes bytes(packed->as_slice().begin(), packed->as_slice().end());
    auto digest = (**SessionEnvelopeRef::from_bytes(bytes)).block_digest();
    if ((digest[0] & 0x0f) == 0) sampled = digest;
  }
  platform::log::reset_writer();
  platform::log::set_filter(*platform::log::Filter::parse(platform::log::DEFAULT_FILTER));

  ASSERT_TRUE(sampled.has_value());
  ASSERT_EQ(events.size(), 1u) << "only the sampled block was traced";
  const auto& fields = events[0];
  ASSERT_EQ(fields.size(), 6u);
  const std::vector<std::string> names = {"trace_sequence", "trace_us",     "stage",
                                          "batch_digest",   "block_digest", "plaintext_bytes"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fields[i].first, names[i]);
  EXPECT_EQ(fields[2].second, "endpoint_envelope_built");
  EXPECT_EQ(fields[3].second, to_string(telemetry::packet_path::Record::fingerprint(payload)));
  EXPECT_EQ(fields[4].second, platform::hex_encode(*sampled));
  EXPECT_EQ(fields[5].second, "100");
}

}  // namespace session_packet_test
}  // namespace relay_lib::mining
