// The stream cache at each of its limits, its cost formula, and that a refused push
// changes nothing.

#include "korvane_client_lib/stream/cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane_client_lib::stream::cache {
namespace {

using Payload = std::vector<std::uint8_t>;

constexpr std::uint64_t MIB = 1'048'576;

std::string name(char kind, int index) { return std::string(1, kind) + std::to_string(index); }

Payload bytes(std::size_t size, std::uint8_t fill = 0x5a) { return Payload(size, fill); }

// A cache with `identities` registered identities i0, i1, ...
struct Fixture {
  explicit Fixture(int identities = 1) {
    for (int i = 0; i < identities; ++i) EXPECT_TRUE(cache.register_identity(name('i', i)));
  }
  std::expected<void, StreamCacheError> push(int identity, int peer, std::string_view alias, const Payload& payload) {
    return cache.push(name('i', identity), name('p', peer), alias, payload);
  }
  StreamCache cache;
};

std::string text_of(const std::expected<void, StreamCacheError>& outcome) {
  return outcome ? std::string("ok") : std::string(to_string(outcome.error()));
}

TEST(StreamCacheTest, RegistrationIsIdempotentAndStopsAtTheIdentityLimit) {
  Fixture fixture(64);
  ASSERT_TRUE(fixture.push(3, 0, "a", bytes(10)));
  const auto before = fixture.cache.usage("i3");
  EXPECT_TRUE(fixture.cache.register_identity("i3"));  // again: nothing changes
  EXPECT_EQ(fixture.cache.usage("i3"), before);
  EXPECT_EQ(fixture.cache.contents("i3", "p0", "a")->payloads.size(), 1u);

  EXPECT_EQ(text_of(fixture.cache.register_identity("i64")), "Stream identity capacity reached");
  EXPECT_EQ(text_of(fixture.cache.register_identity("")), "Invalid stream identity or alias");
  EXPECT_EQ(text_of(fixture.cache.register_identity(std::string(256, 'x'))), "Invalid stream identity or alias");
  fixture.cache.remove_identity("i0");
  EXPECT_TRUE(fixture.cache.register_identity("i64"));
}

TEST(StreamCacheTest, PushRefusalsTable) {
  struct Case {
    const char* what;
    std::string identity;
    std::string peer;
    std::string alias;
    std::size_t size;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"unregistered recipient", "nobody", "p0", "a", 1, "Stream recipient is not registered"},
      {"empty peer", "i0", "", "a", 1, "Invalid stream identity or alias"},
      {"peer of 256 bytes", "i0", std::string(256, 'p'), "a", 1, "Invalid stream identity or alias"},
      {"alias of 256 bytes", "i0", "p0", std::string(256, 'a'), 1, "Invalid stream identity or alias"},
      {"alias of 255 bytes", "i0", "p0", std::string(255, 'a'), 1, "ok"},
      {"payload above the peer limit", "i0", "p1", "a", 4 * MIB + 1, "Stream retained byte capacity reached"},
      // 4 MiB + 1 + 40 + 24 under a new alias no longer fits the peer's 4 MiB.
      {"4 MiB under a new alias", "i0", "p2", "a", 4 * MIB, "Stream retained byte capacity reached"},
      {"4 MiB less the alias and slot allowance", "i0", "p3", "a", 4 * MIB - 65, "ok"},
      {"zero-length payload", "i0", "p4", "a", 0, "ok"},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    const auto totals = fixture.cache.totals();
    const auto outcome = fixture.cache.push(c.identity, c.peer, c.alias, bytes(c.size));
    EXPECT_EQ(text_of(outcome), c.expected) << c.what;
    if (!outcome) {
      EXPECT_EQ(fixture.cache.totals(), totals) << c.what;
    }
  }
}

TEST(StreamCacheTest, ChargesPayloadAliasAndRingGrowth) {
  Fixture fixture;
  // First push: 3 + ("x" + 40) + one slot of 24.
  ASSERT_TRUE(fixture.push(0, 0, "x", bytes(3)));
  EXPECT_EQ(fixture.cache.usage("i0"), (StreamUsage{1, 3 + 41 + 24}));
  // Second: the ring grows from 1 to 2 slots.
  ASSERT_TRUE(fixture.push(0, 0, "x", bytes(5)));
  EXPECT_EQ(fixture.cache.usage("i0")->bytes, 68u + 5 + 24);
  // Third: from 2 to 4 slots; fourth: no growth.
  ASSERT_TRUE(fixture.push(0, 0, "x", bytes(7)));
  ASSERT_TRUE(fixture.push(0, 0, "x", bytes(1)));
  const std::uint64_t expected = 97 + 7 + 48 + 1;
  EXPECT_EQ(fixture.cache.usage("i0")->bytes, expected);
  EXPECT_EQ(fixture.cache.totals(), (StreamUsage{1, expected}));
  EXPECT_EQ(fixture.cache.peer_retained_bytes("i0", "p0"), expected);
  const auto stream = fixture.cache.contents("i0", "p0", "x");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->retained_bytes, expected);
  EXPECT_EQ(stream->ring_capacity, 4u);
  EXPECT_EQ(stream->payloads.size(), 4u);
  EXPECT_EQ(stream->payloads.front().size(), 3u);
}

TEST(StreamCacheTest, EmptyAliasIsDefault) {
  Fixture fixture;
  ASSERT_TRUE(fixture.push(0, 0, "", bytes(2)));
  ASSERT_TRUE(fixture.push(0, 0, "default", bytes(4)));
  ASSERT_EQ(fixture.cache.contents("i0", "p0", "default")->payloads.size(), 2u);
  EXPECT_EQ(fixture.cache.usage("i0")->aliases, 1u);
}

