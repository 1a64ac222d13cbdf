// The engine seen by inbound delivery, acknowledgements and pending-message retries:
// forwards to its registry and delivery state, and managed blocks (a routed block built for
// one circuit, paid for and mined, then sent over exactly that circuit).

#include "delivery/retry.hpp"
#include "korvane_client_lib/network/engine.hpp"
#include "korvane_client_lib/network/peer_sessions/routes.hpp"
#include "network/routing.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane_client_lib::network {

namespace messaging_detail {

namespace rt = platform::runtime;
using delivery::PreparationFailure;
using relay_lib::circuit::CircuitId;

// A mined routed block with its upload credit, sent over the circuit it was built for.
class ManagedBlock final : public delivery::PreparedBlock {
 public:
  ManagedBlock(std::shared_ptr<NetworkEngine> engine, CircuitId circuit, routing::MinedManagedBlock mined,
               relay_lib::crypto::SigningKey identity, std::string target)
      : engine_(std::move(engine)),
        circuit_(std::move(circuit)),
        block_(std::move(mined.first)),
        permit_(std::move(mined.second)),
        identity_(std::move(identity)),
        target_(std::move(target)) {}

  const CircuitId& circuit() const override { return circuit_; }

  rt::Task<bool> send() override {
    NetworkEngine* engine = engine_.get();
    std::function<void()> pruned = [engine] { engine->first_hop_circuits_pruned(); };
    auto sending = routing::send_block_via_specific_circuit(*engine_, std::move(pruned), circuit_, std::move(block_),
                                                            identity_, target_, std::move(permit_));
    co_return co_await std::move(sending);
  }

 private:
  std::shared_ptr<NetworkEngine> engine_;  // held while the block waits to be sent
  CircuitId circuit_;
  relay_lib::block::Block block_;
  client::pacing::ManagedPayloadPermit permit_;
  relay_lib::crypto::SigningKey identity_;
  std::string target_;
};

delivery::Prepared failed(PreparationFailure::Step step, std::string detail = {}) {
  PreparationFailure failure{step, std::move(detail)};
  return std::unexpected(std::move(failure));
}

rt::Task<delivery::Prepared> mine(std::shared_ptr<NetworkEngine> engine, CircuitId circuit,
                                  relay_lib::crypto::SigningKey identity, relay_lib::block::Block block,
                                  std::string target) {
  auto mining = routing::mine_managed_block(*engine, circuit, identity, std::move(block), target);
  auto mined = co_await std::move(mining);
  if (!mined) co_return failed(PreparationFailure::Step::Mining, std::move(mined.error()));
  std::unique_ptr<delivery::PreparedBlock> prepared = std::make_unique<ManagedBlock>(
      std::move(engine), std::move(circuit), std::move(*mined), std::move(identity), std::move(target));
  co_return std::move(prepared);
}

// The local wall-clock time, to the millisecond the record carries.
chat::Timestamp wall_clock_now() {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          rt::clock().system_now().time_since_epoch())
                          .count();
  const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  return chat::Timestamp{seconds, static_cast<std::uint32_t>((millis - seconds * 1000) * 1'000'000)};
}

}  // namespace messaging_detail

// ---- the engine's delivery host ---------------------------------------------------------------

std::shared_ptr<delivery::DeliveryHost> NetworkEngine::delivery_host() {
  auto self = weak_from_this().lock();
  if (!self) return nullptr;
  return std::shared_ptr<delivery::DeliveryHost>(std::move(self), &delivery_host_);
}

bool EngineDeliveryHost::live_only() const { return engine_.settings().profile == EngineProfile::LiveOnly; }

std::shared_ptr<const relay_lib::crypto::SigningKey> EngineDeliveryHost::signing_key(std::string_view identity) const {
  return engine_.get_identity_sk(identity);
}

