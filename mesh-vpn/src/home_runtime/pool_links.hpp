#pragma once
// The mesh pool behind the narrow interfaces the directory publisher and the sharing link were
// written against. Each holds the pool alive and passes its errors on unchanged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "home_runtime/directory/publisher.hpp"
#include "mesh/pool.hpp"
#include "sharing/link.hpp"

namespace mesh_vpn::home_runtime {

class PoolDirectoryMesh final : public directory::DirectoryMesh {
 public:
  explicit PoolDirectoryMesh(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  // Binds and releases the binding at once: the publisher only needs to know it holds.
  VpnResult<void> bind_home_endpoint(std::string_view identity,
                                     const home_authorization::AuthenticatedEndpoint& endpoint) const override;
  // Takes a send guard first, so nothing leaves once the authorization has ended.
  platform::runtime::Task<VpnResult<void>> send_home_data(home_authorization::HomeAuthorizationHandle authorization,
                                                          std::string identity,
                                                          std::vector<std::uint8_t> payload) override;

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

class PoolSharingMesh final : public sharing::link::SharingMesh {
 public:
  explicit PoolSharingMesh(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  std::string local_identity() const override { return pool_->identity(); }
  VpnResult<void> bind_home_endpoint(std::string_view host,
                                     const home_authorization::AuthenticatedEndpoint& endpoint) const override;
  VpnResult<void> set_sharing_access(std::vector<std::string> members) override;
  VpnResult<void> invalidate_peer_session(std::string_view peer) override;
  platform::runtime::Task<VpnResult<void>> send_routed(std::string target, std::vector<std::uint8_t> payload) override;

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

}  // namespace mesh_vpn::home_runtime
