#include "mesh_vpn/protocol.hpp"

#include <cstring>

#include <flatbuffers/flatbuffers.h>

#include "mesh_vpn/schema/packet_batch_generated.h"
#include "platform/flatbuffers_verifier.hpp"

namespace mesh_vpn::protocol {

namespace {

namespace wire = ::korvanemesh::vpn;

constexpr std::string_view BATCH_IDENTIFIER = "KMVP";
constexpr platform::VerifyLimits BATCH_VERIFY_LIMITS{
    .max_bytes = BATCH_BUFFER_MAX_BYTES, .max_depth = 4, .max_tables = BATCH_PACKETS_MAX + 1};  // with the root
constexpr std::size_t ENCODE_BYTES_PER_PACKET = 32;
constexpr std::size_t ENCODE_BYTES_FIXED = 64;

VpnError batch_error(std::string text) { return VpnError::protocol(std::move(text)); }

VpnError packet_length_error(std::size_t length) {
  return batch_error("VPN packet length " + std::to_string(length) + " is invalid");
}

VpnError packet_count_error() {
  return batch_error("VPN batch must contain 1-" + std::to_string(BATCH_PACKETS_MAX) + " packets");
}

// The batch exactly as flatbuffers::FlatBufferBuilder lays it out for these calls: the data
// vector and then the IpPacket table of each packet in turn, the vector of the tables, the
// root, then Finish with the identifier. The builder writes downwards, so the first packet
// ends the buffer, and every IpPacket and the root share the first packet's vtable. Written
// front to back, the batch fills a vector of exactly its size in one pass, where the builder
// fills memory of its own and leaves the finished bytes to be moved or copied out.
class BatchLayout {
  static_assert(wire::PacketBatch::VT_PACKETS == 4 && wire::IpPacket::VT_DATA == 4,
                "each table of the batch has one field");

 public:
  explicit BatchLayout(std::span<const std::vector<std::uint8_t>> packets) : packets_(packets) {
    // The builder's size after each step: where it puts an object, counted from the end.
    std::size_t size = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const std::size_t length = packets[i].size();
      padding_[i] = padding_before(size + length);  // the bytes end where their length can sit
      size += padding_[i] + length + OFFSET_BYTES;
      size += 2 * OFFSET_BYTES;  // the data field, then the vtable offset at the table's start
      table_from_end_[i] = size;
      if (i == 0) {
        size += VTABLE_BYTES;
        vtable_from_end_ = size;
      }
    }
    vector_padding_ = padding_before(size);
    size += vector_padding_ + OFFSET_BYTES * (packets.size() + 1);
    size += 2 * OFFSET_BYTES;  // the root's packets field and vtable offset; aligned, as Finish wants
    root_from_end_ = size;
    size_ = size + OFFSET_BYTES + flatbuffers::kFileIdentifierLength;
  }

  std::size_t size() const { return size_; }

  std::vector<std::uint8_t> write() const {
    std::vector<std::uint8_t> out;
    out.reserve(size_);
    put<flatbuffers::uoffset_t>(out, static_cast<flatbuffers::uoffset_t>(position(root_from_end_)));
    out.insert(out.end(), BATCH_IDENTIFIER.begin(), BATCH_IDENTIFIER.end());
    put_table(out, root_from_end_);
    put<flatbuffers::uoffset_t>(out, static_cast<flatbuffers::uoffset_t>(packets_.size()));
    for (std::size_t i = 0; i < packets_.size(); ++i) {
      put<flatbuffers::uoffset_t>(out, static_cast<flatbuffers::uoffset_t>(position(table_from_end_[i]) - out.size()));
    }
    out.insert(out.end(), vector_padding_, 0);
    for (std::size_t i = packets_.size(); i-- > 0;) {
      if (i == 0) {
        put<flatbuffers::voffset_t>(out, VTABLE_BYTES);
        put<flatbuffers::voffset_t>(out, TABLE_BYTES);
        put<flatbuffers::voffset_t>(out, FIELD_AT);
      }
      put_table(out, table_from_end_[i]);
      put<flatbuffers::uoffset_t>(out, static_cast<flatbuffers::uoffset_t>(packets_[i].size()));
      out.insert(out.end(), packets_[i].begin(), packets_[i].end());
      out.insert(out.end(), padding_[i], 0);
    }
    return out;
  }

 private:
  static constexpr std::size_t OFFSET_BYTES = sizeof(flatbuffers::uoffset_t);
  // The one vtable: its own size, the table's size, and where the table's one field sits.
  static constexpr flatbuffers::voffset_t VTABLE_BYTES = 6;
  static constexpr flatbuffers::voffset_t TABLE_BYTES = 8;
  static constexpr flatbuffers::voffset_t FIELD_AT = 4;

  static std::size_t padding_before(std::size_t size) { return (~size + 1) & (OFFSET_BYTES - 1); }
  std::size_t position(std::size_t from_end) const { return size_ - from_end; }

