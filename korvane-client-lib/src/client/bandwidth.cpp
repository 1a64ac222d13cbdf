// A relay's bandwidth assignments for one identity view: the relay's difficulty in the
// view's controller, the assignment kept in the view, and, under cooperative pacing, upload
// and download policies for this connection in the identity's budgets.

#include "korvane_client_lib/client/received_work.hpp"
#include "korvane_client_lib/client/relay_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/circuit/session_offer_guard.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/pow/difficulty_scaler.hpp"
#include "relay_lib/pow/mining_time.hpp"

namespace korvane_client_lib::client {

namespace bandwidth_detail {

using relay_lib::circuit::identity_difficulty::AssignmentRejection;

ClientError failure(std::string text) { return ClientError::message(std::move(text)); }
ClientError rejected(const AssignmentRejection& rejection) {
  return failure(relay_lib::circuit::identity_difficulty::to_string(rejection));
}

// Whether mining at the assignment's price, for the smallest message, is expected to end
// while a signed packet is still fresh; otherwise every send would mine until it went stale.
bool mining_fits_the_window(const relay_lib::bandwidth::BandwidthAssignment& assignment) {
  // The final argument is a message length of one byte, the smallest case; an assignment whose
  // price is too high even for that is refused in apply_bandwidth_assignment. An expected time
  // equal to the window still passes.
  const relay_lib::pow::Difficulty smallest = relay_lib::pow::effective_relay_difficulty(
      DEFAULT_EXPRESS_DIFFICULTY, assignment.difficulty, assignment.work_quantum_bytes, 1);
  return relay_lib::pow::expected_mining_time(smallest) <=
         relay_lib::circuit::session_offer_guard::SIGNED_TIMESTAMP_WINDOW;
}

}  // namespace bandwidth_detail

// Brings this connection's upload and download policies in line with an assignment. A null
// assignment, or one without cooperative pacing, leaves both optionals empty, and passing them on
// withdraws any earlier policy under this connection's key.
void RelayClient::install_relay_policies(const relay_lib::bandwidth::BandwidthAssignment* assignment) const {
  std::optional<upload_pacing::ManagedUploadRate> upload;
  std::optional<download_pacing::ManagedDownloadRate> download;
  if (assignment != nullptr && assignment->cooperative_pacing) {
    upload = upload_pacing::ManagedUploadRate{assignment->assigned_upload_bytes_per_second,
                                              assignment->work_quantum_bytes};
    download = download_pacing::ManagedDownloadRate{assignment->assigned_download_bytes_per_second,
                                                    assignment->work_quantum_bytes};
  }
  // Budgets can be shared by several connections, so the key makes sure that only this
  // connection's policy is replaced or withdrawn.
  const ConnectionId key = identity_view_->connection_id();
  // Checking the connection again after installing closes the race with a disconnect
  // cleared concurrently: a connection that is gone never keeps a policy.
  if (transport_->is_connected()) {
    identity_view_->upload_pacing()->update_relay(key, upload);
    // If the disconnect handler clears the policy between the first check and the update, the
    // update would put it back; this second check takes it out again.
    if (!transport_->is_connected()) identity_view_->upload_pacing()->update_relay(key, std::nullopt);
  } else {
    identity_view_->upload_pacing()->update_relay(key, std::nullopt);
  }
  // The connection is asked again for the download side, as it may have gone while the upload side
  // was being updated.
  if (transport_->is_connected()) {
    identity_view_->download_pacing()->update_relay(key, download);
    if (!transport_->is_connected()) identity_view_->download_pacing()->update_relay(key, std::nullopt);
  } else {
    identity_view_->download_pacing()->update_relay(key, std::nullopt);
  }
}

// Takes an assignment through the circuit manager first and changes the view only according to its
// verdict. Attaching, liveness probes and signed updates all end up here, so the checks on the
// block's key and route cover each of them.
std::expected<void, ClientError> RelayClient::apply_bandwidth_assignment(
    const relay_lib::bandwidth::BandwidthAssignment& assignment, const relay_lib::block::Block& block) const {
  using namespace bandwidth_detail;
  auto relay = relay_identity_->get();
  if (!relay) return std::unexpected(failure("relay identity is unavailable"));
  // The block must carry the relay's own key and an empty route, so an assignment from another key
  // or one that was forwarded is refused before any state changes.
  if (block.pub_key != *relay || !block.route.empty()) {
    return std::unexpected(failure("relay bandwidth assignment block identity or route is invalid"));
  }
  // An assignment outside the bounds goes to the circuit manager, which revokes the policy.
  if (assignment.validate_bounds() && !mining_fits_the_window(assignment)) {
    return std::unexpected(
        failure("relay bandwidth assignment cannot be mined within the signed timestamp window"));
  }
  IdentityViewState& view = *identity_view_;
  // Held until return, so that the verdict, the controller's price, the stored assignment and the
  // pacing policies of one call are not interleaved with those of another call on the same view.
  auto guard = view.lock_assignment();
  auto adopted = circuit_manager_->relay_difficulties().adopt_bandwidth_assignment(*relay, identity_, view.view_id(),
                                                                                   assignment);
  if (adopted) {
    // The step that can fail comes first: when the controller refuses the price, neither the
    // stored assignment nor the pacing policies have been touched.
    auto stored = view.difficulty_controller()->set_relay_policy_for(*relay, assignment.difficulty,
                                                                     assignment.work_quantum_bytes);
    if (!stored) return std::unexpected(failure(relay_lib::pow::to_string(stored.error())));
    view.store_assignment(assignment);
    install_relay_policies(&assignment);
    return {};
  }
  switch (adopted.error().kind) {
    case AssignmentRejection::Kind::Superseded: return {};  // a newer attachment owns the state
    case AssignmentRejection::Kind::OutOfBounds:
      // Out-of-bounds terms also end the earlier ones: the price, the stored assignment and both
      // pacing policies go, and the caller still gets the error.
      view.difficulty_controller()->remove_relay_policy(*relay);
      view.store_assignment(std::nullopt);
      install_relay_policies(nullptr);
      return std::unexpected(rejected(adopted.error()));
    case AssignmentRejection::Kind::Stale:
    // These two leave the view as it was and only report the rejection.
    case AssignmentRejection::Kind::Unavailable: break;
  }
  return std::unexpected(rejected(adopted.error()));
}

// Used when a handshake brings no assignment. Once the circuit manager agrees, it removes what an
// earlier assignment left in the view, under the same lock as apply_bandwidth_assignment.
std::expected<void, ClientError> RelayClient::apply_default_relay_difficulty(std::string_view relay_identity) const {
  using namespace bandwidth_detail;
  IdentityViewState& view = *identity_view_;
  auto guard = view.lock_assignment();
  auto adopted =
      circuit_manager_->relay_difficulties().adopt_default_relay_difficulty(relay_identity, identity_, view.view_id());
  if (adopted) {
    view.store_assignment(std::nullopt);
    view.difficulty_controller()->remove_relay_policy(relay_identity);
    install_relay_policies(nullptr);
    return {};
  }
  const auto kind = adopted.error().kind;
  // Stale counts as success here, unlike in apply_bandwidth_assignment, and the view keeps what it
  // holds. Unavailable and OutOfBounds are returned as errors.
  if (kind == AssignmentRejection::Kind::Stale || kind == AssignmentRejection::Kind::Superseded) return {};
  return std::unexpected(rejected(adopted.error()));
}

// Applies an assignment that the relay sends after the handshake. Two layers are checked in turn,
// the envelope and then the block inside it, before the payload is decoded. The optional proof is
// handed to both proof-of-work checks and may be null.
std::expected<void, ClientError> RelayClient::apply_signed_bandwidth_update(
    platform::ByteView envelope, const relay_lib::pow::CheckedProof* proof) const {
  using namespace bandwidth_detail;
  // One ceiling bounds the proof-of-work check of both the envelope and the block.
  const relay_lib::pow::CheckCeiling ceiling = received_pow_ceiling(*this);
  auto unpacked = relay_lib::api::Packager::unpack_verified_within(envelope, ceiling, proof);
  if (!unpacked) return std::unexpected(failure(relay_lib::api::to_string(unpacked.error())));
  const relay_lib::api::SerializedDataRef& fields = unpacked->fields;
  // Straight from the relay to this identity: no forwarding fields, no time to live.
  const bool direct = fields.cmd == relay_lib::commands::BANDWIDTH_UPDATE &&
                      relay_identity_->holds(fields.pub_key) &&
                      fields.target == std::optional<std::string_view>(identity_) && !fields.ttl &&
                      !fields.circuit_hop && !fields.circuit_proof;
  if (!direct) return std::unexpected(failure("relay bandwidth update origin or target is invalid"));

  auto block = relay_lib::block::Block::from_bytes(fields.data);
  if (!block) return std::unexpected(failure(relay_lib::block::to_string(block.error())));
  // The same bytes are parsed twice: the owning block is what apply_bandwidth_assignment takes,
  // while this view offers the proof, timestamp and difficulty checks.
  auto view = relay_lib::block::BlockRef::from_bytes(fields.data);
  // The order matters: the view is tested before it is dereferenced. The last comparison ties the
  // block to the envelope's sender, already known to be the relay, so a block made by another key
  // cannot be carried inside.
  if (!view || !view->verify_pow_within(ceiling, proof) ||
      !relay_lib::circuit::session_offer_guard::signed_timestamp_is_fresh_now(
          static_cast<std::uint64_t>(view->timestamp()), platform::runtime::clock()) ||
      view->pub_key() != std::optional<std::string_view>(fields.pub_key)) {
    return std::unexpected(failure("relay bandwidth update proof, identity or timestamp is invalid"));
  }
  // The policy is itself a result that may hold an error, so it is checked before use.
  const auto& policy = circuit_manager_->command_pow_policy();
  if (!policy) return std::unexpected(failure(relay_lib::pow::to_string(policy.error())));
  auto claimed = view->difficulty();
  if (!claimed) return std::unexpected(failure(relay_lib::block::to_string(claimed.error())));
  // A valid proof only shows that the claimed work was done; this asks whether that claim is
  // acceptable for a bandwidth update.
  if (auto valid = (*policy)->validate_claim(relay_lib::commands::BANDWIDTH_UPDATE, std::nullopt,
                                             std::nullopt, *claimed);
      !valid) {
    return std::unexpected(failure(relay_lib::pow::to_string(valid.error())));
  }
  // A block without a payload is decoded as empty bytes, which leaves the decision to the decoder.
  auto assignment = relay_lib::bandwidth::decode_assignment(view->payload().value_or(platform::ByteView{}));
  if (!assignment) return std::unexpected(failure(relay_lib::bandwidth::to_string(assignment.error())));
  return apply_bandwidth_assignment(*assignment, *block);
}

// The inner optional is empty while the view holds no assignment, for example after
// apply_default_relay_difficulty has cleared it.
std::expected<std::optional<relay_lib::bandwidth::BandwidthAssignment>, ClientError>
RelayClient::current_bandwidth_assignment() const {
  return identity_view_->bandwidth_assignment();
}

// Withdraws the pacing policies of every live view in the registry, not just this client's.
// Difficulty policies and stored assignments are left alone.
void RelayClient::clear_bandwidth_policy_on_disconnect() const {
  std::vector<std::shared_ptr<IdentityViewState>> views;
  identity_views_->for_each([&](const std::string&, const std::weak_ptr<IdentityViewState>& entry) {
    // Entries whose view is already gone are skipped; the others are held by strong references
    // until the loop below is done.
    if (auto view = entry.lock()) views.push_back(std::move(view));
  });
  // Outside the registry's locks: a view released here tears down through the registry.
  for (const auto& view : views) {
    // Each view is cleared under its own connection id, so policies that other connections
    // installed in a shared budget remain.
    view->download_pacing()->update_relay(view->connection_id(), std::nullopt);
    view->upload_pacing()->update_relay(view->connection_id(), std::nullopt);
  }
}

}  // namespace korvane_client_lib::client
