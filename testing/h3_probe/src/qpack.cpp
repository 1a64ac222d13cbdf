/*
 * Converts between lists of fields and QPACK field sections. The encoder searches the static table
 * for each field and writes one of three representations; the decoder picks the representation
 * from the top bits of a line's first byte. Decoding consumes a single view from the front, so
 * each read starts where the last one stopped, and an error discards the fields gathered so far.
 */
#include "h3_probe/qpack.hpp"

#include "h3_probe/huffman.hpp"

namespace h3_probe {
namespace qpack_detail {

// Field line representations (RFC 9204 §4.5.2 to §4.5.6), told apart by their top bits.
constexpr std::uint8_t INDEXED = 0x80;  // 1T: T set for the static table
// 0x40 has two meanings: the T bit when the top bit is set, the mark of a name reference when it
// is clear. The decoder must therefore test INDEXED first.
constexpr std::uint8_t INDEXED_STATIC = 0x40;
// N is 0x20, the same bit as LITERAL_NAME, so name references have to be ruled out before that one
// is tested. The decoder ignores N.
constexpr std::uint8_t NAME_REFERENCE = 0x40;  // 01NT
constexpr std::uint8_t NAME_REFERENCE_STATIC = 0x10;
constexpr std::uint8_t LITERAL_NAME = 0x20;  // 001NH

// A string literal whose length has prefix_bits bits, preceded by the Huffman flag.
std::expected<std::string, ProbeError> take_string(ByteView& in, unsigned prefix_bits) {
  if (in.empty()) return std::unexpected(ProbeError::Truncated);
  // The flag sits right above the length: 0x08 for a name with a 3-bit prefix, 0x80 for a value
  // with a 7-bit one. It is read before take_prefixed() moves the view past it.
  const bool huffman = (in[0] & (1u << prefix_bits)) != 0;
  auto length = take_prefixed(in, prefix_bits);
  if (!length) return std::unexpected(length.error());
  // Compared in 64 bits, which keeps first() within the view and the cast below lossless.
  if (*length > in.size()) return std::unexpected(ProbeError::Truncated);
  ByteView raw = in.first(static_cast<std::size_t>(*length));
  in = in.subspan(raw.size());
  if (huffman) return huffman_decode(raw);
  return std::string(raw.begin(), raw.end());
}

// flags must leave the Huffman bit clear, since the text is written as it stands.
void put_string(Bytes& out, std::uint8_t flags, unsigned prefix_bits, std::string_view text) {
  put_prefixed(out, flags, prefix_bits, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

std::expected<StaticEntry, ProbeError> static_entry(std::uint64_t index) {
  auto table = static_table();
  if (index >= table.size()) return std::unexpected(ProbeError::UnknownStaticIndex);
  return table[static_cast<std::size_t>(index)];
}

}  // namespace qpack_detail

Bytes encode_field_section(std::span<const Field> fields) {
  using namespace qpack_detail;
  // Required Insert Count 0 and Delta Base 0: nothing refers to the dynamic table.
  Bytes out = {0x00, 0x00};
  auto table = static_table();
  for (const Field& field : fields) {
    std::optional<std::size_t> whole;
    std::optional<std::size_t> name;
    // Keeps the first entry with the right name but searches on for a whole match. For :status 201
    // no value fits, so name stays at 24, the first :status entry.
    for (std::size_t i = 0; i < table.size() && !whole; ++i) {
      if (table[i].name != field.name) continue;
      if (!name) name = i;
      if (table[i].value == field.value) whole = i;
    }
    if (whole) {
      put_prefixed(out, INDEXED | INDEXED_STATIC, 6, *whole);
    } else if (name) {
      put_prefixed(out, NAME_REFERENCE | NAME_REFERENCE_STATIC, 4, *name);
      put_string(out, 0x00, 7, field.value);
    } else {
      put_string(out, LITERAL_NAME, 3, field.name);
      put_string(out, 0x00, 7, field.value);
    }
  }
  return out;
}

std::expected<std::vector<Field>, ProbeError> decode_field_section(ByteView section) {
  using namespace qpack_detail;
  auto required_insert_count = take_prefixed(section, 8);
  if (!required_insert_count) return std::unexpected(required_insert_count.error());
  if (*required_insert_count != 0) return std::unexpected(ProbeError::DynamicTableReference);
  // Read only to get past it: with no dynamic references the base changes nothing.
  if (auto delta_base = take_prefixed(section, 7); !delta_base) return std::unexpected(delta_base.error());

  std::vector<Field> fields;
  while (!section.empty()) {
    // Only peeked at, because its low bits belong to the index or length that the calls below
    // read.
    const std::uint8_t first = section[0];
    if ((first & INDEXED) != 0) {
      if ((first & INDEXED_STATIC) == 0) return std::unexpected(ProbeError::DynamicTableReference);
      auto index = take_prefixed(section, 6);
      if (!index) return std::unexpected(index.error());
      auto entry = static_entry(*index);
      if (!entry) return std::unexpected(entry.error());
      fields.push_back({std::string(entry->name), std::string(entry->value)});
    } else if ((first & NAME_REFERENCE) != 0) {
      if ((first & NAME_REFERENCE_STATIC) == 0) return std::unexpected(ProbeError::DynamicTableReference);
      auto index = take_prefixed(section, 4);
      if (!index) return std::unexpected(index.error());
      auto entry = static_entry(*index);
      if (!entry) return std::unexpected(entry.error());
      auto value = take_string(section, 7);
      if (!value) return std::unexpected(value.error());
      fields.push_back({std::string(entry->name), std::move(*value)});
    } else if ((first & LITERAL_NAME) != 0) {
      auto name = take_string(section, 3);
      if (!name) return std::unexpected(name.error());
      auto value = take_string(section, 7);
      if (!value) return std::unexpected(value.error());
      fields.push_back({std::move(*name), std::move(*value)});
    } else {
      // 0001 and 0000: post-base references, which exist only for the dynamic table.
      return std::unexpected(ProbeError::DynamicTableReference);
    }
  }
  return fields;
}

}  // namespace h3_probe
