#include "relay_lib/file_transfer/types.hpp"

#include <algorithm>
#include <cstring>

#include "platform/hex.hpp"

namespace relay_lib::file_transfer {

namespace {

bool same_bytes(platform::ByteView a, platform::ByteView b) { return std::ranges::equal(a, b); }

struct PayloadEqual {
  bool operator()(const Offer& a, const Offer& b) const {
    return a.name == b.name && a.media_type == b.media_type && a.size == b.size && a.chunk_count == b.chunk_count;
  }
  bool operator()(const OfferReceived&, const OfferReceived&) const { return true; }
  bool operator()(const Accept& a, const Accept& b) const { return a.window_chunks == b.window_chunks; }
  bool operator()(const Refuse& a, const Refuse& b) const { return a.reason == b.reason; }
  bool operator()(const Chunk& a, const Chunk& b) const { return a.index == b.index && same_bytes(a.data, b.data); }
  bool operator()(const Ack& a, const Ack& b) const {
    return a.next_index == b.next_index && same_bytes(a.received_after, b.received_after) &&
           a.window_chunks == b.window_chunks;
  }
  bool operator()(const Finish& a, const Finish& b) const { return a.content_blake3 == b.content_blake3; }
  bool operator()(const Verdict& a, const Verdict& b) const { return a.stop == b.stop; }
  bool operator()(const Stop& a, const Stop& b) const { return a.reason == b.reason; }
  template <class A, class B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

}  // namespace

std::string_view to_string(FileTransferWireError error) {
  switch (error) {
    case FileTransferWireError::NotTransferFrame: return "frame is not a file transfer frame";
    case FileTransferWireError::FrameTooLarge: return "file transfer frame exceeds its size limit";
    case FileTransferWireError::Malformed: return "malformed file transfer frame";
    case FileTransferWireError::UnsupportedVersion: return "unsupported file transfer protocol version";
    case FileTransferWireError::InconsistentOffer: return "file transfer offer is inconsistent";
    case FileTransferWireError::InvalidName: return "file transfer offer has an invalid name";
    case FileTransferWireError::FileTooLarge: return "offered file exceeds the transfer size limit";
  }
  return "file transfer error";
}

std::expected<TransferId, FileTransferWireError> TransferId::parse(std::string_view text) {
  if (text.size() != 2 * SIZE) return std::unexpected(FileTransferWireError::Malformed);
  auto decoded = platform::hex_decode(text);
  if (!decoded) return std::unexpected(FileTransferWireError::Malformed);
  std::array<std::uint8_t, SIZE> bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return TransferId(bytes);
}

std::string TransferId::to_string() const { return platform::hex_encode(bytes_); }

bool operator==(const TypedTransferFrame& a, const TypedTransferFrame& b) {
  return a.transfer_id == b.transfer_id && std::visit(PayloadEqual{}, a.payload, b.payload);
}

std::optional<std::uint32_t> chunk_len(std::uint64_t size, std::uint32_t index) {
  std::uint64_t offset = std::uint64_t{index} * CHUNK_BYTES;  // at most (2^32 - 1) * 49,152: no overflow
  if (offset >= size) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(CHUNK_BYTES, size - offset));
}

}  // namespace relay_lib::file_transfer

std::size_t std::hash<relay_lib::file_transfer::TransferId>::operator()(
    const relay_lib::file_transfer::TransferId& id) const noexcept {
  // The identifiers are random, so any eight of their bytes hash well.
  std::uint64_t word;
  std::memcpy(&word, id.bytes().data(), sizeof(word));
  return std::hash<std::uint64_t>{}(word);
}
