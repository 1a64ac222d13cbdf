// Attaching identities to a relay connection and checking that the path to the relay is
// still alive.

#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::client {

namespace attach_detail {

ClientError failure(std::string text) { return ClientError::message(std::move(text)); }

// Both ways of attaching call this before anything else, so a session manager that belongs to
// another identity is refused before a view is registered or a handshake is sent.
std::expected<std::string, ClientError> channel_identity(const relay_lib::crypto::SigningKey& signing_key,
                                                        const PeerSessionManager& peer_sessions) {
  std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(signing_key.verifying_key());
  if (identity != peer_sessions.local_identity()) {
    return std::unexpected(failure("peer session manager identity does not match the channel identity"));
  }
  return identity;
}

// The one signing key fills both of the first two members, and its verifying key the third.
KeyPair key_pair(const relay_lib::crypto::SigningKey& signing_key) {
  return KeyPair{signing_key, signing_key, signing_key.verifying_key()};
}

}  // namespace attach_detail

// Attaches the first identity on a connection: it creates the relay identity slot and the view
// registry that later identities on the same transport share, authenticates, and then applies the
// relay's bandwidth terms. The caller gets the client together with the transport it shares.
platform::runtime::Task<std::expected<std::pair<RelayClient, std::shared_ptr<QuicClient>>, ClientError>>
RelayClient::attach_with_bandwidth_state(QuicClient transport, std::string relay_address, SharedBandwidthState bandwidth,
                                         relay_lib::crypto::SigningKey signing_key,
                                         std::shared_ptr<CircuitManager> circuit_manager,
                                         std::shared_ptr<PeerSessionManager> peer_sessions) {
  using attach_detail::failure;
  auto identity = attach_detail::channel_identity(signing_key, *peer_sessions);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (!transport.is_connected()) {
    co_return std::unexpected(failure("relay transport is not connected before the channel handshake"));
  }
  // The connection is read through the shared pointer because transport is moved from here on.
  auto shared_transport = std::make_shared<QuicClient>(std::move(transport));
  const auto& connection = shared_transport->connection();
  if (!connection) co_return std::unexpected(failure("connected relay transport is unavailable"));
  const ConnectionId connection_id = connection->stable_id();

  auto slot = std::make_shared<RelayIdentitySlot>();
  auto registry = std::make_shared<IdentityViewRegistry>();
  auto view = IdentityViewState::create(*identity, circuit_manager, slot, registry, bandwidth.download,
                                        bandwidth.upload, connection_id);
  // The registry keeps only weak references, as the entry type in the method below shows, so the
  // view lives on through the client. This must come before identity and view are moved into
  // Parts.
  registry->insert_or_assign(*identity, view);
  // Worked out ahead of Parts, whose braces are evaluated left to right and would move
  // circuit_manager away before the rate is reached.
  const std::uint64_t max_rate = client::client_max_bytes_per_second(circuit_manager->config().scaling.target_bps);
  RelayClient client(Parts{shared_transport, std::move(relay_address), attach_detail::key_pair(signing_key),
                           std::move(circuit_manager), std::move(slot), std::move(*identity), std::move(registry),
                           std::move(view), max_rate, std::move(peer_sessions)});

  auto outcome = co_await client.perform_handshake();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The slot must be filled before the assignment is applied: apply_bandwidth_assignment reads the
  // relay from it and fails when it is empty.
  client.relay_identity_->set(outcome->relay_identity);
  client.channel_binding_ = outcome->channel_binding;
  auto applied = outcome->assignment
                     ? client.apply_bandwidth_assignment(outcome->assignment->assignment, outcome->assignment->block)
                     : client.apply_default_relay_difficulty(outcome->relay_identity);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::pair(std::move(client), std::move(shared_transport));
}

