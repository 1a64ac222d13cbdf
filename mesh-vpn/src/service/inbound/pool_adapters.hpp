#pragma once
// The mesh pool as the host's Home admission and the inbound pump's answers use it.

#include <memory>

#include "mesh/pool.hpp"
#include "service/home/admission.hpp"

namespace mesh_vpn::service::inbound {

// Endpoint checks, peer-session invalidation and both kinds of answer through the pool.
std::shared_ptr<home::HomeAdmissionMesh> home_admission_mesh(std::shared_ptr<mesh::MeshPool> pool);

}  // namespace mesh_vpn::service::inbound