  template <class T>
  static void put(std::vector<std::uint8_t>& out, T value) {
    value = flatbuffers::EndianScalar(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
  }
  // A table: the distance back to the shared vtable, then its field, which points at the
  // object right after it (the vector of a root, the data of a packet).
  void put_table(std::vector<std::uint8_t>& out, std::size_t from_end) const {
    const auto table = static_cast<std::ptrdiff_t>(position(from_end));
    const auto vtable = static_cast<std::ptrdiff_t>(position(vtable_from_end_));
    put<flatbuffers::soffset_t>(out, static_cast<flatbuffers::soffset_t>(table - vtable));
    put<flatbuffers::uoffset_t>(out, static_cast<flatbuffers::uoffset_t>(OFFSET_BYTES));
  }

  std::span<const std::vector<std::uint8_t>> packets_;
  std::array<std::size_t, BATCH_PACKETS_MAX> padding_{};
  std::array<std::size_t, BATCH_PACKETS_MAX> table_from_end_{};
  std::size_t vtable_from_end_ = 0;
  std::size_t vector_padding_ = 0;
  std::size_t root_from_end_ = 0;
  std::size_t size_ = 0;
};

// Reads a verified batch where it lies with unaligned loads; positions are byte offsets into
// it. Only the required offset fields are read, which the verifier found present and in bounds.
struct VerifiedBatch {
  platform::ByteView bytes;

  template <class T>
  T load(std::size_t at) const {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return flatbuffers::EndianScalar(value);
  }
  // The table that the offset stored at `at` points to.
  std::size_t table_at(std::size_t at) const { return at + load<flatbuffers::uoffset_t>(at); }
  // The vector that the table's offset field (at vtable offset `field`) points to.
  std::size_t vector_at(std::size_t table, flatbuffers::voffset_t field) const {
    const std::size_t vtable = table - static_cast<std::size_t>(load<flatbuffers::soffset_t>(table));
    return table_at(table + load<flatbuffers::voffset_t>(vtable + field));
  }
  std::size_t length_of(std::size_t vector) const { return load<flatbuffers::uoffset_t>(vector); }
  // Where the vector's elements of `size` bytes each start, past its length.
  static std::size_t element(std::size_t vector, std::size_t index, std::size_t size) {
    return vector + sizeof(flatbuffers::uoffset_t) + index * size;
  }
};

bool has_batch_identifier(platform::ByteView bytes) {
  return std::memcmp(bytes.data() + 4, BATCH_IDENTIFIER.data(), BATCH_IDENTIFIER.size()) == 0;
}

}  // namespace

VpnResult<std::vector<std::uint8_t>> encode(std::span<const std::vector<std::uint8_t>> packets) {
  if (packets.empty() || packets.size() > BATCH_PACKETS_MAX) return std::unexpected(packet_count_error());
  std::size_t total = 0;
  for (const auto& packet : packets) {
    if (packet.size() < PACKET_MIN_BYTES || packet.size() > PACKET_MAX_BYTES) {
      return std::unexpected(packet_length_error(packet.size()));
    }
    total += packet.size();
    if (total > BATCH_PAYLOAD_MAX_BYTES) return std::unexpected(batch_error("VPN batch payload exceeds hard limit"));
  }
  // A bound of the encoded size, refused before anything is laid out.
  const std::size_t bound = ENCODE_BYTES_PER_PACKET * packets.size() + total + ENCODE_BYTES_FIXED;
  if (bound > BATCH_BUFFER_MAX_BYTES) return std::unexpected(batch_error("encoded VPN batch exceeds hard limit"));

  const BatchLayout layout(packets);
  if (layout.size() > BATCH_BUFFER_MAX_BYTES) return std::unexpected(batch_error("encoded VPN batch exceeds hard limit"));
  return layout.write();
}

namespace {

// The packets of a payload into views, or the refusal; the caller's result holds the views
// from the start, so that they are not copied into it.
VpnResult<void> decode_into(platform::ByteView bytes, PacketViews& views) {
  if (bytes.size() < BATCH_BUFFER_MIN_BYTES || bytes.size() > BATCH_BUFFER_MAX_BYTES || !has_batch_identifier(bytes)) {
    return std::unexpected(batch_error("invalid or oversized VPN batch"));
  }
  // Verified where it lies, at any alignment: neither a copy nor an allocation per batch.
  if (auto verified = platform::verify_in_place<wire::PacketBatch, BATCH_VERIFY_LIMITS>(bytes); !verified) {
    return std::unexpected(batch_error("malformed VPN batch: " + std::string(platform::to_string(verified.error()))));
  }
  const VerifiedBatch batch{bytes};
  const std::size_t packets = batch.vector_at(batch.table_at(0), wire::PacketBatch::VT_PACKETS);
  const std::size_t count = batch.length_of(packets);
  if (count == 0 || count > BATCH_PACKETS_MAX) return std::unexpected(packet_count_error());
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t table = batch.table_at(VerifiedBatch::element(packets, i, sizeof(flatbuffers::uoffset_t)));
    const std::size_t data = batch.vector_at(table, wire::IpPacket::VT_DATA);
    const std::size_t length = batch.length_of(data);
    if (length < PACKET_MIN_BYTES || length > PACKET_MAX_BYTES) return std::unexpected(packet_length_error(length));
    total += length;
    if (total > BATCH_PAYLOAD_MAX_BYTES) return std::unexpected(batch_error("VPN batch payload exceeds hard limit"));
    views.push_back(bytes.subspan(VerifiedBatch::element(data, 0, 1), length));
  }
  return {};
}

}  // namespace

VpnResult<PacketViews> decode(platform::ByteView bytes) {
  VpnResult<PacketViews> result;
  if (auto decoded = decode_into(bytes, *result); !decoded) result = std::unexpected(std::move(decoded.error()));
  return result;
}

}  // namespace mesh_vpn::protocol
