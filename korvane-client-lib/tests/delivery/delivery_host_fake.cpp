/*
 * Stands in for the engine that delivery code runs against: identities, routes, block preparation
 * and sending are scripted, while the circuit manager, dispatcher and pending store are real
 * objects. A test sets the route or a preparation failure on the host, and the prepare methods
 * return either that failure or a block. Sending the block waits at a shared gate, records its
 * circuit and returns a preset result. What the code reports goes through the dispatcher to a
 * recording listener, so tests call settle before reading it. The host has to be built inside a
 * running runtime, because it uses the current one and its clock.
 */
#include "delivery_host_fake.hpp"

#include "delivery/message_payload.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/config/network_config.hpp"

namespace korvane_client_lib::delivery::testing {

namespace runtime = platform::runtime;
using relay_lib::circuit::CircuitId;

namespace {

// The log is shared with the host, so a test can hold the gate shut or read what was sent after
// the block itself has gone.
class FakeBlock final : public PreparedBlock {
 public:
  FakeBlock(CircuitId circuit, std::shared_ptr<BlockLog> log) : circuit_(std::move(circuit)), log_(std::move(log)) {}
  const CircuitId& circuit() const override { return circuit_; }
  runtime::Task<bool> send() override {
    // The wait comes before the mutex is taken, so a send stopped at the gate does not block
    // others from the log. The permit lasts until the function ends and then returns to the gate.
    auto permit = co_await log_->gate.acquire();
    std::lock_guard lock(log_->mutex);
    log_->sent.push_back(circuit_);
    co_return log_->succeed;
  }

 private:
  CircuitId circuit_;
  std::shared_ptr<BlockLog> log_;
};

std::shared_ptr<relay_lib::config::NetworkConfig> network_config() {
  auto config = std::make_shared<relay_lib::config::NetworkConfig>();
  // Longer than the 10 s cap on route waits, so tests see the cap and not this setting.
  config->routing.verify_timeout_secs = 30;
  return config;
}

}  // namespace

// The text form of the verifying key doubles as the identity's name and can be parsed back into
// the key, which sealed_for relies on.
Identity new_identity() {
  auto [key, verifying] = relay_lib::crypto::AsymCrypt::generate_key_pair_signing();
  return Identity{std::move(key), relay_lib::crypto::AsymCrypt::verifying_key_to_string(verifying)};
}

// Callbacks arrive on a pool thread while the test reads from its own, so each access takes the
// mutex. The return value is preset, and the message is recorded either way.
bool RecordingListener::inbound_chat(const events::InboundChat& chat) {
  std::lock_guard lock(mutex_);
  chats_.push_back(chat.message_id);
  return keeps_;
}
void RecordingListener::log(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}
void RecordingListener::delivery(const std::string& message_id, events::DeliveryState state) {
  std::lock_guard lock(mutex_);
  deliveries_.emplace_back(message_id, state);
}
// Returns a copy made under the lock, so later callbacks cannot change what the caller is
// examining.
std::vector<std::string> RecordingListener::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
std::vector<std::string> RecordingListener::chats() const {
  std::lock_guard lock(mutex_);
  return chats_;
}
std::vector<std::pair<std::string, events::DeliveryState>> RecordingListener::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

FakeHost::FakeHost()
    : manager(relay_lib::circuit::CircuitManager::create(network_config(), runtime::clock())),
      dispatcher(events::EventDispatcher::spawn(runtime::current())),
      seen(runtime::clock()) {
  // Built in the body because it needs the manager that the initializer list has just created.
  pending_delivery.emplace(manager, runtime::clock(), notifier_, std::string(instance_tag()));
}

// Only the local identity has a key; any other name yields null.
std::shared_ptr<const relay_lib::crypto::SigningKey> FakeHost::signing_key(std::string_view identity) const {
  if (identity != local.text) return nullptr;
  return std::make_shared<const relay_lib::crypto::SigningKey>(local.key);
}

// Both names are ignored: one route answers every lookup, and clearing it makes every lookup fail
// as unverified.
std::expected<VerifiedRoute, RouteLookupError> FakeHost::try_verified_route(std::string_view, std::string_view) {
  if (route) return *route;
  return std::unexpected(RouteLookupError{RouteLookupError::Kind::NoVerifiedRoute, "no verified circuit"});
}

// Only counts the request. No route appears as a result, so a test that wants one sets it itself.
bool FakeHost::request_route_verifications(std::string_view, std::string_view) {
  ++verification_requests;
  return true;
}

runtime::Task<Prepared> FakeHost::prepare_acknowledgement(std::string, std::string peer_text, VerifiedRoute verified,
                                                          std::vector<std::uint8_t>) {
  // Checked first, so a failed preparation leaves no entry in the list of acknowledged peers.
  if (preparation_failure) co_return std::unexpected(*preparation_failure);
  acknowledged_payload_peers.push_back(peer_text);
  co_return std::make_unique<FakeBlock>(verified.circuit, blocks);
}

runtime::Task<Prepared> FakeHost::prepare_message(std::string, PendingMessage) {
  if (preparation_failure) co_return std::unexpected(*preparation_failure);
  // Without a route the block still gets a circuit, a newly generated one, so preparing a message
  // does not depend on a route being set.
  co_return std::make_unique<FakeBlock>(route ? route->circuit : CircuitId::generate(), blocks);
}

std::shared_ptr<events::IdentityEvents> FakeHost::listener_of(std::string_view identity) const {
  return identity == local.text ? listener : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<events::IdentityEvents>>> FakeHost::registered() const {
  return {{local.text, listener}};
}

CircuitId FakeHost::usable_circuit() {
  using relay_lib::dht::routing::CLIENT_NODE;
  using relay_lib::dht::routing::RELAY_NODE;
  const relay_lib::circuit::NodePath path{relay_lib::circuit::Node::create(local.text, "0.0.0.0", 0, CLIENT_NODE),
                                          relay_lib::circuit::Node::create("relay", "192.0.2.1", 443, RELAY_NODE)};
  auto id = manager->add_circuit_inner(path, relay_lib::circuit::InsertionKind::targeted());
  EXPECT_TRUE(id.has_value());
  // Being in the manager does not make a circuit verified, so it is marked for the local identity.
  // Other targets stay unverified, which lets a test see an acknowledgement add its peer.
  manager->mark_verified_for(*id, local.text);
  return *id;
}

runtime::Task<void> FakeHost::settle() {
  // The dispatcher's worker runs callbacks on the blocking pool; on a virtual clock a short
  // sleep returns once every queued callback has run.
  for (int i = 0; i < 3; ++i) co_await runtime::sleep(std::chrono::milliseconds(1));
}

// Encodes the payload and encrypts it to the recipient's public key, as an arriving message would
// be. The recipient text must be a valid key, since the parse result is used unchecked; a failed
// encryption throws from value().
std::vector<std::uint8_t> sealed_for(const Identity& recipient, std::optional<std::vector<std::uint8_t>> msg, bool rack,
                                     std::optional<std::string> ack) {
  const auto plaintext = encode_message_payload(MessagePayloadRecord{std::move(msg), rack, std::move(ack)});
  auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(recipient.text);
  return relay_lib::crypto::AsymCrypt::encrypt_e2e(*key, plaintext).value();
}

// Only the id and text are set; the other fields keep the record's defaults.
std::vector<std::uint8_t> chat_record(const std::string& id, const std::string& text) {
  chat::ChatMessage message;
  message.id = id;
  message.body = text;
  return message.to_fb_bytes();
}

}  // namespace korvane_client_lib::delivery::testing
