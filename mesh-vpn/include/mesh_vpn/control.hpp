#pragma once
// KMVC control messages: the framing limits shared by every control decoder, the classic
// path's receive gate and quick classification, and the classic rejection encoder.
// Every failure is VpnError::Protocol with a fixed text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/schema/control_generated.h"
#include "platform/bytes.hpp"
#include "platform/flatbuffers_verifier.hpp"

namespace mesh_vpn::control {

namespace wire = ::korvanemesh::vpn;

inline constexpr std::size_t CONTROL_MESSAGE_MAX_BYTES = 16'384;
inline constexpr std::uint32_t CONTROL_VERIFIER_MAX_DEPTH = 4;
// The root, the Home table and 64 route tables.
inline constexpr std::uint32_t CONTROL_VERIFIER_MAX_TABLES = 66;
inline constexpr std::size_t CLASSIC_ROUTES_MAX = 64;
inline constexpr std::size_t CLASSIC_PASSWORD_MAX_BYTES = 1024;
inline constexpr std::size_t RESPONSE_MESSAGE_MAX_BYTES = 512;

inline constexpr std::uint8_t KIND_REQUEST = 0;
inline constexpr std::uint8_t KIND_ACCEPTED = 1;
inline constexpr std::uint8_t KIND_REJECTED = 2;

using VerifiedControl = platform::Verified<wire::ControlMessage>;

// The verifier settings of every KMVC decoder: depth 4, 66 tables, 16,384 bytes.
platform::VerifyLimits control_verify_limits();
// Runs the verifier over a buffer whose root is a ControlMessage.
std::expected<VerifiedControl, platform::VerifyError> root_as_control_message_with_opts(const platform::VerifyLimits& limits,
                                                                                      platform::ByteView bytes);

// True when the buffer is longer than 7 bytes and bytes 4 to 7 are "KMVC".
bool has_control_identifier(platform::ByteView bytes);

// The gate of the classic path: nothing for a buffer that is not a control message (too
// short, or another identifier, whatever its size), else the verified root without Home
// tables.
VpnResult<std::optional<VerifiedControl>> classic_control(platform::ByteView bytes);

enum class ControlClass : std::uint8_t { ClassicRequest, ClassicResponse, NotControl };

// The classification of a classic buffer from its kind and route counts, building no value.
VpnResult<ControlClass> decode(platform::ByteView bytes);

// A classic rejection carrying `message` (1 to 512 bytes).
VpnResult<std::vector<std::uint8_t>> encode_rejected(std::string_view message);

// The finished buffer as owned bytes; more than 16,384 bytes is an error.
VpnResult<std::vector<std::uint8_t>> finish(const flatbuffers::FlatBufferBuilder& builder);

// A verifier fault as the text that follows "malformed ...: ".
std::string_view verify_fault_text(platform::VerifyError error);

}  // namespace mesh_vpn::control
