#include "nesting.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/toml_text/reader.hpp"

namespace platform::toml_text::toml_nesting {

namespace toml_nesting_detail {

// Walks expressions, keys, strings, arrays and inline tables (TOML 1.0) without recursion.
// It is lenient wherever leniency cannot hide a level: scalars are skipped as runs of
// characters, and what follows a complete value is left for toml++ to judge. It is exact
// about what could hide a level: strings and comments, where brackets and dots mean nothing.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  std::optional<ReadError> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a UTF-8 byte-order mark
    std::size_t header_depth = 0;
    while (true) {
      if (!open_.empty()) {
        if (!container_step()) return error_;
        continue;
      }
      skip_blank_lines();
      if (at_end()) return std::nullopt;
      if (peek() == '[') {
        if (!header(header_depth)) return error_;
        continue;
      }
      if (!key_value(header_depth)) return error_;
    }
  }

 private:
  enum class Frame : std::uint8_t { Array, InlineTable };
  struct Open {
    Frame frame;
    std::size_t depth;  // the level of the container itself
    bool expect_item;   // after the opener or a comma
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void skip_blank() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) ++pos_;
  }
  // Blanks, line ends and comments.
  void skip_blank_lines() {
    while (true) {
      skip_blank();
      if (peek() == '\n') {
        ++pos_;
      } else if (peek() == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  bool not_toml(std::size_t at) {
    error_ = ReadError{"", std::string(NOT_TOML), position(at)};
    return false;
  }
  // Checks a level before anything at it is scanned further.
  bool within_limit(std::size_t depth, std::size_t at) {
    if (depth <= MAX_NESTING_DEPTH) return true;
    error_ = ReadError{"", "the document nests deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels",
                       position(at)};
    return false;
  }

  // Line and column (in characters) of a byte offset, both from 1, as toml++ counts them.
  TextPosition position(std::size_t at) const {
    TextPosition out{1, 1};
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++out.line;
        out.column = 1;
      } else if ((static_cast<std::uint8_t>(text_[i]) & 0xc0) != 0x80) {
        ++out.column;
      }
    }
    return out;
  }

  // A string of any of the four kinds, at its opening quote.
  bool string() {
    const std::size_t start = pos_;
    const char quote = peek();
    const bool basic = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      pos_ += 3;
      while (!at_end()) {
        if (basic && peek() == '\\') {
          pos_ += 2;
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          // Up to two more quotes belong to the content.
          for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
          return true;
        } else {
          ++pos_;
        }
      }
      return not_toml(start);
    }
    ++pos_;
    while (!at_end() && peek() != '\n') {
      if (basic && peek() == '\\') {
        pos_ += 2;
      } else if (peek() == quote) {
        ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return not_toml(start);
  }

  static bool ends_bare_key(char c) {
    return std::string_view(" \t\r\n.=[]\"'#,{}").find(c) != std::string_view::npos;
  }

  // A dotted key: the number of its steps, or nothing.
  std::optional<std::size_t> key() {
    std::size_t steps = 0;
    while (true) {
      skip_blank();
      if (peek() == '"' || peek() == '\'') {
        if (peek(1) == peek() && peek(2) == peek()) {
          not_toml(pos_);  // keys are single-line strings
          return std::nullopt;
        }
        if (!string()) return std::nullopt;
      } else {
        const std::size_t start = pos_;
        while (!at_end() && !ends_bare_key(peek())) ++pos_;
        if (pos_ == start) {
          not_toml(start);
          return std::nullopt;
        }
      }
      ++steps;
      skip_blank();
      if (peek() != '.') return steps;
      ++pos_;
    }
  }

  // `[a.b]` or `[[a.b]]`: the level its keys start from.
  bool header(std::size_t& header_depth) {
    const std::size_t start = pos_;
    ++pos_;
    const bool array_of_tables = peek() == '[';
    if (array_of_tables) ++pos_;
    auto steps = key();
    if (!steps) return false;
    if (!within_limit(2 * *steps, start)) return false;
    if (peek() != ']' || (array_of_tables && peek(1) != ']')) return not_toml(pos_);
    pos_ += array_of_tables ? 2 : 1;
    header_depth = 2 * *steps;
    return true;
  }

  // `a.b = value` whose container lies at `depth`.
  bool key_value(std::size_t depth) {
    const std::size_t start = pos_;
    auto steps = key();
    if (!steps) return false;
    if (!within_limit(depth + *steps, start)) return false;
    if (peek() != '=') return not_toml(pos_);
    ++pos_;
    skip_blank();
    return value(depth + *steps);
  }

  // The start of a value at `depth`: a container is opened, anything else skipped.
  bool value(std::size_t depth) {
    const char c = peek();
    if (c == '[' || c == '{') {
      open_.push_back({c == '[' ? Frame::Array : Frame::InlineTable, depth, true});
      ++pos_;
      return true;
    }
    if (c == '"' || c == '\'') return string();
    // Numbers, booleans and date-times hold none of these characters.
    const std::size_t start = pos_;
    while (!at_end() && std::string_view(",]}#\n\"'[{").find(peek()) == std::string_view::npos) ++pos_;
    if (pos_ == start) return not_toml(start);
    return true;
  }

  // One step inside the innermost open array or inline table.
  bool container_step() {
    skip_blank_lines();
    if (at_end()) return not_toml(pos_);
    Open& top = open_.back();
    const char closer = top.frame == Frame::Array ? ']' : '}';
    if (peek() == closer) {
      ++pos_;
      open_.pop_back();
      return true;
    }
    if (!top.expect_item) {
      if (peek() != ',') return not_toml(pos_);
      ++pos_;
      top.expect_item = true;
      return true;
    }
    top.expect_item = false;
    const std::size_t depth = top.depth;
    if (top.frame == Frame::InlineTable) return key_value(depth);
    if (!within_limit(depth + 1, pos_)) return false;
    return value(depth + 1);  // may grow open_: top is not used after this
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::optional<ReadError> error_;
};

}  // namespace toml_nesting_detail

std::optional<ReadError> check(std::string_view text) {
  if (text.size() > MAX_DOCUMENT_BYTES) {
    return ReadError{"", "the document is longer than " + std::to_string(MAX_DOCUMENT_BYTES) + " bytes",
                     std::nullopt};
  }
  return toml_nesting_detail::NestingScan(text).run();
}

}  // namespace platform::toml_text::toml_nesting
