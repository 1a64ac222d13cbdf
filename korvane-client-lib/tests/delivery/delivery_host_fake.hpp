#pragma once
// A delivery host for tests: real listeners on an event dispatcher, a real circuit manager
// and duplicate ledger, pending table and acknowledgement scheduler, with identities made
// of fresh keys; routes and block sending are the test's to set.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_client_lib/delivery/acknowledgement.hpp"
#include "korvane_client_lib/delivery/delivery_host.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::delivery::testing {

struct Identity {
  relay_lib::crypto::SigningKey key;
  std::string text;
};
Identity new_identity();

class RecordingListener final : public events::IdentityEvents {
 public:
  explicit RecordingListener(bool keeps) : keeps_(keeps) {}
  bool inbound_chat(const events::InboundChat& chat) override;
  void inbound_data(const events::InboundData&) override {}
  void status(const events::EngineStatus&) override {}
  void log(const std::string& line) override;
  void delivery(const std::string& message_id, events::DeliveryState state) override;
  void ready() override {}

  void keep(bool keeps) { keeps_ = keeps; }
  std::vector<std::string> lines() const;
  std::vector<std::string> chats() const;
  std::vector<std::pair<std::string, events::DeliveryState>> deliveries() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> keeps_;
  std::vector<std::string> lines_;
  std::vector<std::string> chats_;
  std::vector<std::pair<std::string, events::DeliveryState>> deliveries_;
};

// Prepared blocks that record their sends; sends wait at a gate while it is held.
struct BlockLog {
  std::mutex mutex;
  std::vector<relay_lib::circuit::CircuitId> sent;
  bool succeed = true;
  platform::runtime::Semaphore gate{1'000'000};
};

class FakeHost final : public DeliveryHost, public events::ListenerDirectory {
 public:
  // Inside a runtime; the local identity is registered with a listener that keeps messages.
  FakeHost();

  // DeliveryHost
  bool live_only() const override { return live_only_flag; }
  std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key(std::string_view identity) const override;
  std::expected<VerifiedRoute, RouteLookupError> try_verified_route(std::string_view, std::string_view) override;
  bool request_route_verifications(std::string_view, std::string_view) override;
  relay_lib::circuit::CircuitManager& circuits() override { return *manager; }
  platform::runtime::Task<Prepared> prepare_acknowledgement(std::string identity, std::string peer, VerifiedRoute route,
                                                            std::vector<std::uint8_t> payload) override;
  platform::runtime::Task<Prepared> prepare_message(std::string message_id, PendingMessage message) override;
  const events::Notifier& notifier() const override { return notifier_; }
  SeenMessages& seen_messages() override { return seen; }
  AcknowledgementScheduler& acknowledgements() override { return scheduler; }
  PendingDelivery& pending() override { return *pending_delivery; }
  std::string_view instance_tag() const override { return "abcd1234"; }

  // ListenerDirectory
  std::shared_ptr<events::IdentityEvents> listener_of(std::string_view identity) const override;
  std::vector<std::pair<std::string, std::shared_ptr<events::IdentityEvents>>> registered() const override;

  // A circuit of the local identity to a relay, verified for it (usable for its routes).
  relay_lib::circuit::CircuitId usable_circuit();
  // Lets the dispatcher run every queued callback.
  platform::runtime::Task<void> settle();

  Identity local = new_identity();
  Identity peer = new_identity();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>(true);
  bool live_only_flag = false;
  std::optional<VerifiedRoute> route;  // what try_verified_route finds
  std::size_t verification_requests = 0;
  std::optional<PreparationFailure> preparation_failure;
  std::shared_ptr<BlockLog> blocks = std::make_shared<BlockLog>();
  std::vector<std::string> acknowledged_payload_peers;

  std::shared_ptr<relay_lib::circuit::CircuitManager> manager;
  events::EventDispatcher dispatcher;
  SeenMessages seen;
  AcknowledgementScheduler scheduler;
  std::optional<PendingDelivery> pending_delivery;

 private:
  events::Notifier notifier_{dispatcher, *this, platform::runtime::clock()};
};

// An end-to-end ciphertext for `recipient` of a payload with these fields.
std::vector<std::uint8_t> sealed_for(const Identity& recipient, std::optional<std::vector<std::uint8_t>> msg, bool rack,
                                     std::optional<std::string> ack);
std::vector<std::uint8_t> chat_record(const std::string& id, const std::string& text);

}  // namespace korvane_client_lib::delivery::testing
