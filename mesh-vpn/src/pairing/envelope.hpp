#pragma once
// Building a KMPA envelope from its fields, shared by the codec and the transcript. The
// transcript is a wire contract that the device computes on its own, so the order in which
// fields enter the buffer is fixed here once: the strings (host identity, client identity,
// code, client name, host name), then the byte vectors (invitation id, pair id, secret,
// client nonce, host nonce, digest), then the table, whose fields the generated builder adds
// by size (the u64, the offsets from the highest id down, the u16, the bytes from the highest
// id down). Absent fields and scalars at their defaults are not written.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "mesh_vpn/pairing/codec.hpp"
#include "mesh_vpn/schema/pairing_generated.h"
#include "platform/bytes.hpp"

namespace mesh_vpn::pairing::envelope {

inline constexpr std::uint8_t TRANSCRIPT_KIND = 8;

struct EnvelopeFields {
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  std::optional<platform::ByteView> invitation_id;
  std::optional<platform::ByteView> pair_id;
  std::optional<platform::ByteView> secret;
  std::optional<platform::ByteView> client_nonce;
  std::optional<platform::ByteView> host_nonce;
  std::optional<platform::ByteView> digest;
  std::optional<std::string_view> host_identity;
  std::optional<std::string_view> client_identity;
  std::optional<std::string_view> code;
  bool host_approved = false;
  bool client_approved = false;
  std::uint64_t remaining_millis = 0;
  std::optional<std::string_view> client_name;
  std::uint8_t failure = 0;
  std::optional<std::string_view> host_name;
};

// Builds version 2 with the fields into the cleared builder and finishes it with "KMPA".
void build(flatbuffers::FlatBufferBuilder& builder, const EnvelopeFields& fields);

inline std::vector<std::uint8_t> finished_bytes(const flatbuffers::FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace mesh_vpn::pairing::envelope
