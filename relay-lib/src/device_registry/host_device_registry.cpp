#include "relay_lib/device_registry/host_device_registry.hpp"

#include <cstring>
#include <set>

#include "platform/base64.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/device_registry/display_name.hpp"
#include "relay_lib/schema/device_registry_generated.h"

namespace relay_lib::device_registry {

namespace {

namespace fb = korvanemesh::device_registry;
using Error = DeviceRegistryError;
using ByteVector = flatbuffers::Vector<std::uint8_t>;

constexpr platform::VerifyLimits LIMITS{.max_bytes = REGISTRY_RECORD_MAX_BYTES, .max_depth = 8, .max_tables = 132};
constexpr std::string_view IDENTIFIER = "KMDS";

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

platform::ByteView view(const ByteVector* vector) {
  return vector == nullptr ? platform::ByteView{} : platform::ByteView{vector->data(), vector->size()};
}

std::expected<Uuid, Error> read_uuid(const ByteVector* vector) {
  Uuid uuid;
  if (vector == nullptr || vector->size() != uuid.size()) return fail(Error::InvalidUuid);
  std::memcpy(uuid.data(), vector->data(), uuid.size());
  if (is_nil(uuid)) return fail(Error::InvalidUuid);
  return uuid;
}

std::expected<DeviceRegistration, Error> decode_registration(const fb::DeviceRegistration& table) {
  auto pairing_id = read_uuid(table.pairing_id());
  if (!pairing_id) return std::unexpected(pairing_id.error());
  auto confirmation_request_id = read_uuid(table.confirmation_request_id());
  if (!confirmation_request_id) return std::unexpected(confirmation_request_id.error());
  auto client = decode_identity(view(table.client_identity()));
  if (!client) return std::unexpected(client.error());
  return DeviceRegistration{std::move(*client), table.display_name()->str(), *pairing_id, *confirmation_request_id,
                            table.confirmed()};
}

}  // namespace

std::expected<crypto::PublicKeyBytes, DeviceRegistryError> identity_bytes(std::string_view text) {
  auto key = crypto::AsymCrypt::verifying_key_from_string(text);
  if (!key) return fail(Error::InvalidIdentity);
  // Only the canonical form: the parser also takes padding, white space and the standard
  // alphabet, which would let one device appear under two texts.
  if (crypto::AsymCrypt::verifying_key_to_string(*key) != text) return fail(Error::InvalidIdentity);
  return key->as_bytes();
}

std::expected<std::string, DeviceRegistryError> decode_identity(platform::ByteView bytes) {
  if (bytes.size() != crypto::PUBLIC_KEY_LEN || !crypto::VerifyingKey::from_bytes(bytes.first<crypto::PUBLIC_KEY_LEN>())) {
    return fail(Error::InvalidIdentity);
  }
  return platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe);
}

std::expected<void, DeviceRegistryError> HostDeviceRegistry::validate() const {
  if (auto host = identity_bytes(host_identity); !host) return std::unexpected(host.error());
  if (devices.size() > REGISTRY_MAX_DEVICES) return fail(Error::TooManyDevices);
  std::set<std::string_view> identities;
  std::set<Uuid> pairings;
  for (const DeviceRegistration& device : devices) {
    if (is_nil(device.pairing_id) || is_nil(device.confirmation_request_id)) return fail(Error::InvalidUuid);
    if (auto client = identity_bytes(device.client_identity); !client) return std::unexpected(client.error());
    if (!display_name::validate_display_name(device.display_name)) return fail(Error::InvalidDisplayName);
    if (!identities.insert(device.client_identity).second) return fail(Error::DuplicateIdentity);
    if (!pairings.insert(device.pairing_id).second) return fail(Error::DuplicatePairing);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, DeviceRegistryError> HostDeviceRegistry::encode() const {
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());
  auto host = identity_bytes(host_identity);
  if (!host) return std::unexpected(host.error());

  flatbuffers::FlatBufferBuilder builder;
  const auto host_vector = builder.CreateVector(host->data(), host->size());
  std::vector<flatbuffers::Offset<fb::DeviceRegistration>> registrations;
  registrations.reserve(devices.size());
  for (const DeviceRegistration& device : devices) {
    auto client = identity_bytes(device.client_identity);
    if (!client) return std::unexpected(client.error());
    const auto pairing_id = builder.CreateVector(device.pairing_id.data(), device.pairing_id.size());
    const auto confirmation_id =
        builder.CreateVector(device.confirmation_request_id.data(), device.confirmation_request_id.size());
    const auto client_vector = builder.CreateVector(client->data(), client->size());
    const auto name = builder.CreateString(device.display_name);
    fb::DeviceRegistrationBuilder registration(builder);
    registration.add_display_name(name);
    registration.add_client_identity(client_vector);
    registration.add_confirmation_request_id(confirmation_id);
    registration.add_pairing_id(pairing_id);
    if (device.confirmed) registration.add_confirmed(true);
    registrations.push_back(registration.Finish());
  }
  const auto device_vector = builder.CreateVector(registrations);
  fb::HostDeviceRegistryBuilder registry(builder);
  registry.add_devices(device_vector);
  registry.add_host_identity(host_vector);
  const auto registry_table = registry.Finish();
  fb::DeviceRegistryStateBuilder state(builder);
  state.add_payload(registry_table.Union());
  state.add_version(REGISTRY_RECORD_VERSION);
  state.add_payload_type(fb::DeviceRegistryPayload::HostDeviceRegistry);
  builder.Finish(state.Finish(), IDENTIFIER.data());

  if (builder.GetSize() > REGISTRY_RECORD_MAX_BYTES) return fail(Error::TooLarge);
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<HostDeviceRegistry, DeviceRegistryError> HostDeviceRegistry::decode(platform::ByteView bytes) {
  if (bytes.size() > REGISTRY_RECORD_MAX_BYTES) return fail(Error::TooLarge);
  if (bytes.size() < 8 || platform::as_text(bytes.subspan(4, 4)) != IDENTIFIER) return fail(Error::WrongIdentifier);
  auto root = platform::verify_buffer<fb::DeviceRegistryState>(bytes, LIMITS);
  if (!root) return fail(Error::Malformed);
  const fb::DeviceRegistryState& state = **root;
  if (state.version() != REGISTRY_RECORD_VERSION) return fail(Error::UnsupportedVersion);
  if (state.payload_type() != fb::DeviceRegistryPayload::HostDeviceRegistry) return fail(Error::UnsupportedPayload);
  const fb::HostDeviceRegistry* table = state.payload_as_HostDeviceRegistry();
  if (table == nullptr) return fail(Error::Malformed);
  if (table->devices()->size() > REGISTRY_MAX_DEVICES) return fail(Error::TooManyDevices);

  HostDeviceRegistry registry;
  registry.devices.reserve(table->devices()->size());
  for (const fb::DeviceRegistration* device : *table->devices()) {
    auto registration = decode_registration(*device);
    if (!registration) return std::unexpected(registration.error());
    registry.devices.push_back(std::move(*registration));
  }
  auto host = decode_identity(view(table->host_identity()));
  if (!host) return std::unexpected(host.error());
  registry.host_identity = std::move(*host);
  if (auto valid = registry.validate(); !valid) return std::unexpected(valid.error());
  return registry;
}

}  // namespace relay_lib::device_registry
