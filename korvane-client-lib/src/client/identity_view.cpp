#include "korvane_client_lib/client/identity_view.hpp"

namespace korvane_client_lib::client {

IdentityViewState::IdentityViewState(std::string identity, std::shared_ptr<CircuitManager> circuit_manager,
                                     std::shared_ptr<RelayIdentitySlot> relay_identity,
                                     std::weak_ptr<IdentityViewRegistry> registry,
                                     std::shared_ptr<DownloadPacingBudget> download_pacing,
                                     std::shared_ptr<UploadPacingBudget> upload_pacing, ConnectionId connection_id)
    : identity_(std::move(identity)),
      payload_pacer_(upload_pacing->payload_pacer()),
      emission_gate_(upload_pacing->emission_gate()),
      difficulty_controller_(std::make_shared<relay_lib::pow::DifficultyController>()),
      download_pacing_(std::move(download_pacing)),
      upload_pacing_(std::move(upload_pacing)),
      circuit_manager_(std::move(circuit_manager)),
      relay_identity_(std::move(relay_identity)),
      identity_views_(std::move(registry)),
      view_id_(circuit_manager_->next_attachment_view_id()),
      connection_id_(connection_id) {}

std::shared_ptr<IdentityViewState> IdentityViewState::create(std::string identity,
                                                             std::shared_ptr<CircuitManager> circuit_manager,
                                                             std::shared_ptr<RelayIdentitySlot> relay_identity,
                                                             const std::shared_ptr<IdentityViewRegistry>& registry,
                                                             std::shared_ptr<DownloadPacingBudget> download_pacing,
                                                             std::shared_ptr<UploadPacingBudget> upload_pacing,
                                                             ConnectionId connection_id) {
  return std::shared_ptr<IdentityViewState>(
      new IdentityViewState(std::move(identity), std::move(circuit_manager), std::move(relay_identity), registry,
                            std::move(download_pacing), std::move(upload_pacing), connection_id));
}

IdentityViewState::~IdentityViewState() {
  download_pacing_->update_relay(connection_id_, std::nullopt);
  upload_pacing_->update_relay(connection_id_, std::nullopt);

  if (auto registry = identity_views_.lock()) {
    // Our own control block, still there while the destructor runs: an entry made for a
    // newer view of the identity shares none with it and stays.
    const std::weak_ptr<IdentityViewState> self = weak_from_this();
    registry->erase_if(identity_, [&](const std::weak_ptr<IdentityViewState>& entry) {
      return !entry.owner_before(self) && !self.owner_before(entry);
    });
  }

  if (auto relay = relay_identity_->get()) {
    circuit_manager_->relay_difficulties().revoke_identity_relay_difficulty(*relay, identity_, view_id_);
  }
}

}  // namespace korvane_client_lib::client
