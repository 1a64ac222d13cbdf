#pragma once
// The challenge the account service hands a host when the owner links it to an account,
// and its record "KMHP". A failed encoding is the caller's signal that the challenge is
// invalid; nothing decodes the record, and the mesh pool only recognises it to drop it.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/device_registry/uuid.hpp"

namespace relay_lib::host_pairing {

inline constexpr std::size_t CHALLENGE_DISPLAY_NAME_MAX_CHARACTERS = 64;

// A challenge that breaks a rule; there is no further detail.
enum class InvalidHostPairingChallenge { Invalid };
std::string_view to_string(InvalidHostPairingChallenge);

struct HostPairingChallenge {
  std::string host_identity;  // identity text (the parser's tolerance applies)
  std::string display_name;   // 1 to 64 characters, no control characters
  std::string pin;            // empty, or four ASCII digits
  device_registry::Uuid registration_id{};  // never nil
  std::array<std::uint8_t, 32> receipt_digest{};
  std::uint64_t expires_at = 0;  // never 0; unit set by the account service

  std::expected<void, InvalidHostPairingChallenge> validate() const;
  std::expected<std::vector<std::uint8_t>, InvalidHostPairingChallenge> encode() const;
};

// At least 8 bytes with "KMHP" in bytes 4 to 7; nothing else is examined.
bool is_host_pairing_challenge(platform::ByteView bytes);

}  // namespace relay_lib::host_pairing
