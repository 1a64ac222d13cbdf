// The reading layer's own texts for what a document gets wrong, and the writer's output read
// back.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/toml_text/reader.hpp"
#include "platform/toml_text/writer.hpp"

namespace platform::toml_text {
namespace reader_writer_test {

struct Sample {
  std::string name;
  std::uint8_t level = 0;
  std::optional<std::uint64_t> limit;
  bool enabled = false;
  double ratio = 0;
  std::vector<std::string> tags;
};

constexpr std::array<std::string_view, 6> SAMPLE_KEYS = {"name",    "level", "limit",
                                                         "enabled", "ratio", "tags"};

ReadResult<Sample> read_sample(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const toml::node* node = document->get("sample");
  if (node == nullptr) return std::unexpected(ReadError{"", "no sample", std::nullopt});
  auto fields = FieldReader::open(*node, "sample", "struct Sample");
  if (!fields) return std::unexpected(std::move(fields.error()));
  Sample sample;
  fields->deny_unknown(SAMPLE_KEYS)
      .required("name", sample.name, read_text)
      .required("level", sample.level, read_u8)
      .optional("limit", sample.limit, read_u64)
      .optional("enabled", sample.enabled, read_bool)
      .optional("ratio", sample.ratio, read_f64)
      .optional("tags", sample.tags, read_text_list);
  return std::move(*fields).finish(std::move(sample));
}

TEST(TomlReader, EachFaultHasItsTextKeyAndPlace) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"[sample]\nname = \"a\"\nlevel = 3\nlimit = 9\nenabled = true\nratio = 2\ntags = [\"x\"]\n", ""},
      {"[sample]\nlevel = 3\n", "missing field `name` (key `sample.name`, line 1, column 1)"},
      {"[sample]\nname = 1\nlevel = 3\n",
       "invalid type: integer `1`, expected a string (key `sample.name`, line 2, column 8)"},
      {"[sample]\nname = \"a\"\nlevel = 256\n",
       "invalid value: integer `256`, expected u8 (key `sample.level`, line 3, column 9)"},
      {"[sample]\nname = \"a\"\nlevel = -1\n",
       "invalid value: integer `-1`, expected u8 (key `sample.level`, line 3, column 9)"},
      {"[sample]\nname = \"a\"\nlevel = 1.5\n",
       "invalid type: floating point `1.5`, expected u8 (key `sample.level`, line 3, column 9)"},
      {"[sample]\nname = \"a\"\nlevel = 1\nratio = \"x\"\n",
       "invalid type: string, expected f64 (key `sample.ratio`, line 4, column 9)"},
      {"[sample]\nname = \"a\"\nlevel = 1\ntags = [1]\n",
       "invalid type: integer `1`, expected a string (key `sample.tags[0]`, line 4, column 9)"},
      {"[sample]\nname = \"a\"\nlevel = 1\ncolour = 2\n",
       "unknown field `colour`, expected `name`, `level`, `limit`, `enabled`, `ratio`, or `tags` (key "
       "`sample.colour`, line 4, column 10)"},
      {"sample = 1\n", "invalid type: integer `1`, expected struct Sample (key `sample`, line 1, column 10)"},
      {"[sample]\nname = \"a\"\nname = \"b\"\n", "duplicate key `name` (line 3, column 8)"},
      {"[sample]\nname = \n", "the text is not a valid TOML document (line 2, column 8)"},
  };
  for (const Case& c : cases) {
    const auto sample = read_sample(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(sample) << c.text << ": " << to_string(sample.error());
      EXPECT_EQ(sample->name, "a");
      EXPECT_EQ(sample->limit, 9u);
      EXPECT_EQ(sample->ratio, 2.0);
    } else {
      ASSERT_FALSE(sample) << c.text;
      EXPECT_EQ(to_string(sample.error()), c.error) << c.text;
    }
  }
}

TEST(TomlWriter, StringsEscapeWhatTomlForbidsAndReadBack) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  every_byte += "\xe2\x82\xac";
  EXPECT_EQ(toml_string("a\"b\\c\nd\x7f"), "\"a\\\"b\\\\c\\u000Ad\\u007F\"");
  TableWriter table;
  table.text("text", every_byte).integer("count", 4294967296u).boolean("on", true);
  table.text_array("none", {}).text_array("one", {"x"}).text_array("two", {"x", "y"});
  const std::string written = table_text("t", table);
  EXPECT_EQ(written.substr(written.find("count")),
            "count = 4294967296\non = true\nnone = []\none = [\"x\"]\ntwo = [\n    \"x\",\n    \"y\",\n]\n");
  const auto document = parse_document(written);
  ASSERT_TRUE(document) << to_string(document.error());
  EXPECT_EQ((*document)["t"]["text"].value<std::string>(), every_byte);
  EXPECT_EQ((*document)["t"]["two"].as_array()->size(), 2u);
  EXPECT_EQ(table_text("", table), table.lines());
}

}  // namespace reader_writer_test
}  // namespace platform::toml_text
