#pragma once
// A thin reading layer over toml++ for our configuration documents. Every failure gets
// our own fixed wording ("missing field `k`", "invalid type: ..., expected struct X",
// "invalid value: ..., expected u8"), names the failing key by its dotted section path and
// keeps its place in the text, so toml++'s own messages never reach a user.
//
// Section readers use FieldReader: each call reads one key into a field; after the first
// failure the later calls do nothing, so the first failing key decides the error.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "platform/toml_text/read_error.hpp"

namespace platform::toml_text {

// Bounds on a document, checked before the text reaches toml++; real documents are a few
// kilobytes and four levels deep. A level is one step of a key, one array, and two per step
// of a table header (a header step may name an array of tables, whose element is a table).
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_NESTING_DEPTH = 128;

// Parses TOML text into its root table; a syntax error gives our own text and position. A
// text over MAX_DOCUMENT_BYTES or nesting deeper than MAX_NESTING_DEPTH is refused unparsed.
ReadResult<toml::table> parse_document(std::string_view text);

// The dotted path of `key` inside the table at `parent` ("" is the document).
std::string child_path(std::string_view parent, std::string_view key);
std::string element_path(std::string_view parent, std::size_t index);

std::optional<TextPosition> position_of(const toml::node& node);

// A failure at a value: the key's path, the given text and the value's position.
ReadError error_at(const toml::node& node, std::string path, std::string message);
// "invalid type: <what the node is>, expected <expected>".
ReadError invalid_type(const toml::node& node, std::string path, std::string_view expected);

// Value readers: (node, path) -> ReadResult<T>. Unsigned readers refuse floats, negative
// numbers and numbers wider than the type.
ReadResult<bool> read_bool(const toml::node& node, const std::string& path);
ReadResult<std::uint8_t> read_u8(const toml::node& node, const std::string& path);
ReadResult<std::uint16_t> read_u16(const toml::node& node, const std::string& path);
ReadResult<std::uint32_t> read_u32(const toml::node& node, const std::string& path);
ReadResult<std::uint64_t> read_u64(const toml::node& node, const std::string& path);
// A float, or an integer taken as a float.
ReadResult<double> read_f64(const toml::node& node, const std::string& path);
ReadResult<std::string> read_text(const toml::node& node, const std::string& path);
ReadResult<std::vector<std::string>> read_text_list(const toml::node& node, const std::string& path);

// A value reader followed by a check of the value read; the check's text becomes the
// error at that value.
template <class Reader, class Check>
auto checked(Reader read, Check check) {
  return [read, check](const toml::node& node, const std::string& path) {
    auto value = std::invoke(read, node, path);
    if (value) {
      if (auto ok = std::invoke(check, *value); !ok) {
        return decltype(value)(std::unexpect, error_at(node, path, std::string(ok.error())));
      }
    }
    return value;
  };
}

class FieldReader {
 public:
  // Opens `node` as a table whose type is called `type_name` (for example
  // "struct QuicConfig"); another kind of value is the reader's type error.
  static ReadResult<FieldReader> open(const toml::node& node, std::string path, std::string_view type_name);
  static FieldReader root(const toml::table& table) { return FieldReader(table, ""); }

  bool failed() const { return error_.has_value(); }

  // A key that must be there: absent is "missing field `key`".
  template <class T, class Reader>
  FieldReader& required(std::string_view key, T& out, Reader&& read) {
    if (error_) return *this;
    const toml::node* node = table_->get(key);
    if (node == nullptr) {
      error_ = missing(key);
      return *this;
    }
    store(std::invoke(read, *node, child_path(path_, key)), out);
    return *this;
  }

  // A key that keeps `out` unchanged (its default, or an empty optional) when absent.
  template <class T, class Reader>
  FieldReader& optional(std::string_view key, T& out, Reader&& read) {
    if (error_) return *this;
    if (const toml::node* node = table_->get(key))
      store(std::invoke(read, *node, child_path(path_, key)), out);
    return *this;
  }

  // Refuses every key outside `known`, for tables that admit no unknown keys.
  FieldReader& deny_unknown(std::span<const std::string_view> known);

  ReadError missing(std::string_view key) const;
  // A failure that belongs to the table as a whole.
  ReadError table_error(std::string message) const;

  // The value, or the first error.
  template <class T>
  ReadResult<T> finish(T value) && {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }
  std::expected<void, ReadError> finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  FieldReader(const toml::table& table, std::string path) : table_(&table), path_(std::move(path)) {}

  template <class T, class U>
  void store(ReadResult<U>&& value, T& out) {
    if (!value) {
      error_ = std::move(value.error());
    } else {
      out = std::move(*value);
    }
  }

  const toml::table* table_;
  std::string path_;
  std::optional<ReadError> error_;
};

// Reads every element of an array of tables with `read_element(node, path)`.
template <class T, class Reader>
ReadResult<std::vector<T>> read_table_array(const toml::node& node, const std::string& path,
                                            Reader&& read_element) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(node, path, "a sequence"));
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto element = std::invoke(read_element, *array->get(i), element_path(path, i));
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace platform::toml_text
