#include "service/inbound/pool_adapters.hpp"

#include <utility>

#include "service/adapters/pool_adapters.hpp"

namespace mesh_vpn::service::inbound {

std::shared_ptr<home::HomeAdmissionMesh> home_admission_mesh(std::shared_ptr<mesh::MeshPool> pool) {
  return std::make_shared<adapters::PoolHomeAdmissionMesh>(std::move(pool));
}

}  // namespace mesh_vpn::service::inbound
