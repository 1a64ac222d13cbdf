#pragma once
// The inbound pump's admission lanes: four task sets of at most two tasks each, so that slow
// admission work (locks, password hashing, mesh answers) is bounded and never queued. A
// request whose lane is full is dropped; renewals, allowed devices, other devices and
// refusals each keep their own two slots.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/home/admission.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_error.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/task.hpp"
#include "service/classic/admission.hpp"
#include "service/home/admission.hpp"

namespace mesh_vpn::service::lanes {

inline constexpr std::size_t LANE_COUNT = 4;
inline constexpr std::size_t LANE_CAPACITY = 2;
// Device-pairing messages and admissions of allowed devices (or, on a plain gateway, of
// devices without a lease while no access password is set).
inline constexpr std::size_t ALLOWED_LANE = 0;
inline constexpr std::size_t RENEWAL_LANE = 1;
// Devices that can only be admitted with the access password.
inline constexpr std::size_t PASSWORD_LANE = 2;
inline constexpr std::size_t REFUSAL_LANE = classic::REFUSAL_LANE;
static_assert(REFUSAL_LANE == LANE_COUNT - 1);

class AdmissionLanes final : public classic::AdmissionLaneSpawner {
 public:
  using Outcome = std::expected<void, platform::runtime::JoinError>;

  AdmissionLanes() = default;
  AdmissionLanes(const AdmissionLanes&) = delete;
  AdmissionLanes& operator=(const AdmissionLanes&) = delete;
  ~AdmissionLanes() override = default;

  // Starts the task on the current runtime when the lane holds fewer than two tasks;
  // otherwise destroys it unrun (releasing what it captured) and gives false. Logs nothing.
  bool try_spawn(std::size_t lane, platform::runtime::Task<void> task) override;

  // Tasks started on the lane and not yet collected, finished or not.
  std::size_t occupancy(std::size_t lane) const;
  // Some lane can take a task: the pump reads control payloads only then.
  bool has_room() const;
  bool empty() const;

  // The outcome of a finished task, lanes visited 0 to 3 so a lower lane's is collected
  // first; none at once when every lane is empty. Dropping the wait loses no outcome.
  platform::runtime::Task<std::optional<Outcome>> join_next();
  // Aborts every task and collects them all.
  platform::runtime::Task<void> abort_and_drain();

 private:
  std::optional<Outcome> take_in_order();
  platform::runtime::Task<std::optional<Outcome>> wait_lane(std::size_t lane);

  std::array<platform::runtime::JoinSet<void>, LANE_COUNT> lanes_;
  // Outcomes taken from a lane's set by a wait that another lane's outcome should precede.
  std::array<std::optional<Outcome>, LANE_COUNT> collected_;
  // Never cancelled: the wait of an empty lane.
  platform::runtime::CancellationToken idle_;
};

// The lane of a Home admission request: a renewal of the sender's current Home session goes
// to the renewal lane; otherwise the allowed-device list decides between lanes 0 and 2.
platform::runtime::Task<std::size_t> home_admission_lane(admission::GatewayAdmission& admission,
                                                         std::string sender,
                                                         mesh_vpn::home::HomeConnectRequest request);

// The lane of a classic connection request: a live lease renews, else the access password
// setting decides.
platform::runtime::Task<std::size_t> classic_admission_lane(admission::GatewayAdmission& admission,
                                                            std::string sender);

inline constexpr std::string_view HOME_ADMISSION_FAILED_MESSAGE = "Home admission failed";

// The lane task of a Home admission request: runs it to its end and logs a failure, so the
// lane always sees a completed task.
platform::runtime::Task<void> home_admission_task(home::HomeAdmissionServices services, std::string identity,
                                                  mesh_vpn::home::HomeConnectRequest request,
                                                  home_authorization::AuthenticatedEndpoint endpoint);

}  // namespace mesh_vpn::service::lanes
