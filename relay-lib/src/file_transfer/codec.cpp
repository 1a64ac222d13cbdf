#include "relay_lib/file_transfer/codec.hpp"

#include <algorithm>

#include "../util/verify_flatbuffer.hpp"
#include "relay_lib/file_transfer/offer_rules.hpp"
#include "relay_lib/schema/file_transfer_generated.h"

namespace relay_lib::file_transfer {

namespace wire = korvanemesh::file_transfer;

namespace {

using Error = FileTransferWireError;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

std::string_view view(const flatbuffers::String* text) { return text->string_view(); }

bool window_in_range(std::uint16_t window) { return window >= 1 && window <= MAX_WINDOW_CHUNKS; }

using VerifiedFrame = util::VerifiedRecord<wire::TransferFrame>;

// The frame's identifier, or nothing when it is not 16 bytes.
std::optional<TransferId> transfer_id_of(const wire::TransferFrame& frame) {
  platform::ByteView id = util::byte_view(frame.transfer_id());
  if (id.size() != TransferId::SIZE) return std::nullopt;
  std::array<std::uint8_t, TransferId::SIZE> bytes;
  std::copy(id.begin(), id.end(), bytes.begin());
  return TransferId(bytes);
}

// Size, identifier, then the verifier (bounded to 4 tables in 4 levels, UTF-8 strings, a
// union value only with its type): every path that reads a received frame starts here.
std::expected<VerifiedFrame, Error> check_frame(platform::ByteView bytes) {
  if (bytes.size() > MAX_FRAME_BYTES) return fail(Error::FrameTooLarge);
  if (!is_transfer_frame(bytes)) return fail(Error::NotTransferFrame);
  auto record = util::verify_record<wire::TransferFrame>(
      bytes, {.max_bytes = MAX_FRAME_BYTES, .max_depth = 4, .max_tables = 4}, platform::FileIdentifier("KMFT"));
  if (!record) return fail(Error::Malformed);
  return std::move(*record);
}

std::expected<TransferPayload, Error> decode_payload(const wire::TransferFrame& frame) {
  switch (frame.payload_type()) {
    case wire::TransferPayload::Offer: {
      const auto* offer = frame.payload_as_Offer();
      if (offer->chunk_bytes() != CHUNK_BYTES) return fail(Error::InconsistentOffer);
      Offer decoded{view(offer->name()), std::nullopt, offer->size(), offer->chunk_count()};
      if (offer->media_type() != nullptr) decoded.media_type = view(offer->media_type());
      if (auto checked = check_offer(decoded); !checked) return fail(checked.error());
      return decoded;
    }
    case wire::TransferPayload::OfferReceived:
      return OfferReceived{};
    case wire::TransferPayload::Accept: {
      std::uint16_t window = frame.payload_as_Accept()->window_chunks();
      if (!window_in_range(window)) return fail(Error::Malformed);
      return Accept{window};
    }
    case wire::TransferPayload::Refuse: {
      auto reason = TransferStop::from_wire(frame.payload_as_Refuse()->reason());
      if (!reason) return fail(Error::Malformed);
      return Refuse{*reason};
    }
    case wire::TransferPayload::Chunk: {
      const auto* chunk = frame.payload_as_Chunk();
      platform::ByteView data = util::byte_view(chunk->data());
      if (data.empty() || data.size() > CHUNK_BYTES) return fail(Error::Malformed);
      return Chunk{chunk->index(), data};
    }
    case wire::TransferPayload::Ack: {
      const auto* ack = frame.payload_as_Ack();
      platform::ByteView received_after = util::byte_view(ack->received_after());
      if (!window_in_range(ack->window_chunks()) || received_after.size() > MAX_RECEIVED_AFTER_BYTES) {
        return fail(Error::Malformed);
      }
      return Ack{ack->next_index(), received_after, ack->window_chunks()};
    }
    case wire::TransferPayload::Finish: {
      platform::ByteView digest = util::byte_view(frame.payload_as_Finish()->content_blake3());
      if (digest.size() != CONTENT_DIGEST_BYTES) return fail(Error::Malformed);
      Finish finish;
      std::copy(digest.begin(), digest.end(), finish.content_blake3.begin());
      return finish;
    }
    case wire::TransferPayload::Verdict: {
      const auto* verdict = frame.payload_as_Verdict();
      if (verdict->committed()) {
        if (verdict->stop() != 0) return fail(Error::Malformed);
        return Verdict{std::nullopt};
      }
      auto stop = TransferStop::from_wire(verdict->stop());
      if (!stop) return fail(Error::Malformed);
      return Verdict{*stop};
    }
    case wire::TransferPayload::Stop: {
      auto reason = TransferStop::from_wire(frame.payload_as_Stop()->reason());
      if (!reason) return fail(Error::Malformed);
      return Stop{*reason};
    }
    default:
      return fail(Error::Malformed);
  }
}

std::expected<void, Error> check_before_encoding(const TransferPayload& payload) {
  if (const auto* offer = std::get_if<Offer>(&payload)) return check_offer(*offer);
  if (const auto* chunk = std::get_if<Chunk>(&payload)) {
    if (chunk->data.empty() || chunk->data.size() > CHUNK_BYTES) return fail(Error::Malformed);
  }
  // A window of 0 is refused here as the decoder refuses it, so that no peer is sent a
  // frame it must reject.
  if (const auto* ack = std::get_if<Ack>(&payload)) {
    if (ack->received_after.size() > MAX_RECEIVED_AFTER_BYTES || !window_in_range(ack->window_chunks)) {
      return fail(Error::Malformed);
    }
  }
  if (const auto* accept = std::get_if<Accept>(&payload)) {
    if (!window_in_range(accept->window_chunks)) return fail(Error::Malformed);
  }
  return {};
}

flatbuffers::Offset<void> write_payload(flatbuffers::FlatBufferBuilder& builder, const TransferPayload& payload) {
  struct Writer {
    flatbuffers::FlatBufferBuilder& b;
    flatbuffers::Offset<void> operator()(const Offer& offer) const {
      auto name = b.CreateString(offer.name.data(), offer.name.size());
      flatbuffers::Offset<flatbuffers::String> media_type;
      if (offer.media_type) media_type = b.CreateString(offer.media_type->data(), offer.media_type->size());
      return wire::CreateOffer(b, name, media_type, offer.size, CHUNK_BYTES, offer.chunk_count).Union();
    }
    flatbuffers::Offset<void> operator()(const OfferReceived&) const {
      return wire::CreateOfferReceived(b).Union();
    }
    flatbuffers::Offset<void> operator()(const Accept& accept) const {
      return wire::CreateAccept(b, accept.window_chunks).Union();
    }
    flatbuffers::Offset<void> operator()(const Refuse& refuse) const {
      return wire::CreateRefuse(b, refuse.reason.wire()).Union();
    }
    flatbuffers::Offset<void> operator()(const Chunk& chunk) const {
      auto data = b.CreateVector(chunk.data.data(), chunk.data.size());
      return wire::CreateChunk(b, chunk.index, data).Union();
    }
    flatbuffers::Offset<void> operator()(const Ack& ack) const {
      flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> received_after;
      if (!ack.received_after.empty()) {
        received_after = b.CreateVector(ack.received_after.data(), ack.received_after.size());
      }
      return wire::CreateAck(b, ack.next_index, received_after, ack.window_chunks).Union();
    }
    flatbuffers::Offset<void> operator()(const Finish& finish) const {
      auto digest = b.CreateVector(finish.content_blake3.data(), finish.content_blake3.size());
      return wire::CreateFinishPayload(b, digest).Union();
    }
    flatbuffers::Offset<void> operator()(const Verdict& verdict) const {
      if (!verdict.stop) return wire::CreateVerdict(b, true, 0).Union();
      return wire::CreateVerdict(b, false, verdict.stop->wire()).Union();
    }
    flatbuffers::Offset<void> operator()(const Stop& stop) const {
      return wire::CreateStop(b, stop.reason.wire()).Union();
    }
  };
  return std::visit(Writer{builder}, payload);
}

}  // namespace

bool is_transfer_frame(platform::ByteView bytes) {
  return util::has_file_identifier(bytes, FILE_IDENTIFIER);
}

std::expected<TypedTransferFrame, FileTransferWireError> decode_transfer_frame(platform::ByteView bytes) {
  auto record = check_frame(bytes);
  if (!record) return fail(record.error());
  const wire::TransferFrame& frame = *record->root;
  if (frame.version() != FORMAT_VERSION) return fail(Error::UnsupportedVersion);
  const std::optional<TransferId> id = transfer_id_of(frame);
  if (!id) return fail(Error::Malformed);
  auto payload = decode_payload(frame);
  if (!payload) return fail(payload.error());
  return TypedTransferFrame{*id, std::move(*payload), std::move(record->storage)};
}

std::expected<std::vector<std::uint8_t>, FileTransferWireError> encode_transfer_frame(
    flatbuffers::FlatBufferBuilder& builder, const TypedTransferFrame& frame) {
  if (auto checked = check_before_encoding(frame.payload); !checked) return fail(checked.error());
  builder.Clear();
  auto id = builder.CreateVector(frame.transfer_id.bytes().data(), TransferId::SIZE);
  auto payload = write_payload(builder, frame.payload);
  auto tag = static_cast<wire::TransferPayload>(frame.payload.index() + 1);
  wire::FinishTransferFrameBuffer(builder, wire::CreateTransferFrame(builder, FORMAT_VERSION, id, tag, payload));
  if (builder.GetSize() > MAX_FRAME_BYTES) return fail(Error::FrameTooLarge);
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

std::optional<TransferId> offered_transfer_id(platform::ByteView bytes) {
  auto record = check_frame(bytes);
  if (!record || record->root->payload_type() != wire::TransferPayload::Offer) return std::nullopt;
  return transfer_id_of(*record->root);
}

}  // namespace relay_lib::file_transfer
