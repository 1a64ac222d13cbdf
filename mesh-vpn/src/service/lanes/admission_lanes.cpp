#include "service/lanes/admission_lanes.hpp"

#include <utility>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime/select.hpp"

namespace mesh_vpn::service::lanes {

namespace rt = platform::runtime;

namespace admission_lanes_detail {
constexpr std::string_view SERVICE_TARGET = "mesh_vpn::service";
}  // namespace admission_lanes_detail

bool AdmissionLanes::try_spawn(std::size_t lane, rt::Task<void> task) {
  if (lane >= LANE_COUNT || occupancy(lane) >= LANE_CAPACITY) return false;
  lanes_[lane].spawn(std::move(task));
  return true;
}

std::size_t AdmissionLanes::occupancy(std::size_t lane) const {
  return lanes_[lane].size() + (collected_[lane] ? 1 : 0);
}

bool AdmissionLanes::has_room() const {
  for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
    if (occupancy(lane) < LANE_CAPACITY) return true;
  }
  return false;
}

bool AdmissionLanes::empty() const {
  for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
    if (occupancy(lane) != 0) return false;
  }
  return true;
}

std::optional<AdmissionLanes::Outcome> AdmissionLanes::take_in_order() {
  for (std::size_t lane = 0; lane < LANE_COUNT; ++lane) {
    if (collected_[lane]) return std::exchange(collected_[lane], std::nullopt);
    if (auto outcome = lanes_[lane].try_join_next()) return outcome;
  }
  return std::nullopt;
}

rt::Task<std::optional<AdmissionLanes::Outcome>> AdmissionLanes::wait_lane(std::size_t lane) {
  if (lanes_[lane].empty()) {
    co_await idle_.cancelled();
    co_return std::nullopt;
  }
  auto next = lanes_[lane].join_next();
  co_return co_await std::move(next);
}

rt::Task<std::optional<AdmissionLanes::Outcome>> AdmissionLanes::join_next() {
  for (;;) {
    if (auto outcome = take_in_order()) co_return outcome;
    if (empty()) co_return std::nullopt;
    // Whichever lane finishes first is kept aside, then the lanes are visited in order.
    auto waiting = rt::select(wait_lane(0), wait_lane(1), wait_lane(2), wait_lane(3));
    auto woke = co_await std::move(waiting);
    const std::size_t lane = woke.index();
    auto outcome = std::visit([](auto& value) { return std::move(value); }, woke);
    if (outcome) collected_[lane] = std::move(outcome);
  }
}

rt::Task<void> AdmissionLanes::abort_and_drain() {
  for (auto& lane : lanes_) lane.abort_all();
  for (;;) {
    auto next = join_next();
    auto outcome = co_await std::move(next);
    if (!outcome) break;
  }
}

rt::Task<std::size_t> home_admission_lane(admission::GatewayAdmission& admission, std::string sender,
                                          mesh_vpn::home::HomeConnectRequest request) {
  if (request.operation == mesh_vpn::home::HomeAdmissionOperation::Renew && request.session_id) {
    auto looking = admission.by_identity(sender);
    const admission::ClientLeaseHandle lease = co_await std::move(looking);
    const auto* authorization = lease ? lease->authorization() : nullptr;
    if (authorization != nullptr && authorization->admission().session_id == *request.session_id) {
      co_return RENEWAL_LANE;
    }
  }
  bool allowed = false;
  {
    auto controller = co_await admission.access_controller().read();
    allowed = (*controller)->pub_key_allowed(sender);
  }
  co_return allowed ? ALLOWED_LANE : PASSWORD_LANE;
}

rt::Task<std::size_t> classic_admission_lane(admission::GatewayAdmission& admission, std::string sender) {
  auto looking = admission.by_identity(std::move(sender));
  const admission::ClientLeaseHandle lease = co_await std::move(looking);
  if (lease) co_return RENEWAL_LANE;
  co_return admission.password_access_active() ? PASSWORD_LANE : ALLOWED_LANE;
}

rt::Task<void> home_admission_task(home::HomeAdmissionServices services, std::string identity,
                                   mesh_vpn::home::HomeConnectRequest request,
                                   home_authorization::AuthenticatedEndpoint endpoint) {
  auto running = home::process_home_admission(std::move(services), std::move(identity), std::move(request),
                                              std::move(endpoint));
  auto outcome = co_await std::move(running);
  if (!outcome) {
    VLOG_WARN(admission_lanes_detail::SERVICE_TARGET, HOME_ADMISSION_FAILED_MESSAGE,
              {"error", to_string(outcome.error())});
  }
}

}  // namespace mesh_vpn::service::lanes
