#include "relay_lib/vpn_management/identity.hpp"

#include "platform/base64.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::vpn_management::detail {

std::expected<void, ManagementError> check_point(std::span<const std::uint8_t, 32> bytes) {
  if (!crypto::VerifyingKey::from_bytes(bytes)) return std::unexpected(ManagementErrorKind::InvalidIdentity);
  return {};
}

std::expected<Bytes32, ManagementError> parse_identity_text(std::string_view text) {
  auto key = crypto::AsymCrypt::verifying_key_from_string(text);
  if (!key) return std::unexpected(ManagementErrorKind::InvalidIdentity);
  return key->as_bytes();
}

std::string identity_text(const Bytes32& bytes) {
  return platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe);
}

}  // namespace relay_lib::vpn_management::detail
