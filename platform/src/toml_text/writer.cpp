#include "platform/toml_text/writer.hpp"

#include <cstdio>

namespace platform::toml_text {

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

TableWriter& TableWriter::text(std::string_view key, std::string_view value) {
  lines_.append(key).append(" = ").append(toml_string(value)).append("\n");
  return *this;
}

TableWriter& TableWriter::integer(std::string_view key, std::uint64_t value) {
  lines_.append(key).append(" = ").append(std::to_string(value)).append("\n");
  return *this;
}

TableWriter& TableWriter::boolean(std::string_view key, bool value) {
  lines_.append(key).append(" = ").append(value ? "true" : "false").append("\n");
  return *this;
}

TableWriter& TableWriter::array(std::string_view key, const std::vector<std::string>& elements) {
  lines_.append(key).append(" = [");
  if (elements.size() == 1) {
    lines_.append(elements.front());
  } else if (elements.size() > 1) {
    lines_.append("\n");
    for (const std::string& element : elements) lines_.append("    ").append(element).append(",\n");
  }
  lines_.append("]\n");
  return *this;
}

TableWriter& TableWriter::text_array(std::string_view key, const std::vector<std::string>& texts) {
  std::vector<std::string> elements;
  elements.reserve(texts.size());
  for (const std::string& text : texts) elements.push_back(toml_string(text));
  return array(key, elements);
}

std::string table_text(std::string_view header, const TableWriter& table) {
  if (header.empty()) return table.lines();
  return "[" + std::string(header) + "]\n" + table.lines();
}

}  // namespace platform::toml_text
