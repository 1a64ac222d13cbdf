#pragma once
// A writer of TOML files: plain keys first, then nested tables, in the order they are
// added. Arrays of two or more elements go one element per line, indented by four
// spaces with a trailing comma; shorter arrays stay on the key's line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::toml_text {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text);

class TableWriter {
 public:
  TableWriter& text(std::string_view key, std::string_view value);
  TableWriter& integer(std::string_view key, std::uint64_t value);
  TableWriter& boolean(std::string_view key, bool value);
  // Elements already in TOML form (quoted strings, integers).
  TableWriter& array(std::string_view key, const std::vector<std::string>& elements);
  TableWriter& text_array(std::string_view key, const std::vector<std::string>& texts);

  // The key lines, each ending in a newline.
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

// "[header]" and its lines; an empty header writes the lines alone (the document's top).
std::string table_text(std::string_view header, const TableWriter& table);

}  // namespace platform::toml_text
