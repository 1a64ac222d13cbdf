#pragma once
// What delivery needs of the network engine: its profile, identity keys, verified routes,
// and the building, mining and sending of routed blocks over chosen circuits, besides the
// delivery state the engine keeps (listeners, duplicate ledger, acknowledgement
// scheduler, pending messages). The network engine implements it; the tasks here hold it
// only weakly while they wait, so that an engine shut down ends them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_client_lib/delivery/pending.hpp"
#include "korvane_client_lib/delivery/seen_messages.hpp"
#include "korvane_client_lib/events/notifications.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/crypto/keys.hpp"

namespace korvane_client_lib::delivery {

class AcknowledgementScheduler;

// A verified route to a peer: its circuit and whatever the engine keeps to build on it.
struct VerifiedRoute {
  relay_lib::circuit::CircuitId circuit;
  std::shared_ptr<const void> route;
};

// A routed block, built and mined for one circuit, ready to go.
class PreparedBlock {
 public:
  virtual ~PreparedBlock() = default;
  virtual const relay_lib::circuit::CircuitId& circuit() const = 0;
  // Sends it over its circuit; false when that failed.
  virtual platform::runtime::Task<bool> send() = 0;
};

// Where preparing a block stopped, with the cause's text.
struct PreparationFailure {
  enum class Step : std::uint8_t { NoRelayClient, NoSigningKey, BlockBuild, NoCircuitRoute, Mining };
  Step step = Step::BlockBuild;
  std::string detail;
};
using Prepared = std::expected<std::unique_ptr<PreparedBlock>, PreparationFailure>;

// Why no verified route to a peer was found.
struct RouteLookupError {
  enum class Kind : std::uint8_t {
    IdentityNotRegistered = 0,  // the local identity is not registered
    NoVerifiedRoute = 1,        // no verified circuit reaches the peer yet
  };
  Kind kind = Kind::NoVerifiedRoute;
  std::string text{};  // the display text: the route look-up's reason
  bool operator==(const RouteLookupError&) const = default;
};

inline const std::string& to_string(const RouteLookupError& error) { return error.text; }

class DeliveryHost {
 public:
  virtual ~DeliveryHost() = default;

  // A live-only engine takes no chat.
  virtual bool live_only() const = 0;
  // The registered identity's key, or null.
  virtual std::shared_ptr<const relay_lib::crypto::SigningKey> signing_key(std::string_view identity) const = 0;
  virtual std::expected<VerifiedRoute, RouteLookupError> try_verified_route(std::string_view identity,
                                                                           std::string_view peer) = 0;
  virtual bool request_route_verifications(std::string_view identity, std::string_view peer) = 0;
  virtual relay_lib::circuit::CircuitManager& circuits() = 0;

  // `payload` (already encrypted for `peer`) as a routed block on the route's circuit.
  virtual platform::runtime::Task<Prepared> prepare_acknowledgement(std::string identity, std::string peer,
                                                                   VerifiedRoute route,
                                                                   std::vector<std::uint8_t> payload) = 0;
  // The message end-to-end encrypted for its target, with its receipt token, as a routed
  // block on a circuit the engine chooses.
  virtual platform::runtime::Task<Prepared> prepare_message(std::string message_id, PendingMessage message) = 0;

  virtual const events::Notifier& notifier() const = 0;
  virtual SeenMessages& seen_messages() = 0;
  virtual AcknowledgementScheduler& acknowledgements() = 0;
  virtual PendingDelivery& pending() = 0;
  virtual std::string_view instance_tag() const = 0;
};

}  // namespace korvane_client_lib::delivery