std::expected<delivery::VerifiedRoute, delivery::RouteLookupError> EngineDeliveryHost::try_verified_route(
    std::string_view identity, std::string_view peer) {
  auto circuit = peer_sessions::try_verified_route(engine_, identity, peer, 0);
  if (!circuit) {
    using Kind = delivery::RouteLookupError::Kind;
    const bool unregistered = circuit.error().kind() == peer_sessions::RouteError::Kind::IdentityNotRegistered;
    return std::unexpected(delivery::RouteLookupError{unregistered ? Kind::IdentityNotRegistered : Kind::NoVerifiedRoute,
                                                      peer_sessions::to_string(circuit.error())});
  }
  return delivery::VerifiedRoute{std::move(*circuit), nullptr};
}

bool EngineDeliveryHost::request_route_verifications(std::string_view identity, std::string_view) {
  return engine_.verify_on_demand(identity);
}

relay_lib::circuit::CircuitManager& EngineDeliveryHost::circuits() { return *engine_.circuit_manager(); }

platform::runtime::Task<delivery::Prepared> EngineDeliveryHost::prepare_acknowledgement(
    std::string identity, std::string peer, delivery::VerifiedRoute route, std::vector<std::uint8_t> payload) {
  using messaging_detail::failed;
  using Step = delivery::PreparationFailure::Step;
  std::shared_ptr<NetworkEngine> engine = engine_.shared_from_this();
  if (!engine->any_client()) co_return failed(Step::NoRelayClient);
  auto key = engine->get_identity_sk(identity);
  if (!key) co_return failed(Step::NoSigningKey);
  auto built = client::RelayClient::prepare_routed_block_with_manager(
      *engine->circuit_manager(), peer, std::move(payload), client::DEFAULT_EXPRESS_DIFFICULTY, *key, route.circuit);
  if (!built) co_return failed(Step::BlockBuild, built.error().text());
  if (built->first.route.empty()) co_return failed(Step::NoCircuitRoute);
  auto mining = messaging_detail::mine(std::move(engine), std::move(built->second), *key, std::move(built->first),
                                       std::move(peer));
  co_return co_await std::move(mining);
}

platform::runtime::Task<delivery::Prepared> EngineDeliveryHost::prepare_message(std::string message_id,
                                                                               delivery::PendingMessage message) {
  using messaging_detail::failed;
  using Step = delivery::PreparationFailure::Step;
  std::shared_ptr<NetworkEngine> engine = engine_.shared_from_this();
  auto key = engine->get_identity_sk(message.sender);
  if (!key) co_return failed(Step::NoSigningKey);
  auto client = engine->any_client();
  if (!client) co_return failed(Step::NoRelayClient);
  chat::ChatMessage chat;
  chat.id = std::move(message_id);
  chat.sender = message.sender;
  chat.body = std::move(message.body);
  chat.timestamp = messaging_detail::wall_clock_now();
  auto built = client->prepare_message_block_for_identity_with_ack_token(message.target, chat, message.ack_token,
                                                                         std::nullopt, *key);
  if (!built) co_return failed(Step::BlockBuild, built.error().text());
  auto mining = messaging_detail::mine(std::move(engine), std::move(built->second), *key, std::move(built->first),
                                       std::move(message.target));
  co_return co_await std::move(mining);
}

const events::Notifier& EngineDeliveryHost::notifier() const { return engine_.notifier(); }

delivery::SeenMessages& EngineDeliveryHost::seen_messages() { return engine_.seen_messages(); }

delivery::AcknowledgementScheduler& EngineDeliveryHost::acknowledgements() { return engine_.acknowledgements(); }

delivery::PendingDelivery& EngineDeliveryHost::pending() { return engine_.pending_delivery(); }

std::string_view EngineDeliveryHost::instance_tag() const { return engine_.instance_tag(); }

// ---- pending messages and pruned circuits -----------------------------------------------------

platform::runtime::Task<void> NetworkEngine::retry_pending_messages(std::shared_ptr<NetworkEngine> engine) {
  auto host = engine->delivery_host();
  engine.reset();
  if (!host) co_return;
  auto retrying = delivery::retry_pending_messages(std::move(host));
  co_await std::move(retrying);
}

void NetworkEngine::first_hop_circuits_pruned() {
  settle_stale_pending_acks();
  topology_changed_.notify_one();
}

}  // namespace korvane_client_lib::network
