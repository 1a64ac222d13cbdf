#pragma once
// QPACK field sections without the dynamic table (RFC 9204): a probe advertises a table
// capacity of 0 (the default of an empty SETTINGS frame), so a conforming peer sends only
// static references and literals, and the probe sends the same.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h3_probe/wire.hpp"

namespace h3_probe {

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// The 99 entries of the static table (RFC 9204 Appendix A).
std::span<const StaticEntry> static_table();

// Each field as a static reference when the table holds the whole field, else as a
// literal with a static name reference when it holds the name, else as a literal name;
// values are never Huffman-coded. Names must be lowercase.
Bytes encode_field_section(std::span<const Field> fields);

// Reads a section that refers to no dynamic table entry.
std::expected<std::vector<Field>, ProbeError> decode_field_section(ByteView section);

}  // namespace h3_probe