// Adds another identity to a connection that is already attached, sharing its transport, relay
// identity slot and view registry. The new client authenticates with a handshake of its own.
platform::runtime::Task<std::expected<RelayClient, ClientError>> RelayClient::authenticate_identity_view_with_bandwidth_state(
    relay_lib::crypto::SigningKey signing_key, std::shared_ptr<PeerSessionManager> peer_sessions,
    SharedBandwidthState bandwidth) const {
  using attach_detail::failure;
  auto identity = attach_detail::channel_identity(signing_key, *peer_sessions);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  const auto& connection = transport_->connection();
  if (!connection) co_return std::unexpected(failure("connected relay transport is unavailable"));
  const ConnectionId connection_id = connection->stable_id();

  // A live view made with this registration's very budgets is reused; a dead or foreign
  // entry is replaced.
  std::shared_ptr<IdentityViewState> view;
  // A foreign view found here is released only after the registry's shard is unlocked:
  // its teardown takes that lock.
  std::shared_ptr<IdentityViewState> foreign;
  // Looking up and replacing the entry happen in one step under the shard's lock, so two
  // registrations of the same identity cannot both find it missing and create separate views.
  identity_views_->compute(*identity, [&](std::optional<std::weak_ptr<IdentityViewState>>& entry) {
    // An entry may outlive its view, in which case lock() gives null and a fresh view is made.
    if (entry) {
      foreign = entry->lock();
      if (foreign && foreign->upload_pacing() == bandwidth.upload && foreign->download_pacing() == bandwidth.download) {
        // Moving out of foreign leaves it null, so it holds a reference afterwards only when the
        // view found was not reused.
        view = std::move(foreign);
        return;
      }
    }
    view = IdentityViewState::create(*identity, circuit_manager_, relay_identity_, identity_views_, bandwidth.download,
                                     bandwidth.upload, connection_id);
    // Stores a weak reference, so the client built below is what keeps the new view alive.
    entry = view;
  });

  RelayClient client(Parts{transport_, relay_address_, attach_detail::key_pair(signing_key), circuit_manager_,
                           relay_identity_, std::move(*identity), identity_views_, std::move(view),
                           client_max_bytes_per_second_, std::move(peer_sessions)});
  // Read before the handshake, both to refuse early when no relay is known yet and to have the
  // expected identity to compare with the answer.
  auto relay = relay_identity_->get();
  if (!relay) co_return std::unexpected(failure("relay identity is unavailable"));
  auto outcome = co_await client.perform_handshake();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // This path compares with the shared slot and does not write it, since the other identities on
  // the connection depend on the same value.
  if (outcome->relay_identity != *relay) co_return std::unexpected(failure("identity view authenticated a different relay"));
  client.channel_binding_ = outcome->channel_binding;
  auto applied = outcome->assignment
                     ? client.apply_bandwidth_assignment(outcome->assignment->assignment, outcome->assignment->block)
                     : client.apply_default_relay_difficulty(outcome->relay_identity);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::move(client);
}

// Proves the path by running a complete handshake within the time limit. The answer must come from
// the relay already known, and its bandwidth terms are then applied just as when attaching.
platform::runtime::Task<std::expected<void, ClientError>> RelayClient::confirm_path_liveness() const {
  auto outcome = co_await platform::runtime::timeout(PATH_LIVENESS_LIMIT, perform_handshake());
  // The outer result tells whether the time ran out, the inner one whether the handshake itself
  // failed.
  if (!outcome) co_return std::unexpected(attach_detail::failure("relay path liveness probe timed out"));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  const HandshakeOutcome& answered = **outcome;
  if (!relay_identity_->holds(answered.relay_identity)) {
    co_return std::unexpected(attach_detail::failure("relay path liveness identity changed"));
  }
  if (answered.assignment) {
    co_return apply_bandwidth_assignment(answered.assignment->assignment, answered.assignment->block);
  }
  co_return apply_default_relay_difficulty(answered.relay_identity);
}

}  // namespace korvane_client_lib::client
