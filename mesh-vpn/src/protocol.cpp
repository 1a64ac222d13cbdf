#include "mesh_vpn/protocol.hpp"

#include <cstring>
#include <optional>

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

// The checks flatbuffers::Verifier makes of a PacketBatch buffer under the batch's limits,
// made where the bytes lie with unaligned loads: a payload seldom starts at an aligned
// address, and checking it in an aligned copy costs a copy of the whole payload. The checks
// are the verifier's own, in substance and arithmetic: bounds, alignment relative to the
// buffer's start (the verifier's, so the verdict does not depend on the address), vtable
// sizes, required fields, offsets, vector lengths and the table count; the depth stays at 2,
// below the limit. It accepts what the verifier accepts and gives each packet's bytes as it
// passes them; a refusal names no fault.
class BatchVerifier {
  // The verifier's smallest buffer: a root offset, a table's vtable offset and a vtable.
  static constexpr std::size_t MIN_BUFFER_BYTES =
      sizeof(flatbuffers::uoffset_t) + sizeof(flatbuffers::soffset_t) + 2 * sizeof(flatbuffers::voffset_t);

 public:
  explicit BatchVerifier(platform::ByteView bytes) : bytes_(bytes) {}

  // Every packet's bytes into `views`, in batch order, when the batch passes. One function
  // with its helpers folded in, as the FlatBuffers verifier's calls are.
  [[gnu::flatten]] bool packets(PacketViews& views) {
    if (bytes_.size() < MIN_BUFFER_BYTES) return false;
    const std::size_t root = offset_at(0);
    if (root == 0) return false;
    const auto vector = table_field(root, wire::PacketBatch::VT_PACKETS);
    if (!vector) return false;
    const auto count = vector_length(*vector, sizeof(flatbuffers::uoffset_t));
    if (!count) return false;
    for (std::size_t i = 0; i < *count; ++i) {
      // Element offsets are followed unchecked, as the verifier does: the table start
      // checks what they point at.
      const std::size_t element = *vector + sizeof(flatbuffers::uoffset_t) * (i + 1);
      const auto data = table_field(element + load<flatbuffers::uoffset_t>(element), wire::IpPacket::VT_DATA);
      if (!data) return false;
      const auto length = vector_length(*data, 1);
      if (!length) return false;
      // The table count refused a 33rd packet already.
      views.push_back(bytes_.subspan(*data + sizeof(flatbuffers::uoffset_t), *length));
    }
    return true;
  }

 private:
  template <class T>
  T load(std::size_t at) const {
    T value;
    std::memcpy(&value, bytes_.data() + at, sizeof(T));
    return flatbuffers::EndianScalar(value);
  }
  bool in_bounds(std::size_t at, std::size_t length) const {
    return length < bytes_.size() && at <= bytes_.size() - length;
  }
  template <class T>
  bool holds(std::size_t at) const {
    return (at & (sizeof(T) - 1)) == 0 && in_bounds(at, sizeof(T));
  }
  // The distance the offset stored at `at` points forward; 0 when it is not a valid offset.
  std::size_t offset_at(std::size_t at) const {
    if (!holds<flatbuffers::uoffset_t>(at)) return 0;
    const flatbuffers::uoffset_t offset = load<flatbuffers::uoffset_t>(at);
    if (offset == 0 || static_cast<flatbuffers::soffset_t>(offset) < 0 || !in_bounds(at + offset, 1)) return 0;
    return offset;
  }
  // The table's start and its required offset field `field`: where that field points.
  std::optional<std::size_t> table_field(std::size_t table, flatbuffers::voffset_t field) {
    if (!holds<flatbuffers::soffset_t>(table)) return std::nullopt;
    if (++tables_ > BATCH_VERIFY_LIMITS.max_tables) return std::nullopt;
    // Unsigned arithmetic, as the verifier's: a vtable may lie after its table.
    const std::size_t vtable = table - static_cast<std::size_t>(load<flatbuffers::soffset_t>(table));
    if (!holds<flatbuffers::voffset_t>(vtable)) return std::nullopt;
    const flatbuffers::voffset_t vtable_size = load<flatbuffers::voffset_t>(vtable);
    if ((vtable_size & 1) != 0 || !in_bounds(vtable, vtable_size)) return std::nullopt;
    const flatbuffers::voffset_t at = field < vtable_size ? load<flatbuffers::voffset_t>(vtable + field) : 0;
    if (at == 0) return std::nullopt;
    const std::size_t offset = offset_at(table + at);
    if (offset == 0) return std::nullopt;
    return table + at + offset;
  }
  // The element count of the vector at `at` whose elements are `element` bytes each.
  std::optional<std::size_t> vector_length(std::size_t at, std::size_t element) const {
    if (!holds<flatbuffers::uoffset_t>(at)) return std::nullopt;
    const std::size_t count = load<flatbuffers::uoffset_t>(at);
    if (count >= FLATBUFFERS_MAX_BUFFER_SIZE / element) return std::nullopt;
    if (!in_bounds(at, sizeof(flatbuffers::uoffset_t) + element * count)) return std::nullopt;
    return count;
  }

  platform::ByteView bytes_;
  std::uint32_t tables_ = 0;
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
  if (!BatchVerifier(bytes).packets(views)) {
    // Refused: the shared verifier names the fault, as every other decoder's refusal is named.
    auto verified = platform::verify_in_place<wire::PacketBatch, BATCH_VERIFY_LIMITS>(bytes);
    const platform::VerifyError fault = verified ? platform::VerifyError::Malformed : verified.error();
    return std::unexpected(batch_error("malformed VPN batch: " + std::string(platform::to_string(fault))));
  }
  if (views.empty()) return std::unexpected(packet_count_error());
  std::size_t total = 0;
  for (const platform::ByteView packet : views) {
    const std::size_t length = packet.size();
    if (length < PACKET_MIN_BYTES || length > PACKET_MAX_BYTES) return std::unexpected(packet_length_error(length));
    total += length;
    if (total > BATCH_PAYLOAD_MAX_BYTES) return std::unexpected(batch_error("VPN batch payload exceeds hard limit"));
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
