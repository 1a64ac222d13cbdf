#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../token/golden.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"

namespace veltra_proto {
namespace {

TEST(HashedConnectionIdGeneratorTest, CheckValueMatchesIndependentVectors) {
  const auto cases = golden::vectors("cid_hash");
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    const std::uint64_t key = std::stoull(c[0]);
    const auto nonce_bytes = golden::bytes(c[1]);
    const std::array<std::uint8_t, 3> nonce = {nonce_bytes[0], nonce_bytes[1], nonce_bytes[2]};
    EXPECT_EQ(HashedConnectionIdGenerator::keyed_hash(key, nonce), std::stoull(c[2])) << c[0];

    // The identifier is the nonce and the five low bytes of the hash, least significant first.
    const std::uint64_t hash = std::stoull(c[2]);
    std::array<std::uint8_t, 8> expected = {nonce[0], nonce[1], nonce[2]};
    for (int i = 0; i < 5; ++i) expected[3 + i] = static_cast<std::uint8_t>(hash >> (8 * i));
    EXPECT_TRUE(HashedConnectionIdGenerator::with_key(key).validate(ConnectionId(expected)));
  }
}

TEST(HashedConnectionIdGeneratorTest, IssuesEightByteIdentifiersItAloneValidates) {
  HashedConnectionIdGenerator ours;
  HashedConnectionIdGenerator theirs;
  EXPECT_EQ(ours.cid_len(), 8u);
  EXPECT_FALSE(ours.cid_lifetime().has_value());
  std::set<std::string> distinct;
  int accepted_by_other = 0;
  for (int i = 0; i < 1000; ++i) {
    const ConnectionId id = ours.generate_cid();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_TRUE(ours.validate(id));
    if (theirs.validate(id)) ++accepted_by_other;  // 1 in 2^40 each
    distinct.insert(to_string(id));
  }
  EXPECT_EQ(accepted_by_other, 0);
  EXPECT_GT(distinct.size(), 990u);
}

TEST(HashedConnectionIdGeneratorTest, RejectsAlteredOrMisSizedIdentifiers) {
  HashedConnectionIdGenerator generator;
  const ConnectionId id = generator.generate_cid();
  for (std::size_t byte = 3; byte < 8; ++byte) {
    std::array<std::uint8_t, 8> altered;
    std::copy(id.view().begin(), id.view().end(), altered.begin());
    altered[byte] ^= 0x01;
    EXPECT_FALSE(generator.validate(ConnectionId(altered))) << byte;
  }
  std::array<std::uint8_t, 9> longer{};
  std::copy(id.view().begin(), id.view().end(), longer.begin());
  EXPECT_FALSE(generator.validate(ConnectionId(longer)));
  EXPECT_FALSE(generator.validate(ConnectionId(id.view().first(7))));
  EXPECT_FALSE(generator.validate(ConnectionId()));
}

TEST(RandomConnectionIdGeneratorTest, FillsTheConfiguredLength) {
  for (const std::size_t length : {0u, 4u, 20u}) {
    RandomConnectionIdGenerator generator(length, std::chrono::seconds(30));
    EXPECT_EQ(generator.cid_len(), length);
    EXPECT_EQ(generator.cid_lifetime(), std::chrono::seconds(30));
    const ConnectionId a = generator.generate_cid();
    const ConnectionId b = generator.generate_cid();
    EXPECT_EQ(a.size(), length);
    if (length == 20) {
      EXPECT_NE(a, b);
    }
  }
}

}  // namespace
}  // namespace veltra_proto
