/*
 * Translates peer session control messages to and from FlatBuffers frames. The phase number on the
 * wire is the index of the body's variant alternative, and each phase carries its own field and no
 * other: none, challenge, establishment or confirmation. Reordering the alternatives would
 * therefore change the wire format. decode checks size, identifier, structure, request id and
 * phase fields in turn before it returns a result. Fixed values are copied out, but an
 * establishment stays a view, so the caller's frame must outlive it.
 */
#include "relay_lib/transport/peer_authentication/control.hpp"

#include <algorithm>

#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/schema/peer_session_generated.h"

namespace relay_lib::transport::peer_authentication::control {

namespace control_codec_detail {

namespace wire = korvanemesh::peer_session;

std::unexpected<PeerSessionError> malformed() {
  return std::unexpected(PeerSessionError(PeerSessionError::Kind::MalformedControl));
}

bool has_length(const flatbuffers::Vector<std::uint8_t>* field, std::size_t length) {
  return field != nullptr && field->size() == length;
}

// Copies a full ControlBytes without looking at the vector's size, so callers test has_length
// first.
ControlBytes fixed(const flatbuffers::Vector<std::uint8_t>& field) {
  ControlBytes out{};
  std::copy_n(field.data(), out.size(), out.begin());
  return out;
}

}  // namespace control_codec_detail

std::vector<std::uint8_t> encode(const RequestId& request_id, const ControlBody& body) {
  namespace wire = control_codec_detail::wire;
  flatbuffers::FlatBufferBuilder builder(128);
  const auto network_version = builder.CreateVector(NETWORK_VERSION.data(), NETWORK_VERSION.size());
  const auto request = builder.CreateVector(request_id.data(), request_id.size());
  // An offset left at zero makes the builder omit the field, which decode then sees as null. The
  // vectors are made before the table because FlatBuffers does not allow nested building.
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> challenge, establishment, confirmation;
  if (const auto* c = std::get_if<Challenge>(&body)) challenge = builder.CreateVector(c->challenge.data(), 32);
  if (const auto* e = std::get_if<Establishment>(&body)) {
    establishment = builder.CreateVector(e->establishment.data(), e->establishment.size());
  }
  if (const auto* c = std::get_if<Confirmation>(&body)) confirmation = builder.CreateVector(c->confirmation.data(), 32);
  const auto root = wire::CreatePeerSessionControl(builder, FORMAT_VERSION, network_version,
                                                   static_cast<std::uint8_t>(body.index()), request, challenge,
                                                   establishment, confirmation);
  wire::FinishPeerSessionControlBuffer(builder, root);
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::expected<ControlFrame, PeerSessionError> decode(platform::ByteView frame) {
  namespace wire = control_codec_detail::wire;
  using control_codec_detail::has_length;
  using control_codec_detail::malformed;
  if (frame.size() > MAX_FRAME_BYTES) return std::unexpected(PeerSessionError(PeerSessionError::Kind::ControlTooLarge));
  // A four-byte root offset and a four-byte identifier come first, so a 7-byte frame is refused
  // here before subspan could reach past its end.
  if (frame.size() < 8 || platform::as_text(frame.subspan(4, 4)) != "KMPS") return malformed();
  auto verified = platform::verify_buffer<wire::PeerSessionControl>(
      frame, {.max_bytes = MAX_FRAME_BYTES, .max_depth = 64, .max_tables = 1'000'000}, platform::FileIdentifier("KMPS"));
  if (!verified) return malformed();
  const wire::PeerSessionControl& table = **verified;
  if (!has_length(table.request_id(), 32)) return malformed();

  const auto* challenge = table.challenge();
  const auto* establishment = table.establishment();
  const auto* confirmation = table.confirmation();
  // Starts as a Request, so phase 0 has only to prove that the other fields are absent.
  ControlFrame decoded{control_codec_detail::fixed(*table.request_id()), Request{}};
  switch (table.phase()) {
    case 0:
      if (challenge || establishment || confirmation) return malformed();
      break;
    case 1:
      if (!has_length(challenge, 32) || establishment || confirmation) return malformed();
      decoded.body = Challenge{control_codec_detail::fixed(*challenge)};
      break;
    case 2:
      // The establishment's offset is the same in both buffers: one that begins 60 bytes into the
      // verified bytes is taken from byte 60 of the frame.
      if (challenge || !establishment || establishment->size() == 0 ||
          establishment->size() > MAX_ESTABLISHMENT_BYTES || confirmation) {
        return malformed();
      }
      // A view into the caller's frame, not into an aligned copy the verifier may have made.
      decoded.body = Establishment{frame.subspan(
          static_cast<std::size_t>(establishment->data() - verified->bytes().data()), establishment->size())};
      break;
    case 3:
      if (challenge || establishment || !has_length(confirmation, 32)) return malformed();
      decoded.body = Confirmation{control_codec_detail::fixed(*confirmation)};
      break;
    default: return malformed();
  }
  return decoded;
}

}  // namespace relay_lib::transport::peer_authentication::control
