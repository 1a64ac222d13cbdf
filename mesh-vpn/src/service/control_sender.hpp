#pragma once
// What the admission tasks ask of the mesh pool to answer a device: one control payload sent
// to the identity over its verified session circuit. The mesh pool implements it.

#include <cstdint>
#include <string>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/task.hpp"

namespace mesh_vpn::service {

class ControlSender {
 public:
  virtual ~ControlSender() = default;
  virtual platform::runtime::Task<VpnResult<void>> send_control(std::string identity,
                                                                std::vector<std::uint8_t> payload) const = 0;
};

}  // namespace mesh_vpn::service