TEST(StreamCacheTest, AliasLimitsPerPeerIdentityAndOverall) {
  Fixture fixture(5);
  for (int alias = 0; alias < 16; ++alias) ASSERT_TRUE(fixture.push(0, 0, name('a', alias), bytes(1)));
  EXPECT_EQ(text_of(fixture.push(0, 0, "a16", bytes(1))), "Stream alias capacity reached");  // 17th of a peer
  ASSERT_TRUE(fixture.push(0, 0, "a3", bytes(1)));  // a known alias still takes payloads

  for (int peer = 1; peer < 4; ++peer) {
    for (int alias = 0; alias < 16; ++alias) ASSERT_TRUE(fixture.push(0, peer, name('a', alias), bytes(1)));
  }
  const auto before = fixture.cache.totals();
  EXPECT_EQ(text_of(fixture.push(0, 4, "a0", bytes(1))), "Stream alias capacity reached");  // 65th of an identity
  EXPECT_EQ(fixture.cache.totals(), before);
  EXPECT_FALSE(fixture.cache.peer_retained_bytes("i0", "p4"));  // no peer left behind

  for (int identity = 1; identity < 4; ++identity) {
    for (int alias = 0; alias < 64; ++alias) {
      ASSERT_TRUE(fixture.push(identity, alias / 16, name('a', alias), bytes(1)));
    }
  }
  EXPECT_EQ(fixture.cache.totals().aliases, 256u);
  EXPECT_EQ(text_of(fixture.push(4, 0, "a0", bytes(1))), "Stream alias capacity reached");  // 257th overall
}

TEST(StreamCacheTest, FullStreamReplacesItsOldestPayload) {
  Fixture fixture;
  for (int i = 0; i < 2'048; ++i) ASSERT_TRUE(fixture.push(0, 0, "s", Payload{static_cast<std::uint8_t>(i), 0}));
  const std::uint64_t before = fixture.cache.usage("i0")->bytes;
  ASSERT_TRUE(fixture.push(0, 0, "s", bytes(5, 0xee)));  // the 2,049th
  const auto stream = fixture.cache.contents("i0", "p0", "s");
  ASSERT_EQ(stream->payloads.size(), 2'048u);
  EXPECT_EQ(stream->payloads.front(), (Payload{1, 0}));
  EXPECT_EQ(stream->payloads.back(), bytes(5, 0xee));
  EXPECT_EQ(stream->ring_capacity, 2'048u);
  EXPECT_EQ(fixture.cache.usage("i0")->bytes, before - 2 + 5);
  EXPECT_EQ(stream->retained_bytes, fixture.cache.usage("i0")->bytes);
}

TEST(StreamCacheTest, ByteLimitsPerIdentityAndOverall) {
  Fixture fixture(5);
  const std::size_t almost_a_peer = 4 * MIB - 100;
  // Two peers nearly fill an identity's 8 MiB; a third large payload is refused.
  ASSERT_TRUE(fixture.push(0, 0, "a", bytes(almost_a_peer)));
  ASSERT_TRUE(fixture.push(0, 1, "a", bytes(almost_a_peer)));
  const auto before = fixture.cache.usage("i0");
  EXPECT_EQ(text_of(fixture.push(0, 2, "a", bytes(200))), "Stream retained byte capacity reached");
  EXPECT_EQ(fixture.cache.usage("i0"), before);
  // A peer's own 4 MiB.
  EXPECT_EQ(text_of(fixture.push(0, 0, "a", bytes(100))), "Stream retained byte capacity reached");

  // Two identities nearly fill the 16 MiB overall.
  ASSERT_TRUE(fixture.push(1, 0, "a", bytes(almost_a_peer)));
  ASSERT_TRUE(fixture.push(1, 1, "a", bytes(almost_a_peer)));
  const auto totals = fixture.cache.totals();
  EXPECT_EQ(text_of(fixture.push(2, 0, "a", bytes(1'000))), "Stream retained byte capacity reached");
  EXPECT_EQ(fixture.cache.totals(), totals);
  EXPECT_EQ(fixture.cache.usage("i2"), (StreamUsage{}));
}

TEST(StreamCacheTest, RemovalAndClearingKeepTheTotalsExact) {
  Fixture fixture(3);
  ASSERT_TRUE(fixture.push(0, 0, "a", bytes(100)));
  ASSERT_TRUE(fixture.push(1, 0, "a", bytes(200)));
  ASSERT_TRUE(fixture.push(1, 1, "b", bytes(300)));
  ASSERT_TRUE(fixture.push(2, 0, "c", bytes(400)));
  fixture.cache.remove_identity("i1");
  fixture.cache.remove_identity("never-registered");
  const StreamUsage left_0 = *fixture.cache.usage("i0");
  const StreamUsage left_2 = *fixture.cache.usage("i2");
  EXPECT_EQ(fixture.cache.totals(), (StreamUsage{left_0.aliases + left_2.aliases, left_0.bytes + left_2.bytes}));
  EXPECT_EQ(text_of(fixture.push(1, 0, "a", bytes(1))), "Stream recipient is not registered");

  fixture.cache.clear();
  EXPECT_EQ(fixture.cache.totals(), (StreamUsage{}));
  EXPECT_EQ(text_of(fixture.push(0, 0, "a", bytes(1))), "Stream recipient is not registered");
  ASSERT_TRUE(fixture.cache.register_identity("i0"));
  EXPECT_TRUE(fixture.push(0, 0, "a", bytes(1)));
}

}  // namespace
}  // namespace korvane_client_lib::stream::cache
