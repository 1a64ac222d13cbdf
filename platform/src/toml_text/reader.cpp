#include "platform/toml_text/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "nesting.hpp"

namespace platform::toml_text {

namespace {

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      // Shortest text that reads back to the same double.
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, node.as_floating_point()->get());
      (void)ec;
      return "floating point `" + std::string(buffer, end) + "`";
    }
    case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

template <class T>
ReadResult<T> read_unsigned(const toml::node& node, const std::string& path, std::string_view name) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(invalid_type(node, path, name));
  const std::int64_t value = integer->get();
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
    return std::unexpected(error_at(
        node, path, "invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(name)));
  }
  return static_cast<T>(value);
}

// Our text for a TOML syntax failure. toml++ words a key or table written twice as
// "cannot redefine existing <kind> '<key>'"; that one gets its own text, naming the key
// when it is a plain (dotted) bare key.
std::string syntax_failure(std::string_view description) {
  constexpr std::string_view REDEFINITION = "cannot redefine existing";
  if (description.find(REDEFINITION) == std::string_view::npos) return std::string(toml_nesting::NOT_TOML);
  const std::size_t open = description.find('\'');
  const std::size_t close = description.find('\'', open + 1);
  if (open == std::string_view::npos || close == std::string_view::npos || close == open + 1)
    return "duplicate key";
  const std::string_view key = description.substr(open + 1, close - open - 1);
  const bool bare = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
  return bare ? "duplicate key `" + std::string(key) + "`" : "duplicate key";
}

}  // namespace

std::string to_string(const ReadError& error) {
  std::string out = error.message;
  if (error.key.empty() && !error.position) return out;
  out += " (";
  if (!error.key.empty()) {
    out += "key `" + error.key + "`";
    if (error.position) out += ", ";
  }
  if (error.position) {
    out +=
        "line " + std::to_string(error.position->line) + ", column " + std::to_string(error.position->column);
  }
  out += ")";
  return out;
}

ReadResult<toml::table> parse_document(std::string_view text) {
  if (auto refused = toml_nesting::check(text)) return std::unexpected(std::move(*refused));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& failure) {
    // toml++'s own description stays inside; our text and the place go out.
    const auto& begin = failure.source().begin;
    return std::unexpected(ReadError{
        "", syntax_failure(failure.description()),
        TextPosition{static_cast<std::uint32_t>(begin.line), static_cast<std::uint32_t>(begin.column)}});
  }
}

std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent).append(".").append(key);
  return out;
}

std::string element_path(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

std::optional<TextPosition> position_of(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return std::nullopt;
  return TextPosition{static_cast<std::uint32_t>(begin.line), static_cast<std::uint32_t>(begin.column)};
}

ReadError error_at(const toml::node& node, std::string path, std::string message) {
  return ReadError{std::move(path), std::move(message), position_of(node)};
}

ReadError invalid_type(const toml::node& node, std::string path, std::string_view expected) {
  return error_at(node, std::move(path),
                  "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

ReadResult<bool> read_bool(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_boolean()) return value->get();
  return std::unexpected(invalid_type(node, path, "a boolean"));
}

ReadResult<std::uint8_t> read_u8(const toml::node& node, const std::string& path) {
  return read_unsigned<std::uint8_t>(node, path, "u8");
}
ReadResult<std::uint16_t> read_u16(const toml::node& node, const std::string& path) {
  return read_unsigned<std::uint16_t>(node, path, "u16");
}
ReadResult<std::uint32_t> read_u32(const toml::node& node, const std::string& path) {
  return read_unsigned<std::uint32_t>(node, path, "u32");
}
ReadResult<std::uint64_t> read_u64(const toml::node& node, const std::string& path) {
  return read_unsigned<std::uint64_t>(node, path, "u64");
}

ReadResult<double> read_f64(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_floating_point()) return value->get();
  if (const auto* value = node.as_integer()) return static_cast<double>(value->get());
  return std::unexpected(invalid_type(node, path, "f64"));
}

ReadResult<std::string> read_text(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_string()) return value->get();
  return std::unexpected(invalid_type(node, path, "a string"));
}

ReadResult<std::vector<std::string>> read_text_list(const toml::node& node, const std::string& path) {
  return read_table_array<std::string>(node, path, read_text);
}

ReadResult<FieldReader> FieldReader::open(const toml::node& node, std::string path,
                                          std::string_view type_name) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::unexpected(invalid_type(node, std::move(path), type_name));
  return FieldReader(*table, std::move(path));
}

FieldReader& FieldReader::deny_unknown(std::span<const std::string_view> known) {
  if (error_) return *this;
  for (const auto& [key, value] : *table_) {
    bool listed = false;
    for (std::string_view name : known) listed = listed || key.str() == name;
    if (listed) continue;
    std::string expected;
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i > 0) expected += (i + 1 == known.size()) ? (known.size() == 2 ? " or " : ", or ") : ", ";
      expected += "`" + std::string(known[i]) + "`";
    }
    error_ = error_at(value, child_path(path_, key.str()),
                      "unknown field `" + std::string(key.str()) + "`, expected " + expected);
    return *this;
  }
  return *this;
}

ReadError FieldReader::missing(std::string_view key) const {
  return ReadError{child_path(path_, key), "missing field `" + std::string(key) + "`", position_of(*table_)};
}

ReadError FieldReader::table_error(std::string message) const {
  return ReadError{path_, std::move(message), position_of(*table_)};
}

}  // namespace platform::toml_text
