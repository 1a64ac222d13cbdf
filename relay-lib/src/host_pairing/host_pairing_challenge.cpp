#include "relay_lib/host_pairing/host_pairing_challenge.hpp"

#include <algorithm>

#include "relay_lib/config/unicode_text.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/schema/host_pairing_challenge_generated.h"

namespace relay_lib::host_pairing {

namespace {

namespace fb = korvanemesh::host_pairing;
constexpr std::string_view IDENTIFIER = "KMHP";
constexpr std::size_t PIN_DIGITS = 4;

bool is_valid_pin(std::string_view pin) {
  if (pin.empty()) return true;
  return pin.size() == PIN_DIGITS && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view to_string(InvalidHostPairingChallenge) { return "host pairing challenge is invalid"; }

std::expected<void, InvalidHostPairingChallenge> HostPairingChallenge::validate() const {
  const std::unexpected invalid(InvalidHostPairingChallenge::Invalid);
  if (!is_valid_pin(pin)) return invalid;
  if (device_registry::is_nil(registration_id)) return invalid;
  if (display_name.empty()) return invalid;
  const auto characters = config::count_scalar_values(display_name);
  if (!characters || *characters > CHALLENGE_DISPLAY_NAME_MAX_CHARACTERS) return invalid;
  if (config::contains_control_character(display_name)) return invalid;
  if (expires_at == 0) return invalid;
  if (!crypto::AsymCrypt::verifying_key_from_string(host_identity)) return invalid;
  return {};
}

std::expected<std::vector<std::uint8_t>, InvalidHostPairingChallenge> HostPairingChallenge::encode() const {
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());
  auto host = crypto::AsymCrypt::verifying_key_from_string(host_identity);
  if (!host) return std::unexpected(InvalidHostPairingChallenge::Invalid);
  const auto& host_bytes = host->as_bytes();

  flatbuffers::FlatBufferBuilder builder;
  const auto registration = builder.CreateVector(registration_id.data(), registration_id.size());
  const auto host_vector = builder.CreateVector(host_bytes.data(), host_bytes.size());
  const auto receipt = builder.CreateVector(receipt_digest.data(), receipt_digest.size());
  const auto name = builder.CreateString(display_name);
  const auto pin_text = builder.CreateString(pin);
  fb::HostPairingChallengeBuilder table(builder);
  table.add_expires_at(expires_at);
  table.add_pin(pin_text);
  table.add_display_name(name);
  table.add_receipt_digest(receipt);
  table.add_host_identity(host_vector);
  table.add_registration_id(registration);
  builder.Finish(table.Finish(), IDENTIFIER.data());
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

bool is_host_pairing_challenge(platform::ByteView bytes) {
  return bytes.size() >= 8 && platform::as_text(bytes.subspan(4, 4)) == IDENTIFIER;
}

}  // namespace relay_lib::host_pairing
