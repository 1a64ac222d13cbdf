#pragma once
// What one local identity keeps for one relay connection: its pacing budgets and the relay
// policies it sets in them, a difficulty controller of its own, the bandwidth assignment it
// adopted and the connection's identifier. Views register by identity text in the
// connection's registry, which every identity attached over that connection shares; when
// the last handle of a view goes, the view withdraws what it installed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "korvane_client_lib/client/pacing.hpp"
#include "korvane_client_lib/client/upload_pacing.hpp"
#include "korvane_client_lib/download_pacing/budget.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/seeded_hash.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/pow/difficulty_controller.hpp"

namespace korvane_client_lib::client {

using relay_lib::circuit::CircuitManager;
using download_pacing::DownloadPacingBudget;
using upload_pacing::UploadPacingBudget;
// The stable identifier of a QUIC connection: the key of its relay policies in the budgets.
using ConnectionId = std::uintptr_t;

// The relay identity a connection authenticated in its first channel handshake; one slot
// per connection, shared by every client and view on it. Readers copy and let go.
class RelayIdentitySlot {
 public:
  std::optional<std::string> get() const {
    std::shared_lock guard(lock_);
    return identity_;
  }
  void set(std::string identity) {
    std::unique_lock guard(lock_);
    identity_ = std::move(identity);
  }
  // Whether the slot holds exactly this identity.
  bool holds(std::string_view identity) const {
    std::shared_lock guard(lock_);
    return identity_ && *identity_ == identity;
  }

 private:
  mutable std::shared_mutex lock_;
  std::optional<std::string> identity_;
};

class IdentityViewState;
// The connection's identity views by identity text; weak, so that it never keeps a view
// (and the identity's budgets) alive.
using IdentityViewRegistry =
    platform::ConcurrentMap<std::string, std::weak_ptr<IdentityViewState>, platform::SeededHash, std::equal_to<>>;

class IdentityViewState : public std::enable_shared_from_this<IdentityViewState> {
 public:
  // Draws the view id from the circuit manager's attachment counter and keeps only a weak
  // reference to the registry. The caller inserts the view into the registry.
  static std::shared_ptr<IdentityViewState> create(std::string identity, std::shared_ptr<CircuitManager> circuit_manager,
                                                   std::shared_ptr<RelayIdentitySlot> relay_identity,
                                                   const std::shared_ptr<IdentityViewRegistry>& registry,
                                                   std::shared_ptr<DownloadPacingBudget> download_pacing,
                                                   std::shared_ptr<UploadPacingBudget> upload_pacing,
                                                   ConnectionId connection_id);
  IdentityViewState(const IdentityViewState&) = delete;
  IdentityViewState& operator=(const IdentityViewState&) = delete;
  // Clears the view's relay policies in both budgets, its own registry entry (not a newer
  // view's) and the relay difficulty adopted under its view id.
  ~IdentityViewState();

  const std::string& identity() const { return identity_; }
  const std::shared_ptr<pacing::PayloadPacer>& payload_pacer() const { return payload_pacer_; }
  const std::shared_ptr<relay_lib::transport::emission_gate::EmissionGate>& emission_gate() const {
    return emission_gate_;
  }
  const std::shared_ptr<relay_lib::pow::DifficultyController>& difficulty_controller() const {
    return difficulty_controller_;
  }
  const std::shared_ptr<DownloadPacingBudget>& download_pacing() const { return download_pacing_; }
  const std::shared_ptr<UploadPacingBudget>& upload_pacing() const { return upload_pacing_; }
  const std::shared_ptr<CircuitManager>& circuit_manager() const { return circuit_manager_; }
  const std::shared_ptr<RelayIdentitySlot>& relay_identity() const { return relay_identity_; }
  std::uint64_t view_id() const { return view_id_; }
  ConnectionId connection_id() const { return connection_id_; }

  // The adopted assignment, read under its lock.
  std::optional<relay_lib::bandwidth::BandwidthAssignment> bandwidth_assignment() const {
    std::shared_lock guard(assignment_lock_);
    return bandwidth_assignment_;
  }
  // Held for writing across an adoption, so that concurrent applications are serialized
  // and a reader never sees an assignment whose effects are not installed yet.
  std::unique_lock<std::shared_mutex> lock_assignment() const { return std::unique_lock(assignment_lock_); }
  // Only under lock_assignment().
  void store_assignment(std::optional<relay_lib::bandwidth::BandwidthAssignment> assignment) {
    bandwidth_assignment_ = std::move(assignment);
  }

 private:
  IdentityViewState(std::string identity, std::shared_ptr<CircuitManager> circuit_manager,
                    std::shared_ptr<RelayIdentitySlot> relay_identity, std::weak_ptr<IdentityViewRegistry> registry,
                    std::shared_ptr<DownloadPacingBudget> download_pacing,
                    std::shared_ptr<UploadPacingBudget> upload_pacing, ConnectionId connection_id);

  std::string identity_;
  std::shared_ptr<pacing::PayloadPacer> payload_pacer_;
  std::shared_ptr<relay_lib::transport::emission_gate::EmissionGate> emission_gate_;
  std::shared_ptr<relay_lib::pow::DifficultyController> difficulty_controller_;
  std::shared_ptr<DownloadPacingBudget> download_pacing_;
  std::shared_ptr<UploadPacingBudget> upload_pacing_;
  std::shared_ptr<CircuitManager> circuit_manager_;
  std::shared_ptr<RelayIdentitySlot> relay_identity_;
  std::weak_ptr<IdentityViewRegistry> identity_views_;
  std::uint64_t view_id_;
  mutable std::shared_mutex assignment_lock_;
  std::optional<relay_lib::bandwidth::BandwidthAssignment> bandwidth_assignment_;  // under assignment_lock_
  ConnectionId connection_id_;
};

}  // namespace korvane_client_lib::client
