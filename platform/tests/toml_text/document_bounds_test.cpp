// The TOML reader refuses over-long and over-deep texts before toml++ sees them (toml++
// recurses once per key step and would exhaust the stack), and lets every valid shape of
// TOML through.

#include <gtest/gtest.h>

#include <string>

#include "platform/toml_text/reader.hpp"

namespace platform::toml_text {
namespace document_bounds_test {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `a.b.b…` with `steps` steps in all.
std::string dotted(std::size_t steps) {
  return "a" + repeated(".b", steps - 1);
}

const std::string TOO_DEEP = "the document nests deeper than 128 levels";

struct BoundCase {
  std::string name;
  std::string text;
  std::string message;  // empty: the text passes the bounds and parses
};

TEST(DocumentBoundsTest, DeepOrLongTextsAreRefusedUnparsed) {
  const std::size_t huge = 40'000;
  const BoundCase cases[] = {
      {"dotted key of 40,000 steps", dotted(huge) + " = 1\n", TOO_DEEP},
      {"table header of 40,000 steps", "[" + dotted(huge) + "]\n", TOO_DEEP},
      {"array-of-tables header of 40,000 steps", "[[" + dotted(huge) + "]]\n", TOO_DEEP},
      {"inline tables holding dotted keys",
       "x = " + repeated("{ " + dotted(100) + " = ", 300) + "1" + repeated(" }", 300) + "\n", TOO_DEEP},
      {"arrays of arrays", "x = " + repeated("[", 200) + repeated("]", 200) + "\n", TOO_DEEP},
      {"dotted key at the limit", dotted(MAX_NESTING_DEPTH) + " = 1\n", ""},
      {"dotted key one past the limit", dotted(MAX_NESTING_DEPTH + 1) + " = 1\n", TOO_DEEP},
      // A header step counts twice: it may name an array of tables.
      {"header at the limit", "[" + dotted(MAX_NESTING_DEPTH / 2) + "]\n", ""},
      {"header one step past the limit", "[" + dotted(MAX_NESTING_DEPTH / 2 + 1) + "]\n", TOO_DEEP},
      {"key under a header at the limit", "[" + dotted(MAX_NESTING_DEPTH / 2) + "]\nc = 1\n", TOO_DEEP},
      {"arrays at the limit",
       "x = " + repeated("[", MAX_NESTING_DEPTH - 1) + repeated("]", MAX_NESTING_DEPTH - 1), ""},
      {"longest text", "# " + std::string(MAX_DOCUMENT_BYTES - 2, 'c'), ""},
      {"one byte too long", "# " + std::string(MAX_DOCUMENT_BYTES - 1, 'c'),
       "the document is longer than 1048576 bytes"},
  };
  for (const BoundCase& c : cases) {
    const auto document = parse_document(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(document.has_value()) << c.name << ": " << to_string(document.error());
      continue;
    }
    ASSERT_FALSE(document.has_value()) << c.name;
    EXPECT_EQ(document.error().message, c.message) << c.name;
    EXPECT_EQ(document.error().key, "") << c.name;
  }
}

// Brackets, dots and quotes inside strings and comments are no structure, and every form
// of key, string and value TOML allows gets through to toml++.
TEST(DocumentBoundsTest, ValidShapesPassTheScan) {
  const BoundCase cases[] = {
      {"brackets and dots in strings",
       "a = \"[x.y.z] {{ \\\" ]]\"\nb = '[[c.d]] \"'\nc = \"\"\"\n]] \"\" \\\"\"\" x.y \"\"\"\"\nd = "
       "'''\n[[e]]\n''''\n",
       ""},
      {"comments with brackets", "# [[a.b.c]]\n[t] # { x = [\nk = 1 # ]]\n", ""},
      {"quoted keys and spaced dots", "\"a.b\" . 'c[d]' . e = 1\n[ x . \"y.z\" ]\n[[ q . r ]]\n", ""},
      {"bare keys of digits and dashes", "1.2 = 3\n-_- = 4\n", ""},
      {"values of every scalar kind",
       "i = +1_000\nh = 0xdead_beef\nf = -3.5e+2\nn = nan\ninf_ = -inf\nb = true\n"
       "odt = 1979-05-27 07:32:00.999-07:00\nld = 1979-05-27\nlt = 07:32:00\n",
       ""},
      {"multi-line arrays with comments and trailing commas",
       "a = [\n  1, # one\n  [2, [3]],\n  { x = 1, y.z = [4] },\n]\n", ""},
      {"arrays of tables", "[[p]]\nx = 1\n[p.q]\ny = 2\n[[p]]\n", ""},
      {"byte-order mark and CRLF", "\xEF\xBB\xBF[a]\r\nb = 1\r\n", ""},
      {"empty text", "", ""},
      {"key without a value", "a =\n", "the text is not a valid TOML document"},
      {"unterminated string", "a = \"abc\nb = 1\n", "the text is not a valid TOML document"},
      {"unclosed array", "a = [1, 2\n", "the text is not a valid TOML document"},
  };
  for (const BoundCase& c : cases) {
    const auto document = parse_document(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(document.has_value()) << c.name << ": " << to_string(document.error());
    } else {
      ASSERT_FALSE(document.has_value()) << c.name;
      EXPECT_EQ(document.error().message, c.message) << c.name;
    }
  }
}

}  // namespace document_bounds_test
}  // namespace platform::toml_text
