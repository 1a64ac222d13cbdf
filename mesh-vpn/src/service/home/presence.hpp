#pragma once
// A Home host's answer to a presence probe: a device with a Home lease names its own IPv4
// endpoint on the home network, and the host proves it is there by sending that endpoint one
// UDP datagram holding the probe's nonce. Only a current lease of the sender, a target
// inside the host's home networks and one answer per 500 ms per lease are served.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "admission/gateway_admission.hpp"
#include "mesh_vpn/control/home.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::service::home {

inline constexpr std::string_view PRESENCE_NOT_AUTHORIZED_TEXT = "Home presence is not authorized";
inline constexpr std::string_view PRESENCE_RATE_TEXT = "Home presence probe rate exceeded";
inline constexpr platform::Duration PRESENCE_INTERVAL = std::chrono::milliseconds(500);

class HomePresence {
 public:
  explicit HomePresence(std::shared_ptr<admission::GatewayAdmission> admission) : admission_(std::move(admission)) {}

  // The first failing check refuses; a served probe marks its lease's time.
  platform::runtime::Task<VpnResult<void>> authorize(std::string sender, control::home::HomePresenceProbe probe);

 private:
  // The last answer's time, kept beside the lease while it lives.
  VpnResult<void> take_slot(const admission::ClientLeaseHandle& lease);

  std::shared_ptr<admission::GatewayAdmission> admission_;
  std::mutex lock_;
  std::vector<std::pair<std::weak_ptr<admission::LeaseEntry>, platform::Instant>> answered_;
};

// Authorizes and answers; a refusal is logged and returned, as is a failed send.
platform::runtime::Task<VpnResult<void>> process_home_presence(HomePresence& presence, std::string sender,
                                                               control::home::HomePresenceProbe probe);

}  // namespace mesh_vpn::service::home
