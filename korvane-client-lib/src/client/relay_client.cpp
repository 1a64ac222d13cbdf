#include "korvane_client_lib/client/relay_client.hpp"

#include <cmath>
#include <limits>

#include "platform/random.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace korvane_client_lib::client {


std::uint64_t client_max_bytes_per_second(double target_bps) {
  const double floored = std::floor(target_bps);
  if (!(floored >= 1.0)) return 1;  // NaN included
  if (floored >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(floored);
}

RelayClient::RelayClient(Parts parts)
    : transport_(std::move(parts.transport)),
      relay_address_(std::move(parts.relay_address)),
      keys_(std::move(parts.keys)),
      circuit_manager_(std::move(parts.circuit_manager)),
      relay_identity_(std::move(parts.relay_identity)),
      identity_secret_(relay_lib::crypto::AsymCrypt::ed_priv_to_x25519(keys_.signing_key)),
      recipient_keys_(std::make_shared<RecipientKeys>()),
      message_keys_(std::make_shared<MessageKeys>()),
      identity_(std::move(parts.identity)),
      identity_views_(std::move(parts.identity_views)),
      identity_view_(std::move(parts.identity_view)),
      client_max_bytes_per_second_(parts.client_max_bytes_per_second),
      peer_sessions_(std::move(parts.peer_sessions)) {
  platform::random_fill(message_secret_.expose_mut());
  message_public_ = relay_lib::crypto::primitives::x25519_public_key(message_secret_);
}

std::optional<RelayClient> RelayClient::without_connection(relay_lib::crypto::SigningKey signing_key,
                                                           std::string relay_identity,
                                                           std::shared_ptr<CircuitManager> circuit_manager,
                                                           std::shared_ptr<PeerSessionManager> peer_sessions,
                                                           SharedBandwidthState bandwidth) {
  std::string identity = relay_lib::crypto::AsymCrypt::verifying_key_to_string(signing_key.verifying_key());
  if (identity != peer_sessions->local_identity()) return std::nullopt;
  auto slot = std::make_shared<RelayIdentitySlot>();
  slot->set(std::move(relay_identity));
  auto registry = std::make_shared<IdentityViewRegistry>();
  auto view = IdentityViewState::create(identity, circuit_manager, slot, registry, std::move(bandwidth.download),
                                        std::move(bandwidth.upload), ConnectionId{0});
  registry->insert_or_assign(identity, view);
  const std::uint64_t max_rate = client::client_max_bytes_per_second(circuit_manager->config().scaling.target_bps);
  KeyPair keys{signing_key, signing_key, signing_key.verifying_key()};
  return RelayClient(Parts{nullptr, std::string(), std::move(keys), std::move(circuit_manager), std::move(slot),
                           std::move(identity), std::move(registry), std::move(view), max_rate,
                           std::move(peer_sessions)});
}

RelayClient::RelayClient(const RelayClient& other) = default;
RelayClient::RelayClient(RelayClient&& other) noexcept = default;
RelayClient& RelayClient::operator=(const RelayClient& other) = default;
RelayClient& RelayClient::operator=(RelayClient&& other) noexcept = default;
RelayClient::~RelayClient() = default;

relay_lib::pow::Difficulty RelayClient::current_difficulty() const {
  auto relay = relay_identity_->get();
  if (!relay) return DEFAULT_EXPRESS_DIFFICULTY;
  return identity_view_->difficulty_controller()->difficulty_for_relay(*relay);
}


relay_lib::circuit::session_verification::VerificationTransport RelayClient::verification_transport() const {
  return {relay_identity_->get(), transport_, identity_view_->difficulty_controller()};
}

}  // namespace korvane_client_lib::client
