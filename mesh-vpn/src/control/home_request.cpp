// Home admission requests: decoding with the per-operation rules, and encoding.

#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/control/presence.hpp"

namespace mesh_vpn::control::home {

namespace {

using values::HomeAdmissionOperation;

VpnError request_error(std::string text) { return VpnError::protocol(std::move(text)); }

// Returns true also when kind is anything but KIND_REQUEST. The encoder never writes kind, so its
// own frames pass this test only while the schema default for kind equals KIND_REQUEST.
bool has_classic_root_fields(const wire::ControlMessage& root) {
  return root.kind() != KIND_REQUEST || root.tunnel_ip() != 0 || root.tunnel_ipv6() != nullptr ||
         root.message() != nullptr || root.routes() != nullptr || root.ipv6_routes() != nullptr ||
         root.password() != nullptr;
}

// Inverse of operation_from_wire; change both together. The final 0 is reached only by a value
// outside the enum, and the decoder refuses 0 as unknown.
std::uint8_t operation_to_wire(HomeAdmissionOperation operation) {
  switch (operation) {
    case HomeAdmissionOperation::Initial: return 1;
    case HomeAdmissionOperation::Replace: return 2;
    case HomeAdmissionOperation::Renew: return 3;
    case HomeAdmissionOperation::Probe: return 5;
  }
  return 0;
}

}  // namespace

// Root fields are checked first for both request families, then presence requests leave through
// decode_presence and the rest must carry no presence field. The shape check always runs, but
// test_compatibility decides whether an admission request must also match the local version and
// capabilities.
VpnResult<HomeMessage> decode_request(const wire::ControlMessage& root, const wire::HomeRequest& request,
                                      bool test_compatibility) {
  if (has_classic_root_fields(root)) return std::unexpected(request_error("invalid Home request field set"));
  if (request.operation() == wire::HomeOperation::Presence) {
    auto probe = presence::decode_presence(root, request);
    if (!probe) return std::unexpected(std::move(probe.error()));
    return *probe;
  }
  if (presence::has_presence_fields(request)) {
    return std::unexpected(request_error("Home admission request carries presence fields"));
  }
  auto attempt = decode_attempt_id(request.attempt_id());
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  auto operation = operation_from_wire(static_cast<std::uint8_t>(request.operation()));
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto mode = mode_from_wire(static_cast<std::uint8_t>(request.mode()));
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto session = decode_optional_session_id(request.session_id());
  if (!session) return std::unexpected(std::move(session.error()));

  values::HomeConnectRequest out{
      .version = request.version(),
      .supported_capabilities = request.supported_capabilities(),
      .required_capabilities = request.required_capabilities(),
      .attempt_id = *attempt,
      .operation = *operation,
      .mode = *mode,
      .strict_dns = request.strict_dns(),
      .session_id = *session,
      .known_policy_generation = std::nullopt,
      .access_password = std::nullopt,
      .sharing_hidden = request.sharing_hidden(),
      .directory_revision = request.directory_revision(),
  };
  // Zero on the wire means no known generation, so create sees only nonzero values and value() is
  // called without a check. The encoder writes 0 for an empty optional, which makes the two
  // directions match.
  if (request.known_policy_generation() != 0) {
    out.known_policy_generation = values::HomePolicyGeneration::create(request.known_policy_generation()).value();
  }
  // An absent password stays an empty optional, while one that is present must satisfy create. Its
  // configuration errors are turned into protocol errors because the text came from a peer.
  if (const auto* password = request.access_password()) {
    auto accepted = values::HomeAccessPassword::create(password->string_view());
    if (!accepted) return std::unexpected(config_as_protocol(std::move(accepted.error())));
    out.access_password = std::move(*accepted);
  }
  if (auto valid = validate_request_shape(out); !valid) return std::unexpected(std::move(valid.error()));
  if (test_compatibility) {
    if (auto valid = validate_request_compatibility(out); !valid) return std::unexpected(std::move(valid.error()));
  }
  return out;
}

// Ties the operation to the optional fields it needs. Initial and Probe must have no session,
// Replace needs one, and Renew needs a session and a known policy generation. For example, a Renew
// with a session but generation 0 on the wire arrives here with an empty optional and is refused.
VpnResult<void> validate_request_shape(const values::HomeConnectRequest& request) {
  bool consistent = true;
  switch (request.operation) {
    case HomeAdmissionOperation::Initial:
      consistent = !request.session_id;
      break;
    case HomeAdmissionOperation::Replace:
      consistent = request.session_id.has_value();
      break;
    case HomeAdmissionOperation::Renew:
      consistent = request.session_id && request.known_policy_generation;
      break;
    case HomeAdmissionOperation::Probe:
      // Returns directly instead of clearing the flag, so that a probe with sharing fields gets
      // its own error text rather than the general one.
      if (request.directory_revision != 0 || request.sharing_hidden) {
        return std::unexpected(request_error("Home probe carries file sharing fields"));
      }
      consistent = !request.session_id;
      break;
  }
  if (!consistent) return std::unexpected(request_error("Home admission operation fields are inconsistent"));
  return {};
}

// The two masks are treated differently: required must equal HOME_CAPABILITIES exactly, while
// supported may hold extra bits. If the constant were 0b011, supported 0b111 would pass, supported
// 0b001 would fail, and required 0b111 would fail. Presence decoding uses this same check.
VpnResult<void> validate_negotiation(std::uint16_t version, std::uint64_t supported, std::uint64_t required) {
  if (version != HOME_CONTROL_VERSION || required != HOME_CAPABILITIES ||
      (supported & HOME_CAPABILITIES) != HOME_CAPABILITIES) {
    return std::unexpected(request_error("Home control version or capabilities are unsupported"));
  }
  return {};
}

VpnResult<void> validate_request_compatibility(const values::HomeConnectRequest& request) {
  return validate_negotiation(request.version, request.supported_capabilities, request.required_capabilities);
}

// Applies both validators before building, so whatever is encoded here also meets the version,
// capability and shape rules of decode_request. Root fields other than home_request stay unset,
// because the decoder refuses classic fields beside a Home request.
VpnResult<std::vector<std::uint8_t>> encode_home_request(const values::HomeConnectRequest& request) {
  if (auto valid = validate_request_compatibility(request); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_request_shape(request); !valid) return std::unexpected(std::move(valid.error()));
  // The 512 is only the initial capacity and the builder grows when needed; the real limit is
  // enforced by finish.
  flatbuffers::FlatBufferBuilder builder(512);
  const auto& attempt = request.attempt_id.bytes();
  const auto attempt_id = builder.CreateVector(attempt.data(), attempt.size());
  // Vectors and strings must be created before HomeRequestBuilder starts, since FlatBuffers
  // forbids building them while a table is open. The offset stays null without a session and is
  // then not added below.
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> session_id;
  if (request.session_id) session_id = builder.CreateVector(request.session_id->bytes().data(), values::HOME_ID_LEN);
  flatbuffers::Offset<flatbuffers::String> password;
  if (request.access_password) {
    const std::string_view text = request.access_password->expose();
    // The length is passed explicitly because a string_view need not end in a null byte.
    password = builder.CreateString(text.data(), text.size());
  }
  wire::HomeRequestBuilder table(builder);
  table.add_supported_capabilities(request.supported_capabilities);
  // The constant can be written in place of the request's own field because
  // validate_request_compatibility has already proved them equal; the same holds for the version.
  table.add_required_capabilities(HOME_CAPABILITIES);
  table.add_known_policy_generation(request.known_policy_generation ? request.known_policy_generation->value() : 0);
  table.add_directory_revision(request.directory_revision);
  table.add_attempt_id(attempt_id);
  if (request.session_id) table.add_session_id(session_id);
  if (request.access_password) table.add_access_password(password);
  table.add_version(HOME_CONTROL_VERSION);
  table.add_operation(static_cast<wire::HomeOperation>(operation_to_wire(request.operation)));
  table.add_mode(request.mode == values::HomeConnectionMode::HomeOnly ? wire::HomeConnectionMode::HomeOnly
                                                                      : wire::HomeConnectionMode::HomeInternet);
  table.add_strict_dns(request.strict_dns);
  table.add_sharing_hidden(request.sharing_hidden);
  const auto home_request = table.Finish();
  // The inner table had to be finished before this one starts, as FlatBuffers tables cannot be
  // nested while under construction. The identifier given to Finish marks the frame as a control
  // message, which decode_home_control tests for.
  wire::ControlMessageBuilder root(builder);
  root.add_home_request(home_request);
  builder.Finish(root.Finish(), wire::ControlMessageIdentifier());
  return finish(builder);
}

}  // namespace mesh_vpn::control::home
