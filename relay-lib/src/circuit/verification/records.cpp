// The circuit verification request and the endpoint proof digest.

#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "platform/blake3.hpp"
#include "relay_lib/circuit/verification.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/schema/circuit_verification_generated.h"
#include "../../util/verify_flatbuffer.hpp"

namespace relay_lib::circuit::verification {
namespace verification_records_detail {

namespace fb = korvanemesh::circuit_verification;

void update_length_prefixed(platform::blake3::Hasher& hasher, std::string_view text) {
  std::uint8_t length[8];
  std::uint64_t value = text.size();
  for (std::uint8_t& byte : length) {
    byte = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  hasher.update(platform::ByteView(length, 8)).update(text);
}

}  // namespace verification_records_detail

Bytes serialize_verification(std::uint8_t kind, const Challenge& challenge, std::string_view circuit_id,
                             std::string_view endpoint, std::uint8_t setup_phase) {
  namespace fb = verification_records_detail::fb;
  flatbuffers::FlatBufferBuilder builder(160);
  const auto challenge_field = builder.CreateVector(challenge.data(), challenge.size());
  const auto id = builder.CreateString(circuit_id.data(), circuit_id.size());
  const auto endpoint_field = builder.CreateString(endpoint.data(), endpoint.size());
  builder.Finish(fb::CreateCircuitVerification(builder, kind, challenge_field, id, endpoint_field,
                                               static_cast<fb::SetupPhase>(setup_phase)));
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<VerificationRequest, CircuitError> parse_verification_request(platform::ByteView payload) {
  namespace fb = verification_records_detail::fb;
  auto record = util::verify_record<fb::CircuitVerification>(payload, session_setup::SETUP_RECORD_LIMITS);
  if (!record) {
    return std::unexpected(CircuitError(CircuitError::Kind::VerificationRequestRecord,
                                        std::string(platform::to_string(record.error()))));
  }
  const fb::CircuitVerification& fields = *record->root;
  if (fields.kind() != REQUEST_KIND) return std::unexpected(CircuitError::Kind::NotARequest);
  if (fields.challenge()->size() != 32) {
    return std::unexpected(CircuitError::Kind::VerificationChallengeLength);
  }
  VerificationRequest request;
  request.circuit_id = fields.circuit_id()->str();
  request.endpoint = fields.endpoint()->str();
  if (request.circuit_id.empty() || request.endpoint.empty()) {
    return std::unexpected(CircuitError::Kind::EmptyIdentityFields);
  }
  std::memcpy(request.challenge.data(), fields.challenge()->data(), 32);
  request.setup_phase = static_cast<std::uint8_t>(fields.setup_phase());
  return request;
}

Digest endpoint_proof_digest(const VerificationRequest& request, const Commitment& commitment) {
  platform::blake3::Hasher hasher;
  hasher.update(labels::CIRCUIT_ENDPOINT_PROOF)
      .update(platform::ByteView(commitment))
      .update(platform::ByteView(request.challenge));
  verification_records_detail::update_length_prefixed(hasher, request.circuit_id);
  verification_records_detail::update_length_prefixed(hasher, request.endpoint);
  return hasher.finalize();
}

}  // namespace relay_lib::circuit::verification
