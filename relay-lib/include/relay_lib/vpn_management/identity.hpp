#pragma once
// The three identity types of the managed-update protocol. Each holds the 32-byte
// compressed Edwards-Y encoding of an Ed25519 public key that names a curve point; they
// share one representation and one set of rules but never stand in for each other.

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/vpn_management/error.hpp"

namespace relay_lib::vpn_management {

using Bytes32 = std::array<std::uint8_t, 32>;

namespace detail {
// InvalidIdentity unless the bytes name a curve point.
std::expected<void, ManagementError> check_point(std::span<const std::uint8_t, 32> bytes);
// The key bytes of an identity text (surrounding white space, trailing "=" and the
// standard alphabet are tolerated), or InvalidIdentity.
std::expected<Bytes32, ManagementError> parse_identity_text(std::string_view text);
std::string identity_text(const Bytes32& bytes);
}  // namespace detail

template <class Tag>
class ManagementIdentity {
 public:
  static std::expected<ManagementIdentity, ManagementError> from_bytes(std::span<const std::uint8_t, 32> bytes) {
    if (auto point = detail::check_point(bytes); !point) return std::unexpected(point.error());
    Bytes32 copy;
    std::memcpy(copy.data(), bytes.data(), copy.size());
    return ManagementIdentity(copy);
  }

  // Malformed unless exactly 32 bytes; InvalidIdentity unless a curve point.
  static std::expected<ManagementIdentity, ManagementError> try_from_slice(platform::ByteView bytes) {
    if (bytes.size() != 32) return std::unexpected(ManagementErrorKind::Malformed);
    return from_bytes(bytes.first<32>());
  }

  static std::expected<ManagementIdentity, ManagementError> from_text(std::string_view text) {
    auto bytes = detail::parse_identity_text(text);
    if (!bytes) return std::unexpected(bytes.error());
    return ManagementIdentity(*bytes);
  }

  const Bytes32& bytes() const { return bytes_; }
  platform::ByteView view() const { return bytes_; }
  // The 43-character unpadded URL-safe base64 text.
  std::string to_text() const { return detail::identity_text(bytes_); }

  friend bool operator==(const ManagementIdentity&, const ManagementIdentity&) = default;

 private:
  explicit ManagementIdentity(const Bytes32& bytes) : bytes_(bytes) {}
  Bytes32 bytes_;
};

struct HostIdentityTag {};
struct TransportIdentityTag {};
struct AdminSigningIdentityTag {};

// The managed host: the target of a request and the signer of the host's answers.
using HostIdentity = ManagementIdentity<HostIdentityTag>;
// The mesh identity a party sends management records with; signs `Message` records.
using TransportIdentity = ManagementIdentity<TransportIdentityTag>;
// An administrator's key that signs artifact manifests.
using AdminSigningIdentity = ManagementIdentity<AdminSigningIdentityTag>;

}  // namespace relay_lib::vpn_management

template <class Tag>
struct std::hash<relay_lib::vpn_management::ManagementIdentity<Tag>> {
  std::size_t operator()(const relay_lib::vpn_management::ManagementIdentity<Tag>& identity) const noexcept {
    std::size_t value;
    std::memcpy(&value, identity.bytes().data(), sizeof value);
    return value;
  }
};
