#include "relay_lib/block/block.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../pow/vectors.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/pow/verify.hpp"
#include "relay_lib/schema/block_generated.h"

namespace relay_lib::block {
namespace {

using pow::MINIMUM_EXPRESS_DIFFICULTY;
using pow::MINIMUM_NORMAL_DIFFICULTY;
using test::difficulty_of;
using test::pow_vectors;
using test::unhex;

Bytes hash_vector(const HashBytes& hash) { return {hash.begin(), hash.end()}; }

Bytes serialize(const Block& block) {
  auto builder = block.serialized_buffer();
  EXPECT_TRUE(builder);
  return {builder->GetBufferPointer(), builder->GetBufferPointer() + builder->GetSize()};
}

Block sample_block(const Difficulty& difficulty = MINIMUM_NORMAL_DIFFICULTY) {
  Block block;
  block.index = 7;
  block.prev_hash = {1, 2, 3};
  block.difficulty = difficulty;
  block.route = {{0xA1, 0xA2}, {0xB1}};
  block.data = {9, 8, 7, 6};
  block.pub_key = "n9Ej3MkbP_7uZ2qWx0fA1cVt8LrYgHs4DoKi5eJp6Ql";
  block.timestamp = 1'717'200'000'123'456'789;
  block.nonce = 0;
  return block;
}

Bytes wire_of(const Difficulty& difficulty) {
  auto wire = difficulty.to_wire();
  return {wire.begin(), wire.end()};
}

Difficulty with_bits(Difficulty difficulty, std::uint8_t n_bits) {
  difficulty.n_bits = n_bits;
  return difficulty;
}

TEST(BlockGolden, ReadersHashAndCommitLikeTheIndependentEncoder) {
  EXPECT_EQ(labels::BLOCK_CIRCUIT_COMMITMENT, pow_vectors()["commitment_label"].get<std::string>());
  for (const auto& v : pow_vectors()["blocks"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const auto buffer = unhex(v["buffer"]);
    const auto expected_hash = unhex(v["hash"]);
    const auto expected_commitment = unhex(v["commitment"]);

    // Also from an offset that misaligns the 8-byte fields, as inside an envelope.
    Bytes shifted(buffer.size() + 4);
    std::copy(buffer.begin(), buffer.end(), shifted.begin() + 4);
    auto shifted_ref = BlockRef::from_bytes(platform::ByteView(shifted).subspan(4));
    ASSERT_TRUE(shifted_ref) << to_string(shifted_ref.error());
    EXPECT_EQ(hash_vector(shifted_ref->pow_hash_and_nonce()->first.value()), expected_hash);

    auto ref = BlockRef::from_bytes(buffer);
    ASSERT_TRUE(ref) << to_string(ref.error());
    auto proof = ref->pow_hash_and_nonce();
    ASSERT_TRUE(proof) << to_string(proof.error());
    EXPECT_EQ(hash_vector(proof->first.value()), expected_hash);
    EXPECT_EQ(proof->first.diff(), difficulty_of(v["difficulty"]));
    EXPECT_EQ(proof->second, v["nonce"].get<std::uint64_t>());
    EXPECT_EQ(hash_vector(*ref->circuit_commitment()), expected_commitment);
    EXPECT_EQ(hash_vector(*Block::circuit_commitment_zero_copy(buffer)), expected_commitment);
    EXPECT_EQ(ref->route_len(), v["route"].is_null() ? 0 : v["route"].size());
    EXPECT_EQ(ref->timestamp(), v["timestamp"].get<std::int64_t>());

    auto block = Block::from_bytes(buffer);
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(block->index, v["index"].get<std::uint64_t>());
    EXPECT_EQ(block->pub_key, v["pub_key"].get<std::string>());
    EXPECT_EQ(block->data, unhex(v["data"]));
    EXPECT_EQ(block->nonce, v["nonce"].get<std::uint64_t>());
    EXPECT_EQ(block->signature.has_value(), !v["signature"].is_null());
    EXPECT_FALSE(block->hash.has_value());
    EXPECT_EQ(hash_vector(block->compute_hash().value()), expected_hash);
    EXPECT_EQ(block->hash, proof->first);
    EXPECT_EQ(hash_vector(block->circuit_commitment()), expected_commitment);

    // Where our writer can express the same block, it writes the same bytes.
    bool every_entry_has_data = !v["route"].is_null();
    if (every_entry_has_data)
      for (const auto& entry : v["route"]) every_entry_has_data = every_entry_has_data && !entry.is_null();
    if (every_entry_has_data) {
      EXPECT_EQ(serialize(*block), buffer);
    }
  }
}

TEST(BlockHash, QuirksOfTheWireContract) {
  Block low = sample_block(), high = sample_block();
  high.index = low.index + (std::uint64_t{1} << 40);
  EXPECT_EQ(low.compute_hash(), high.compute_hash());
  EXPECT_NE(low.circuit_commitment(), high.circuit_commitment());

  // Near 2^60 ns neighbouring doubles are 256 ns apart.
  Block early = sample_block(), late = sample_block();
  early.timestamp = std::int64_t{1} << 60;
  late.timestamp = early.timestamp + 100;
  EXPECT_EQ(early.compute_hash(), late.compute_hash());
  EXPECT_NE(early.circuit_commitment(), late.circuit_commitment());

  Block normal = sample_block(), express = sample_block(MINIMUM_EXPRESS_DIFFICULTY);
  EXPECT_NE(normal.compute_hash().value(), express.compute_hash().value());
  EXPECT_NE(normal.circuit_commitment(), express.circuit_commitment());
}

TEST(BlockCommitment, CoversContentButNotRouteNonceOrSignature) {
  const Block base = sample_block();
  const HashBytes commitment = base.circuit_commitment();
  const std::vector<std::function<void(Block&)>> unchanged = {
      [](Block& b) { b.route.push_back({0xCC}); },
      [](Block& b) { b.route.clear(); },
      [](Block& b) { b.nonce = 99; },
      [](Block& b) { b.signature = Bytes{1}; },
  };
  for (const auto& change : unchanged) {
    Block b = base;
    change(b);
    EXPECT_EQ(b.circuit_commitment(), commitment);
  }
  const std::vector<std::function<void(Block&)>> changed = {
      [](Block& b) { b.index += 1; },
      [](Block& b) { b.difficulty.compression_level = 9; },
      [](Block& b) { b.prev_hash.push_back(0); },
      [](Block& b) { b.timestamp += 1; },
      [](Block& b) { b.data.pop_back(); },
      [](Block& b) { b.pub_key += "x"; },
      // Lengths separate the fields: moving a byte from one field to the next changes it.
      [](Block& b) { b.data.insert(b.data.begin(), b.prev_hash.back()), b.prev_hash.pop_back(); },
  };
  for (const auto& change : changed) {
    Block b = base;
    change(b);
    EXPECT_NE(b.circuit_commitment(), commitment);
  }
  EXPECT_EQ(Block::circuit_commitment_fields(base.index, base.difficulty, base.prev_hash, base.timestamp, base.data,
                                             base.pub_key),
            commitment);
}

TEST(BlockWire, RoundTripsEveryField) {
  Block block = sample_block(with_bits(MINIMUM_EXPRESS_DIFFICULTY, 9));
  block.signature = Bytes{};
  block.nonce = 123456;
  auto decoded = Block::from_bytes(serialize(block));
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  EXPECT_EQ(*decoded, block);
  // The hash is never carried.
  block.compute_hash();
  decoded = Block::from_bytes(serialize(block));
  EXPECT_FALSE(decoded->hash.has_value());
}

// A BlockWire buffer written field by field, for shapes our own writer never produces.
struct RawBlock {
  std::optional<Bytes> diff = wire_of(MINIMUM_NORMAL_DIFFICULTY);
  std::optional<std::uint8_t> express;
  std::optional<Bytes> signature;
  bool route_entry_without_data = false;
  bool with_nonce = true;

  Bytes build() const {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<korvanemesh::block::Route>> entries;
    if (route_entry_without_data) entries.push_back(korvanemesh::block::CreateRoute(fbb));
    else entries.push_back(korvanemesh::block::CreateRoute(fbb, fbb.CreateVector(Bytes{0xA1, 0xA2})));
    entries.push_back(korvanemesh::block::CreateRoute(fbb, fbb.CreateVector(Bytes{0xB1})));
    auto route = fbb.CreateVector(entries);
    auto key = fbb.CreateString(sample_block().pub_key);
    auto diff_offset = diff ? fbb.CreateVector(*diff) : 0;
    auto prev = fbb.CreateVector(sample_block().prev_hash);
    auto data = fbb.CreateVector(sample_block().data);
    auto sig = signature ? fbb.CreateVector(*signature) : 0;
    korvanemesh::block::BlockWireBuilder table(fbb);
    table.add_timestamp(sample_block().timestamp);
    if (with_nonce) table.add_nonce(5);
    table.add_index(sample_block().index);
    if (signature) table.add_signature(sig);
    table.add_data(data);
    table.add_prev_hash(prev);
    if (diff) table.add_diff(diff_offset);
    table.add_pub_key(key);
    table.add_route(route);
    if (express) table.add_express(true);
    fbb.Finish(table.Finish());
    Bytes bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    if (express) patch_express(bytes, *express);
    return bytes;
  }

  // Writes a raw mode byte into the express slot (the generated setter only takes a bool).
  static void patch_express(Bytes& bytes, std::uint8_t value) {
    auto* root = flatbuffers::GetMutableRoot<flatbuffers::Table>(bytes.data());
    ASSERT_TRUE(root->SetField<std::uint8_t>(korvanemesh::block::BlockWire::VT_EXPRESS, value, 0));
  }
};

TEST(BlockWire, ReaderRefusals) {
  const Bytes wire13 = wire_of(MINIMUM_NORMAL_DIFFICULTY);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  auto with = [](std::function<void(RawBlock&)> f) {
    RawBlock raw;
    f(raw);
    return raw.build();
  };
  const std::vector<Case> cases = {
      {"no diff", with([](RawBlock& r) { r.diff.reset(); }), "Missing difficulty"},
      {"short diff", with([&](RawBlock& r) { r.diff = Bytes(wire13.begin(), wire13.end() - 1); }),
       "Insufficient bytes for difficulty"},
      {"mode byte 2", with([](RawBlock& r) { r.express = 2; }), "unsupported proof-of-work mode"},
      {"express with normal costs and a short hash", with([](RawBlock& r) {
         r.express = 1;
         r.diff->at(10) = 16;
       }),
       "express proof-of-work requires the full BLAKE3 output length"},
      {"three bytes", {1, 2, 3}, "FlatBuffer block error: "},
      {"empty", {}, "FlatBuffer block error: "},
      {"garbage", Bytes(64, 0xFF), "FlatBuffer block error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = Block::from_bytes(c.bytes);
    ASSERT_FALSE(block);
    EXPECT_TRUE(block::to_string(block.error()).starts_with(c.error)) << block::to_string(block.error());
    auto commitment = Block::circuit_commitment_zero_copy(c.bytes);
    ASSERT_FALSE(commitment);
    EXPECT_TRUE(block::to_string(commitment.error()).starts_with(c.error))
        << block::to_string(commitment.error());
    auto ref = BlockRef::from_bytes(c.bytes);
    if (ref) {
      EXPECT_EQ(block::to_string(ref->difficulty().error()), c.error);
      EXPECT_FALSE(ref->verify_pow());
    } else {
      EXPECT_TRUE(block::to_string(ref.error()).starts_with(c.error));
    }
  }
}

TEST(BlockWire, AbsentFieldsReadAsDefaults) {
  RawBlock raw;
  raw.with_nonce = false;
  raw.signature = Bytes{};
  auto block = Block::from_bytes(raw.build());
  ASSERT_TRUE(block) << to_string(block.error());
  EXPECT_EQ(block->nonce, 0u);
  EXPECT_EQ(block->signature, Bytes{});

  raw.route_entry_without_data = true;
  auto bytes = raw.build();
  block = Block::from_bytes(bytes);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->route, (std::vector<Bytes>{{}, {0xB1}}));
  auto ref = BlockRef::from_bytes(bytes);
  EXPECT_FALSE(ref->outer_route());
  EXPECT_EQ(ref->pow_hash_and_nonce()->first, block->compute_hash());
}

TEST(MinedBlock, SearchSerializeAndRecheck) {
  for (const Difficulty& difficulty : {with_bits(MINIMUM_NORMAL_DIFFICULTY, 5), with_bits(MINIMUM_EXPRESS_DIFFICULTY, 10)}) {
    pow::AbandonFlag abandon{false};
    platform::ManualClock clock;
    auto mined = MinedBlock::mine_until_abandoned_timed(sample_block(difficulty), abandon, clock);
    ASSERT_TRUE(mined) << to_string(mined.error());
    EXPECT_EQ(mined->block.nonce, mined->nonce);
    EXPECT_EQ(mined->block.hash, mined->hash);
    EXPECT_EQ(mined->mining_time, platform::Duration::zero());
    EXPECT_TRUE(pow::verify_pow(mined->hash, mined->nonce));

    const Bytes bytes = serialize(mined->block);
    EXPECT_TRUE(mined->validate_serialization(bytes));
    auto ref = BlockRef::from_bytes(bytes);
    EXPECT_TRUE(ref->verify_pow());
    EXPECT_TRUE(ref->verify_pow_within(pow::CheckCeiling{difficulty.integer_work(), difficulty.hash_cost()}));
    EXPECT_FALSE(
        ref->verify_pow_within(pow::CheckCeiling{difficulty.integer_work() - 1, difficulty.hash_cost()}));

    auto untimed = MinedBlock::mine_until_abandoned(sample_block(difficulty), abandon);
    ASSERT_TRUE(untimed);
    EXPECT_EQ(untimed->nonce, mined->nonce);
    EXPECT_FALSE(untimed->mining_time);
  }
}

TEST(MinedBlock, ValidateSerializationFindsEveryDifference) {
  pow::AbandonFlag abandon{false};
  auto mined = MinedBlock::mine_until_abandoned(sample_block(with_bits(MINIMUM_EXPRESS_DIFFICULTY, 4)), abandon);
  ASSERT_TRUE(mined);
  constexpr const char* FIELDS = "serialized fields do not match the immutable mined block";
  constexpr const char* PROOF = "serialized block does not match its mined proof";
  const std::vector<std::pair<std::function<void(Block&)>, const char*>> cases = {
      {[](Block& b) { b.index += 1; }, FIELDS},
      {[](Block& b) { b.timestamp += 1; }, FIELDS},
      {[](Block& b) { b.pub_key.pop_back(); }, FIELDS},
      {[](Block& b) { b.prev_hash.push_back(1); }, FIELDS},
      {[](Block& b) { b.data.clear(); }, FIELDS},
      {[](Block& b) { b.signature = Bytes{7}; }, FIELDS},
      {[](Block& b) { b.route.pop_back(); }, FIELDS},
      {[](Block& b) { b.route[1][0] ^= 1; }, FIELDS},
      {[](Block& b) { b.difficulty.n_bits += 1; }, FIELDS},
      {[](Block& b) { b.nonce = *b.nonce + 1; }, PROOF},
  };
  for (const auto& [change, error] : cases) {
    Block altered = mined->block;
    change(altered);
    auto checked = mined->validate_serialization(serialize(altered));
    ASSERT_FALSE(checked);
    EXPECT_EQ(block::to_string(checked.error()), error);
  }
  // A signature on the wire that the mined block lacks, a route entry without data, a 14-byte diff.
  RawBlock signed_raw;
  signed_raw.signature = Bytes{1};
  RawBlock no_data;
  no_data.route_entry_without_data = true;
  RawBlock long_diff;
  long_diff.diff->push_back(0);
  for (const RawBlock& raw : {signed_raw, no_data, long_diff}) {
    Block template_block = sample_block();
    MinedBlock fake{template_block, 5, template_block.compute_hash(), std::nullopt};
    EXPECT_EQ(to_string(fake.validate_serialization(raw.build()).error()), FIELDS);
  }
  RawBlock plain;
  Block template_block = sample_block();
  MinedBlock fake{template_block, 5, template_block.compute_hash(), std::nullopt};
  EXPECT_TRUE(fake.validate_serialization(plain.build()));
  fake.hash = Blake3Hash(fake.hash.value(), with_bits(MINIMUM_NORMAL_DIFFICULTY, 2));
  EXPECT_EQ(to_string(fake.validate_serialization(plain.build()).error()), PROOF);
  EXPECT_TRUE(
      to_string(fake.validate_serialization(Bytes{1, 2}).error()).starts_with("FlatBuffer block error: "));
}

TEST(MinedBlock, FailuresReturnTheirText) {
  pow::AbandonFlag abandon{true};
  auto abandoned = MinedBlock::mine_until_abandoned(sample_block(with_bits(MINIMUM_NORMAL_DIFFICULTY, 16)), abandon);
  EXPECT_EQ(block::to_string(abandoned.error()), "proof-of-work mining was abandoned");
  Difficulty invalid = MINIMUM_NORMAL_DIFFICULTY;
  invalid.t_cost = 0;
  pow::AbandonFlag running{false};
  EXPECT_EQ(to_string(MinedBlock::mine_until_abandoned(sample_block(invalid), running).error()),
            "difficulty t_cost is outside the supported range");
}

TEST(BlockMining, InPlaceSearchKeepsTheStopNonce) {
  pow::AbandonFlag running{false};
  Block block = sample_block(with_bits(MINIMUM_EXPRESS_DIFFICULTY, 8));
  block.mine_until_abandoned(running);
  ASSERT_TRUE(block.hash && block.nonce);
  EXPECT_TRUE(pow::verify_pow(*block.hash, *block.nonce));

  pow::AbandonFlag raised{true};
  Block stopped = sample_block(with_bits(MINIMUM_NORMAL_DIFFICULTY, 16));
  stopped.nonce = 55;
  stopped.mine_until_abandoned(raised);
  EXPECT_EQ(stopped.nonce, 0u);
  EXPECT_TRUE(stopped.hash);

  Difficulty invalid = MINIMUM_EXPRESS_DIFFICULTY;
  invalid.n_bits = 0;
  Block refused = sample_block(invalid);
  refused.compute_hash();
  refused.mine_until_abandoned(running);
  EXPECT_FALSE(refused.nonce);
  EXPECT_FALSE(refused.hash);
}

TEST(BlockCreate, StampsTheWallClock) {
  platform::ManualClock clock(platform::SystemTime(std::chrono::nanoseconds(1'717'200'000'123'456'789)));
  Block block = Block::create(3, {1}, MINIMUM_EXPRESS_DIFFICULTY, {{2}}, {3}, "key", clock);
  EXPECT_EQ(block.timestamp, 1'717'200'000'123'456'789);
  EXPECT_EQ(block.nonce, 0u);
  EXPECT_FALSE(block.signature || block.hash);
  clock.set_system_time(platform::SystemTime(std::chrono::seconds(-5)));
  EXPECT_EQ(Block::create(3, {}, MINIMUM_EXPRESS_DIFFICULTY, {}, {}, "", clock).timestamp, 0);
}

TEST(BlockSizes, BoundsAndCheckedCapacities) {
  Block block = sample_block(MINIMUM_EXPRESS_DIFFICULTY);
  block.signature = Bytes(64, 0);
  // raw = 43 key + 13 + 3 prev + 4 data + 64 signature, then 2 + 1 route bytes.
  auto bounds = routed_block_size_bounds(block);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->second, 43u + 13 + 3 + 4 + 64 + 3);
  EXPECT_EQ(bounds->first, 43u + 13 + 3 + 4 + 64 + 112 + 8 + 16 + (16 + 2) + (16 + 1));
  // The bound holds what the builder writes.
  EXPECT_LE(serialize(block).size(), bounds->first);

  const std::size_t half = MAX_BLOCK_BUFFER / 2;
  const std::size_t fits[] = {half, half - 10};
  EXPECT_EQ(checked_builder_capacity(10, fits, "too big"), MAX_BLOCK_BUFFER);
  const std::size_t over[] = {half, half - 9};
  EXPECT_EQ(to_string(checked_builder_capacity(10, over, "too big").error()), "too big");
  const std::size_t wraps[] = {SIZE_MAX, 2};
  EXPECT_EQ(to_string(checked_builder_capacity(1, wraps, "too big").error()), "too big");
}

}  // namespace
}  // namespace relay_lib::block
