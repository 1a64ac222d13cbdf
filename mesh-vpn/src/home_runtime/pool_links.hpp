#pragma once
// The mesh pool behind the narrow interfaces the directory publisher and the sharing link were
// written against. Each holds the pool alive and passes its errors on unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home_runtime/directory/publisher.hpp"
#include "korvane_client_lib/file_transfer/transfer_network.hpp"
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

// The sharing link's file-transfer engine on the mesh pool: each frame leaves as one routed
// payload to the peer, and the upload rate is the one the relays assigned to the identity.
class PoolTransferNetwork final : public korvane_client_lib::file_transfer::TransferNetwork {
 public:
  explicit PoolTransferNetwork(std::shared_ptr<mesh::MeshPool> pool) : pool_(std::move(pool)) {}

  platform::runtime::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>> send_live_session(
      std::string own, std::string peer, std::vector<std::uint8_t> payload) override;
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const override;

 private:
  std::shared_ptr<mesh::MeshPool> pool_;
};

}  // namespace mesh_vpn::home_runtime
