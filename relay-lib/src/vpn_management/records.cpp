#include "relay_lib/vpn_management/records.hpp"

#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"

namespace relay_lib::vpn_management {

ManagementDigest SignedManagementRequest::digest() const { return platform::blake3::hash(body_bytes); }

std::expected<std::reference_wrapper<const ArtifactManifest>, ManagementError>
SignedManagementRequest::validate_manifest_target(const HostIdentity& host, const TransportIdentity& transport) const {
  if (body.domain != ManagementDomain::Manifest) return std::unexpected(ManagementErrorKind::InvalidDomain);
  if (body.host_identity != host || body.transport_identity != transport) {
    return std::unexpected(ManagementErrorKind::WrongTarget);
  }
  const auto* manifest = std::get_if<ArtifactManifest>(&body.payload);
  if (manifest == nullptr) return std::unexpected(ManagementErrorKind::InvalidPayload);
  if (manifest->admin_signing_identity.bytes() != signer) {
    return std::unexpected(ManagementErrorKind::UnauthorizedSigner);
  }
  return std::cref(*manifest);
}

std::expected<void, ManagementError> ArtifactManifest::validate_chunk(std::uint32_t sequence, std::uint64_t offset,
                                                                      platform::ByteView data,
                                                                      const Bytes32& chunk_blake3) const {
  const std::unexpected invalid(ManagementErrorKind::InvalidArtifactBounds);
  if (sequence >= total_chunks) return invalid;
  if (offset != static_cast<std::uint64_t>(sequence) * chunk_size) return invalid;
  if (offset > compressed_size) return invalid;
  const std::uint64_t remaining = compressed_size - offset;
  if (data.size() != std::min<std::uint64_t>(chunk_size, remaining)) return invalid;
  const auto hash = platform::blake3::hash(data);
  if (!platform::constant_time_equal(hash, chunk_blake3)) return invalid;
  return {};
}

}  // namespace relay_lib::vpn_management
