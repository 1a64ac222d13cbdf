/*
 * Recognises, verifies and classifies VPN control messages, and holds the encoding steps that the
 * classic and Home answers share. Received bytes pass classic_control, which checks the
 * identifier, the size, the FlatBuffers structure and the absence of Home tables, in that order.
 * decode builds on that gate to name the class of a message without extracting its contents. On
 * the way out, finish applies the same size limit that the gate applies on the way in.
 */
#include "mesh_vpn/control.hpp"

#include <cstring>

namespace mesh_vpn::control {

namespace {

// Compared with bytes 4 to 7 of a buffer, where FlatBuffers places the file identifier. It has to
// match what ControlMessageIdentifier() writes, or messages encoded here would not be recognised
// as control messages.
constexpr std::string_view CONTROL_IDENTIFIER = "KMVC";

VpnError control_error(std::string text) { return VpnError::protocol(std::move(text)); }

// One Home table is enough to keep a message away from the classic decoders, whatever its kind
// says.
bool has_home_table(const wire::ControlMessage& root) {
  return root.home_request() != nullptr || root.home_accepted() != nullptr || root.home_rejected() != nullptr;
}

// A missing vector counts as zero routes. The two families are added because they share one limit.
std::size_t route_count(const wire::ControlMessage& root) {
  const std::size_t v4 = root.routes() != nullptr ? root.routes()->size() : 0;
  const std::size_t v6 = root.ipv6_routes() != nullptr ? root.ipv6_routes()->size() : 0;
  return v4 + v6;
}

}  // namespace

platform::VerifyLimits control_verify_limits() {
  return {.max_bytes = CONTROL_MESSAGE_MAX_BYTES,
          .max_depth = CONTROL_VERIFIER_MAX_DEPTH,
          .max_tables = CONTROL_VERIFIER_MAX_TABLES};
}

std::expected<VerifiedControl, platform::VerifyError> root_as_control_message_with_opts(const platform::VerifyLimits& limits,
                                                                                      platform::ByteView bytes) {
  return platform::verify_buffer<wire::ControlMessage>(bytes, limits);
}

// Eight bytes are the least that can hold the 4-byte root offset and the 4-byte identifier, so the
// length test must come before the comparison. A match says nothing yet about the rest of the
// buffer.
bool has_control_identifier(platform::ByteView bytes) {
  return bytes.size() > 7 && std::memcmp(bytes.data() + 4, CONTROL_IDENTIFIER.data(), 4) == 0;
}

std::string_view verify_fault_text(platform::VerifyError error) { return platform::to_string(error); }

// Bytes without the identifier give an empty optional, not an error, so a caller can treat them as
// other traffic. Once the identifier matches, each further failure is an error. The size is tested
// before the verifier runs, so an oversized buffer costs no walk through its tables.
VpnResult<std::optional<VerifiedControl>> classic_control(platform::ByteView bytes) {
  if (!has_control_identifier(bytes)) return std::optional<VerifiedControl>{};
  if (bytes.size() > CONTROL_MESSAGE_MAX_BYTES) return std::unexpected(control_error("VPN control message exceeds hard limit"));
  auto root = root_as_control_message_with_opts(control_verify_limits(), bytes);
  if (!root) {
    return std::unexpected(control_error("malformed VPN control message: " + std::string(verify_fault_text(root.error()))));
  }
  if (has_home_table(**root)) {
    return std::unexpected(control_error("extended VPN control message requires a typed decoder"));
  }
  return std::optional<VerifiedControl>(std::move(*root));
}

// Only the kind and the route count are examined here, so a class does not promise that the full
// decoder will accept the message. A request with missing default routes, for example, is still
// classed as ClassicRequest.
VpnResult<ControlClass> decode(platform::ByteView bytes) {
  auto gate = classic_control(bytes);
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (!*gate) return ControlClass::NotControl;
  const wire::ControlMessage& root = ***gate;
  if (root.kind() == KIND_ACCEPTED || root.kind() == KIND_REJECTED) return ControlClass::ClassicResponse;
  if (root.kind() != KIND_REQUEST) return std::unexpected(control_error("unknown VPN control message kind"));
  if (route_count(root) > CLASSIC_ROUTES_MAX) {
    return std::unexpected(control_error("VPN connection request exceeds its route limit"));
  }
  return ControlClass::ClassicRequest;
}

// Applies the text limits that classic decode_response enforces on receipt, 1 to
// RESPONSE_MESSAGE_MAX_BYTES bytes. The extra 96 bytes of starting capacity leave room for the
// table around the text.
VpnResult<std::vector<std::uint8_t>> encode_rejected(std::string_view message) {
  if (message.empty() || message.size() > RESPONSE_MESSAGE_MAX_BYTES) {
    return std::unexpected(control_error("VPN admission response message is invalid"));
  }
  flatbuffers::FlatBufferBuilder builder(message.size() + 96);
  const auto text = builder.CreateString(message.data(), message.size());
  wire::ControlMessageBuilder root(builder);
  root.add_message(text);
  root.add_kind(KIND_REJECTED);
  builder.Finish(root.Finish(), wire::ControlMessageIdentifier());
  return finish(builder);
}

// Call this only after builder.Finish, since the buffer pointer is valid only for a finished
// buffer. The bytes are copied out, so the result outlives the builder.
VpnResult<std::vector<std::uint8_t>> finish(const flatbuffers::FlatBufferBuilder& builder) {
  if (builder.GetSize() > CONTROL_MESSAGE_MAX_BYTES) {
    return std::unexpected(control_error("encoded VPN control message exceeds hard limit"));
  }
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace mesh_vpn::control
