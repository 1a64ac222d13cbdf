#pragma once
// The file-transfer frame record (file identifier "KMFT"): encoder, decoder and the
// light readers that route and refuse frames.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/bytes.hpp"
#include "relay_lib/file_transfer/types.hpp"

namespace relay_lib::file_transfer {

// At least 8 bytes with "KMFT" in bytes 4 to 7; nothing else is checked.
bool is_transfer_frame(platform::ByteView bytes);

// The frame, viewing `bytes`, or the first rule it breaks.
std::expected<TypedTransferFrame, FileTransferWireError> decode_transfer_frame(platform::ByteView bytes);

// Clears `builder` (which keeps its storage for the next frame) and returns the finished
// record as a new byte list.
std::expected<std::vector<std::uint8_t>, FileTransferWireError> encode_transfer_frame(
    flatbuffers::FlatBufferBuilder& builder, const TypedTransferFrame& frame);

// The identifier of an offer that passes the structural checks, even one the decoder
// refuses for its version or fields; nothing for other frames.
std::optional<TransferId> offered_transfer_id(platform::ByteView bytes);

}  // namespace relay_lib::file_transfer
