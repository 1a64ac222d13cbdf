#include "platform/flatbuffers_verifier.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "verify_test_reader.hpp"

namespace platform {
namespace {

namespace fb = ::flatbuffers;
using platform_test::Body;
using platform_test::Node;
using platform_test::NodeBuilder;

constexpr VerifyLimits LIMITS{.max_bytes = 1 << 20};
constexpr std::string_view BAD_UTF8 = "caf\xc3";

using Buffer = std::vector<std::uint8_t>;

Buffer finish(fb::FlatBufferBuilder& fbb, fb::Offset<Node> root, bool identifier = true) {
  if (identifier) {
    platform_test::FinishNodeBuffer(fbb, root);
  } else {
    fbb.Finish(root);
  }
  return Buffer(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

fb::Offset<fb::String> text(fb::FlatBufferBuilder& fbb, std::string_view value) {
  return fbb.CreateString(value.data(), value.size());
}

// A record with every shape of the schema, holding `name` at the root.
Buffer full_record(std::string_view name = "root \xe2\x80\xa6") {
  fb::FlatBufferBuilder fbb;
  auto shared = fbb.CreateSharedString("shared");
  auto leaf = platform_test::CreateLeaf(fbb, text(fbb, "leaf"));
  auto counter = platform_test::CreateCounter(fbb, 7);
  auto point = fbb.CreateStruct(platform_test::Point(1, 2));
  auto note = text(fbb, "note");
  auto items_type = fbb.CreateVector(std::vector<Body>{Body::Leaf, Body::Counter, Body::Point, Body::Note});
  auto items = fbb.CreateVector(std::vector<fb::Offset<void>>{leaf.Union(), counter.Union(), point.Union(), note.Union()});
  auto grandchild = platform_test::CreateNode(fbb, shared);
  std::vector<fb::Offset<Node>> children{platform_test::CreateNode(fbb, text(fbb, "first")),
                                         platform_test::CreateNode(fbb, shared, Body::NONE, 0, 0, 0, 0, 0,
                                                                   nullptr, grandchild)};
  auto children_vector = fbb.CreateVector(children);
  auto tags = fbb.CreateVector(std::vector<fb::Offset<fb::String>>{shared, text(fbb, "\xf0\x9f\x98\x80"), shared});
  auto body_leaf = platform_test::CreateLeaf(fbb, text(fbb, "body"));
  const platform_test::Point root_point(3, 4);
  auto data = fbb.CreateVector(std::vector<std::uint8_t>{1, 2, 3});
  return finish(fbb, platform_test::CreateNode(fbb, text(fbb, name), Body::Leaf, body_leaf.Union(), children_vector,
                                               tags, items_type, items, &root_point, 0, data));
}

VerifyError error_of(const Buffer& buffer, const VerifyLimits& limits = LIMITS) {
  auto result = verify_buffer<Node>(buffer, limits);
  EXPECT_FALSE(result.has_value());
  return result ? VerifyError::Malformed : result.error();
}

TEST(VerifyBuffer, AcceptsAWellFormedRecordAndReadsIt) {
  const Buffer buffer = full_record();
  auto record = verify_buffer<Node>(buffer, LIMITS, FileIdentifier("PTVN"));
  ASSERT_TRUE(record.has_value()) << to_string(record.error());
  EXPECT_EQ(record->bytes().data(), buffer.data());  // aligned input: no copy
  const Node& node = **record;
  EXPECT_EQ(node.name()->string_view(), "root \xe2\x80\xa6");
  EXPECT_EQ(node.body_as_Leaf()->text()->string_view(), "body");
  EXPECT_EQ(node.children()->Get(1)->child()->name()->string_view(), "shared");
  EXPECT_EQ(node.items_type()->size(), 4u);
  EXPECT_EQ(static_cast<const platform_test::Counter*>(node.items()->Get(1))->n(), 7);
  EXPECT_EQ(node.point()->y(), 4);
  EXPECT_GT(platform_test::read_everything(node), 0u);
}

// Records written by the FlatBuffers Python builder (platform/fuzz/make_seeds.py), an
// implementation independent of the C++ one.
TEST(VerifyBuffer, AcceptsRecordsOfAnIndependentBuilder) {
  for (std::string_view name : {"full", "point_union", "chain"}) {
    std::ifstream file(std::string(VANTOREL_SOURCE_DIR "/platform/fuzz/corpus/verify_buffer/") + std::string(name),
                       std::ios::binary);
    ASSERT_TRUE(file) << name;
    const Buffer buffer((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto record = verify_buffer<Node>(buffer, LIMITS);
    ASSERT_TRUE(record.has_value()) << name << ": " << to_string(record.error());
    platform_test::read_everything(**record);
    if (name == "full") {
      EXPECT_TRUE(verify_buffer<Node>(buffer, LIMITS, FileIdentifier("PTVN")).has_value());
      EXPECT_EQ((*record)->tags()->Get(1)->string_view(), "\xf0\x9f\x98\x80");
      EXPECT_EQ(static_cast<const flatbuffers::String*>((*record)->items()->Get(2))->string_view(), "note \xe2\x80\xa6");
    }
    if (name == "point_union") {
      EXPECT_EQ((*record)->body_as_Point()->y(), 4);
    }
  }
}

TEST(VerifyBuffer, CopiesAMisalignedBufferBeforeReadingIt) {
  const Buffer buffer = full_record();
  Buffer shifted(buffer.size() + 1);
  std::copy(buffer.begin(), buffer.end(), shifted.begin() + 1);
  const ByteView input = ByteView(shifted).subspan(1);
  auto record = verify_buffer<Node>(input, LIMITS);
  ASSERT_TRUE(record.has_value()) << to_string(record.error());
  EXPECT_NE(record->bytes().data(), input.data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record->bytes().data()) % 16, 0u);
  // Moving the result keeps the root pointing into the copy it owns.
  Verified<Node> moved = std::move(*record);
  shifted.assign(shifted.size(), 0xee);
  EXPECT_EQ(moved->name()->string_view(), "root \xe2\x80\xa6");
  platform_test::read_everything(*moved);  // UBSan checks every access for alignment
}

TEST(VerifyBuffer, SizeCapAndIdentifierComeFirst) {
  const Buffer buffer = full_record();
  EXPECT_TRUE(verify_buffer<Node>(buffer, {.max_bytes = buffer.size()}).has_value());
  EXPECT_EQ(error_of(buffer, {.max_bytes = buffer.size() - 1}), VerifyError::TooLarge);
  const Buffer garbage(4096, 0xff);
  EXPECT_EQ(error_of(garbage, {.max_bytes = 4095}), VerifyError::TooLarge);
  EXPECT_EQ(error_of(garbage), VerifyError::Malformed);

  EXPECT_EQ(verify_buffer<Node>(buffer, LIMITS, FileIdentifier("PTVX")).error(), VerifyError::WrongIdentifier);
  fb::FlatBufferBuilder fbb;
  const Buffer anonymous = finish(fbb, platform_test::CreateNode(fbb), false);
  EXPECT_TRUE(verify_buffer<Node>(anonymous, LIMITS).has_value());
  EXPECT_EQ(verify_buffer<Node>(anonymous, LIMITS, FileIdentifier("PTVN")).error(), VerifyError::WrongIdentifier);
  const Buffer tiny{4, 0, 0, 0, 'P', 'T', 'V'};
  EXPECT_EQ(verify_buffer<Node>(tiny, LIMITS, FileIdentifier("PTVN")).error(), VerifyError::WrongIdentifier);
  EXPECT_EQ(error_of(tiny), VerifyError::Malformed);
  EXPECT_EQ(error_of({}), VerifyError::Malformed);
}

Buffer chain(int depth) {
  fb::FlatBufferBuilder fbb;
  fb::Offset<Node> node = platform_test::CreateNode(fbb, text(fbb, "leaf"));
  for (int level = 1; level < depth; ++level) {
    node = platform_test::CreateNode(fbb, 0, Body::NONE, 0, 0, 0, 0, 0, nullptr, node);
  }
  return finish(fbb, node);
}

Buffer with_children(int count) {
  fb::FlatBufferBuilder fbb;
  std::vector<fb::Offset<Node>> children;
  for (int i = 0; i < count; ++i) children.push_back(platform_test::CreateNode(fbb));
  return finish(fbb, platform_test::CreateNode(fbb, 0, Body::NONE, 0, fbb.CreateVector(children)));
}

TEST(VerifyBuffer, DepthAndTableLimits) {
  EXPECT_TRUE(verify_buffer<Node>(chain(64), LIMITS).has_value());
  EXPECT_EQ(error_of(chain(65)), VerifyError::TooDeep);
  EXPECT_TRUE(verify_buffer<Node>(chain(3), {.max_bytes = 4096, .max_depth = 3}).has_value());
  EXPECT_EQ(error_of(chain(4), {.max_bytes = 4096, .max_depth = 3}), VerifyError::TooDeep);
  EXPECT_EQ(error_of(chain(2000), {.max_bytes = 1 << 20, .max_depth = 1u << 30}), VerifyError::TooDeep);

  EXPECT_TRUE(verify_buffer<Node>(with_children(10), {.max_bytes = 4096, .max_tables = 11}).has_value());
  EXPECT_EQ(error_of(with_children(10), {.max_bytes = 4096, .max_tables = 10}), VerifyError::TooManyTables);
}

Buffer link_chain(int depth) {
  fb::FlatBufferBuilder fbb;
  fb::Offset<platform_test::Link> link = platform_test::CreateLink(fbb);
  for (int level = 1; level < depth; ++level) link = platform_test::CreateLink(fbb, link);
  fbb.Finish(link);
  return Buffer(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// A root whose links all point at one link that holds `counters` counters.
Buffer shared_links(int references, int counters) {
  fb::FlatBufferBuilder fbb;
  auto counter = platform_test::CreateCounter(fbb, 1);
  auto shared = platform_test::CreateLink(
      fbb, 0, fbb.CreateVector(std::vector<fb::Offset<platform_test::Counter>>(counters, counter)));
  auto links = fbb.CreateVector(std::vector<fb::Offset<platform_test::Link>>(references, shared));
  fbb.Finish(platform_test::CreateLink(fbb, 0, 0, links));
  return Buffer(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Links hold no strings and no unions: with a table limit of at most 2,048 the FlatBuffers
// verifier decides alone and the walk only names what it refused; above it the walk runs first,
// to stop work multiplied by shared tables. Either way the verdict is the walk's, then the
// verifier's.
TEST(VerifyBuffer, RecordsWithoutStringsOrUnionsKeepTheirVerdicts) {
  const VerifyLimits shallow{.max_bytes = 1 << 20, .max_depth = 4, .max_tables = 2048};
  Buffer cut = link_chain(3);
  cut.resize(cut.size() - 4);
  Buffer odd_offset = link_chain(3);
  odd_offset[0] += 1;  // the root offset no longer points at a table's start
  struct Case {
    std::string_view name;
    Buffer buffer;
    VerifyLimits limits;
    std::optional<VerifyError> error;
  };
  const Case cases[] = {
      {"chain within depth", link_chain(4), shallow, std::nullopt},
      {"chain too deep", link_chain(5), shallow, VerifyError::TooDeep},
      {"tables within limit", shared_links(1, 2000), shallow, std::nullopt},
      {"too many tables", shared_links(1, 2100), shallow, VerifyError::TooManyTables},
      {"work multiplied", shared_links(45, 45), shallow, VerifyError::TooComplex},
      {"truncated", cut, shallow, VerifyError::Malformed},
      {"misaligned table", odd_offset, shallow, VerifyError::Malformed},
      {"chain, walked first", link_chain(65), LIMITS, VerifyError::TooDeep},
      {"shared tables, walked first", shared_links(40, 40), LIMITS, std::nullopt},
      {"work multiplied, walked first", shared_links(2000, 2000), LIMITS, VerifyError::TooComplex},
  };
  for (const auto& c : cases) {
    auto result = verify_buffer<platform_test::Link>(c.buffer, c.limits);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << to_string(result.error());
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << to_string(result.error());
    }
  }
}

// The verdicts of verify_buffer where the buffer lies, 4 bytes past a 16-byte boundary (where
// verify_buffer copies), for the record and every truncation and corruption of it.
TEST(VerifyInPlace, GivesTheVerdictsOfVerifyBuffer) {
  const auto verdict = [](const auto& result) { return result ? std::optional<VerifyError>() : result.error(); };
  const Buffer buffer = full_record();
  std::vector<Buffer> inputs{buffer};
  for (std::size_t length = 0; length < buffer.size(); length += 3) {
    inputs.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  }
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    inputs.push_back(buffer);
    inputs.back()[i] ^= 0x80;
  }
  std::set<std::optional<VerifyError>> seen;
  for (const Buffer& input : inputs) {
    std::vector<Buffer::value_type> storage(input.size() + 32);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    std::uint8_t* start = storage.data() + (16 - address % 16) % 16 + 4;
    std::copy(input.begin(), input.end(), start);
    const ByteView placed(start, input.size());
    const auto expected = verdict(verify_buffer<Node>(input, LIMITS));
    EXPECT_EQ(verdict(verify_in_place<Node, LIMITS>(placed)), expected);
    seen.insert(expected);
  }
  EXPECT_TRUE(seen.contains(std::nullopt));
  EXPECT_TRUE(seen.contains(VerifyError::Malformed));
  EXPECT_TRUE(seen.contains(VerifyError::InvalidUtf8));
}

// A table that many offsets point at is walked once per offset, by the FlatBuffers verifier
// too; a buffer built to multiply that work is refused before it is.
TEST(VerifyBuffer, RefusesBuffersThatMultiplyWork) {
  auto fan_out = [](int tags, int references) {
    fb::FlatBufferBuilder fbb;
    auto tag = fbb.CreateSharedString("t");
    auto shared = platform_test::CreateNode(fbb, 0, Body::NONE, 0, 0,
                                            fbb.CreateVector(std::vector<fb::Offset<fb::String>>(tags, tag)));
    auto children = fbb.CreateVector(std::vector<fb::Offset<Node>>(references, shared));
    return finish(fbb, platform_test::CreateNode(fbb, 0, Body::NONE, 0, children));
  };
  EXPECT_TRUE(verify_buffer<Node>(fan_out(1000, 3), LIMITS).has_value());
  EXPECT_EQ(error_of(fan_out(2000, 2000)), VerifyError::TooComplex);
}

TEST(VerifyBuffer, RefusesStringsThatAreNotUtf8Anywhere) {
  const std::vector<std::pair<std::string_view, std::function<Buffer()>>> cases = {
      {"root name", [] { return full_record(BAD_UTF8); }},
      {"table in a union", [] {
         fb::FlatBufferBuilder fbb;
         auto leaf = platform_test::CreateLeaf(fbb, text(fbb, BAD_UTF8));
         return finish(fbb, platform_test::CreateNode(fbb, 0, Body::Leaf, leaf.Union()));
       }},
      {"string in a union", [] {
         fb::FlatBufferBuilder fbb;
         return finish(fbb, platform_test::CreateNode(fbb, 0, Body::Note, text(fbb, BAD_UTF8).Union()));
       }},
      {"vector of strings", [] {
         fb::FlatBufferBuilder fbb;
         auto tags = fbb.CreateVector(std::vector<fb::Offset<fb::String>>{text(fbb, "ok"), text(fbb, BAD_UTF8)});
         return finish(fbb, platform_test::CreateNode(fbb, 0, Body::NONE, 0, 0, tags));
       }},
      {"vector of unions", [] {
         fb::FlatBufferBuilder fbb;
         auto leaf = platform_test::CreateLeaf(fbb, text(fbb, BAD_UTF8));
         auto types = fbb.CreateVector(std::vector<Body>{Body::Counter, Body::Leaf});
         auto values = fbb.CreateVector(
             std::vector<fb::Offset<void>>{platform_test::CreateCounter(fbb, 1).Union(), leaf.Union()});
         return finish(fbb, platform_test::CreateNode(fbb, 0, Body::NONE, 0, 0, 0, types, values));
       }},
      {"nested table", [] {
         fb::FlatBufferBuilder fbb;
         auto inner = platform_test::CreateNode(fbb, text(fbb, BAD_UTF8));
         auto middle = platform_test::CreateNode(fbb, 0, Body::NONE, 0, 0, 0, 0, 0, nullptr, inner);
         auto children = fbb.CreateVector(std::vector<fb::Offset<Node>>{platform_test::CreateNode(fbb), middle});
         return finish(fbb, platform_test::CreateNode(fbb, 0, Body::NONE, 0, children));
       }},
      {"deprecated field", [] {
         fb::FlatBufferBuilder fbb;
         auto retired = text(fbb, BAD_UTF8);
         const auto start = fbb.StartTable();
         fbb.AddOffset(6, retired);  // the slot of the deprecated "retired" string
         return finish(fbb, fb::Offset<Node>(fbb.EndTable(start)));
       }},
  };
  for (const auto& [where, build] : cases) EXPECT_EQ(error_of(build()), VerifyError::InvalidUtf8) << where;
}

// The position in `buffer` of element k of the root's items vector.
std::size_t item_slot(const Buffer& buffer, std::size_t k) {
  const Node* node = fb::GetRoot<Node>(buffer.data());
  return static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(node->items()->Data()) - buffer.data()) + 4 * k;
}

TEST(VerifyBuffer, RefusesUnionsWithATypeButNoValueOrTheReverse) {
  auto single = [](Body type, bool with_value) {
    fb::FlatBufferBuilder fbb;
    auto leaf = platform_test::CreateLeaf(fbb, text(fbb, "x"));
    NodeBuilder node(fbb);
    if (type != Body::NONE) node.add_body_type(type);
    if (with_value) node.add_body(leaf.Union());
    return finish(fbb, node.Finish());
  };
  auto items = [](std::vector<Body> types, bool with_types, bool with_values) {
    fb::FlatBufferBuilder fbb;
    std::vector<fb::Offset<void>> values;
    for (std::size_t k = 0; k < types.size(); ++k) values.push_back(platform_test::CreateCounter(fbb, 1).Union());
    auto type_vector = fbb.CreateVector(types);
    auto value_vector = fbb.CreateVector(values);
    NodeBuilder node(fbb);
    if (with_types) node.add_items_type(type_vector);
    if (with_values) node.add_items(value_vector);
    return finish(fbb, node.Finish());
  };
  auto zero_item = [&](std::size_t k) {
    Buffer buffer = items({Body::Counter, Body::Counter}, true, true);
    std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(item_slot(buffer, k)), 4, 0);
    return buffer;
  };
  const Body UNKNOWN = static_cast<Body>(200);  // from a newer schema

  struct Case {
    std::string_view name;
    Buffer buffer;
    std::optional<VerifyError> error;
  };
  const Case cases[] = {
      {"no union", single(Body::NONE, false), std::nullopt},
      {"type and value", single(Body::Leaf, true), std::nullopt},
      {"value without type", single(Body::NONE, true), VerifyError::UnionValueWithoutType},
      {"type without value", single(Body::Leaf, false), VerifyError::UnionTypeWithoutValue},
      {"unknown type with value", single(UNKNOWN, true), std::nullopt},
      {"unknown type without value", single(UNKNOWN, false), VerifyError::UnionTypeWithoutValue},
      {"vector", items({Body::Counter, Body::Counter}, true, true), std::nullopt},
      {"vector element without type", items({Body::Counter, Body::NONE}, true, true),
       VerifyError::UnionValueWithoutType},
      {"vector element without value", zero_item(1), VerifyError::UnionTypeWithoutValue},
      {"vector of types only", items({Body::Counter}, true, false), VerifyError::UnionTypeWithoutValue},
      {"vector of values only", items({Body::Counter}, false, true), VerifyError::UnionValueWithoutType},
  };
  for (const auto& c : cases) {
    auto result = verify_buffer<Node>(c.buffer, LIMITS);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << to_string(result.error());
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << to_string(result.error());
    }
  }
  // Zeroing the type of an element leaves a value without a type.
  Buffer untyped = items({Body::Counter, Body::Counter}, true, true);
  const Node* node = fb::GetRoot<Node>(untyped.data());
  untyped[static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(node->items_type()->Data()) - untyped.data())] = 0;
  EXPECT_EQ(error_of(untyped), VerifyError::UnionValueWithoutType);

  // A caller may leave an unpaired single union to its decoder; vectors stay paired.
  VerifyLimits unpaired = LIMITS;
  unpaired.pair_single_unions = false;
  const Buffer type_only = single(Body::Leaf, false);
  const Buffer value_only = single(Body::NONE, true);
  auto without_value = verify_buffer<Node>(type_only, unpaired);
  ASSERT_TRUE(without_value.has_value());
  EXPECT_EQ((*without_value)->body_as_Leaf(), nullptr);
  auto without_type = verify_buffer<Node>(value_only, unpaired);
  ASSERT_TRUE(without_type.has_value());
  EXPECT_EQ((*without_type)->body_type(), Body::NONE);
  EXPECT_EQ(error_of(items({Body::Counter}, true, false), unpaired), VerifyError::UnionTypeWithoutValue);
}

// Every truncation and every single-byte corruption of a valid record is either refused or
// safe to read in full (ASan watches the reads).
TEST(VerifyBuffer, DamagedRecordsAreRefusedOrSafe) {
  const Buffer buffer = full_record();
  for (std::size_t length = 0; length < buffer.size(); ++length) {
    Buffer cut(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    if (auto record = verify_buffer<Node>(cut, LIMITS)) platform_test::read_everything(**record);
  }
  std::set<VerifyError> seen;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Buffer damaged = buffer;
      damaged[i] ^= flip;
      auto record = verify_buffer<Node>(damaged, LIMITS);
      if (record) {
        platform_test::read_everything(**record);
      } else {
        seen.insert(record.error());
      }
    }
  }
  EXPECT_TRUE(seen.contains(VerifyError::Malformed));
  EXPECT_TRUE(seen.contains(VerifyError::InvalidUtf8));
}

TEST(VerifyBuffer, ErrorTextsAreDistinct) {
  std::set<std::string_view> texts;
  for (int e = 0; e <= static_cast<int>(VerifyError::UnionTypeWithoutValue); ++e) {
    texts.insert(to_string(static_cast<VerifyError>(e)));
  }
  EXPECT_EQ(texts.size(), 9u);
}

}  // namespace
}  // namespace platform
