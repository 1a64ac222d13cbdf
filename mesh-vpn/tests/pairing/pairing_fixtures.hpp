#pragma once
// The pairing golden vectors (written by tools/golden/pairing.py), the values they were made
// from, and a raw envelope writer for frames the encoder would never produce.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <nlohmann/json.hpp>

#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/schema/pairing_generated.h"
#include "platform/hex.hpp"

namespace mesh_vpn::pairing::testing {

using Bytes = std::vector<std::uint8_t>;

inline const nlohmann::json& pairing_vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/pairing/pairing.json");
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

inline Bytes golden_bytes(const std::string& key) {
  return platform::hex_decode(pairing_vectors()[key].get<std::string>()).value();
}

inline Bytes golden_message(const std::string& name) {
  return platform::hex_decode(pairing_vectors()["messages"][name].get<std::string>()).value();
}

template <class Value>
Value golden_value(const std::string& key) {
  const Bytes bytes = golden_bytes(key);
  return Value::from_bytes(std::span<const std::uint8_t, Value::SIZE>(bytes.data(), Value::SIZE)).value();
}

inline PairingSecret golden_secret() {
  const Bytes bytes = golden_bytes("secret");
  return PairingSecret(std::span<const std::uint8_t, PAIRING_SECRET_LEN>(bytes.data(), PAIRING_SECRET_LEN));
}

inline std::string host_identity() { return pairing_vectors()["host"]; }
inline std::string client_identity() { return pairing_vectors()["client"]; }

inline PairingInvitation golden_invitation() {
  return {host_identity(), golden_value<PairInvitationId>("invitation_id"), golden_secret()};
}

template <class T>
std::string outcome(const VpnResult<T>& result) {
  return result ? "ok" : to_string(result.error());
}

inline std::string protocol(const std::string& text) { return "VPN protocol error: " + text; }

// Every field of the table as an option; a set scalar is written even when it equals its
// default, so "written explicitly" can be told from "absent".
struct RawEnvelope {
  const char* identifier = "KMPA";
  std::optional<std::uint16_t> version = PAIRING_VERSION;
  std::optional<std::uint8_t> kind;
  std::optional<std::uint8_t> state;
  std::optional<Bytes> invitation_id;
  std::optional<Bytes> pair_id;
  std::optional<Bytes> secret;
  std::optional<Bytes> client_nonce;
  std::optional<Bytes> host_nonce;
  std::optional<Bytes> digest;
  std::optional<std::string> host_identity;
  std::optional<std::string> client_identity;
  std::optional<std::string> code;
  std::optional<bool> host_approved;
  std::optional<bool> client_approved;
  std::optional<std::uint64_t> remaining_millis;
  std::optional<std::string> client_name;
  std::optional<std::uint8_t> failure;
  std::optional<std::string> host_name;
  std::optional<std::uint32_t> newer_field;  // id 18: a field a later schema might add
};

inline Bytes write_raw(const RawEnvelope& raw) {
  flatbuffers::FlatBufferBuilder b;
  b.ForceDefaults(true);
  const auto text = [&](const std::optional<std::string>& value) {
    return value ? b.CreateString(*value) : flatbuffers::Offset<flatbuffers::String>();
  };
  const auto bytes = [&](const std::optional<Bytes>& value) {
    return value ? b.CreateVector(*value) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  };
  const auto host_identity = text(raw.host_identity), client_identity = text(raw.client_identity),
             code = text(raw.code), client_name = text(raw.client_name), host_name = text(raw.host_name);
  const auto invitation_id = bytes(raw.invitation_id), pair_id = bytes(raw.pair_id), secret = bytes(raw.secret),
             client_nonce = bytes(raw.client_nonce), host_nonce = bytes(raw.host_nonce), digest = bytes(raw.digest);
  using E = ::korvanemesh::pairing::PairingEnvelope;
  const auto start = b.StartTable();
  if (raw.newer_field) b.AddElement<std::uint32_t>(flatbuffers::FieldIndexToOffset(18), *raw.newer_field, 0);
  if (raw.remaining_millis) b.AddElement<std::uint64_t>(E::VT_REMAINING_MILLIS, *raw.remaining_millis, 0);
  b.AddOffset(E::VT_HOST_NAME, host_name);
  b.AddOffset(E::VT_CLIENT_NAME, client_name);
  b.AddOffset(E::VT_CODE, code);
  b.AddOffset(E::VT_CLIENT_IDENTITY, client_identity);
  b.AddOffset(E::VT_HOST_IDENTITY, host_identity);
  b.AddOffset(E::VT_DIGEST, digest);
  b.AddOffset(E::VT_HOST_NONCE, host_nonce);
  b.AddOffset(E::VT_CLIENT_NONCE, client_nonce);
  b.AddOffset(E::VT_SECRET, secret);
  b.AddOffset(E::VT_PAIR_ID, pair_id);
  b.AddOffset(E::VT_INVITATION_ID, invitation_id);
  if (raw.version) b.AddElement<std::uint16_t>(E::VT_VERSION, *raw.version, 0);
  if (raw.failure) b.AddElement<std::uint8_t>(E::VT_FAILURE, *raw.failure, 0);
  if (raw.client_approved) b.AddElement<std::uint8_t>(E::VT_CLIENT_APPROVED, *raw.client_approved, 0);
  if (raw.host_approved) b.AddElement<std::uint8_t>(E::VT_HOST_APPROVED, *raw.host_approved, 0);
  if (raw.state) b.AddElement<std::uint8_t>(E::VT_STATE, *raw.state, 0);
  if (raw.kind) b.AddElement<std::uint8_t>(E::VT_KIND, *raw.kind, 0);
  b.Finish(flatbuffers::Offset<E>(b.EndTable(start)), raw.identifier);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace mesh_vpn::pairing::testing
