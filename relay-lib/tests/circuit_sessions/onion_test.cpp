// Onion routes built here and opened layer by layer with the relays' keys.

#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "relay_lib/circuit/onion.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/circuit_setup.hpp"

namespace relay_lib::circuit::onion {
namespace {

using crypto::AsymCrypt;

// A key pair in the two forms the tests need: paths name a node by the text of its public key,
// while signing and peeling take the key itself.
struct Identity {
  crypto::SigningKey key;
  std::string text;
};

Identity identity() {
  auto key = AsymCrypt::generate_key_pair_signing().first;
  std::string text = AsymCrypt::verifying_key_to_string(key.verifying_key());
  return {std::move(key), std::move(text)};
}

std::vector<Identity> identities(std::size_t n) {
  std::vector<Identity> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(identity());
  return out;
}

// All nodes share one address and port, so only the ids tell them apart.
NodePath nodes_of(const std::vector<Identity>& ids) {
  NodePath path;
  for (const Identity& id : ids) path.push_back(Node::create(id.text, "192.0.2.1", 443, dht::routing::RELAY_NODE));
  return path;
}

// 32 bytes that decode to no curve point, as text.
std::string off_curve_text() {
  // Tries 2, 3, 4 and so on in the first byte, with the other 31 left at zero, until the key
  // parser refuses the value. The loop needs no end condition, since roughly half of all such
  // encodings are not points on the curve.
  std::array<std::uint8_t, 32> bytes{};
  for (std::uint8_t y = 2;; ++y) {
    bytes[0] = y;
    if (!crypto::VerifyingKey::from_bytes(bytes)) return platform::base64_encode(bytes, platform::Base64Alphabet::UrlSafe);
  }
}

Commitment commitment(std::uint8_t fill) {
  Commitment out;
  out.fill(fill);
  return out;
}

// Peels the route relay by relay (path[1] to path[n-2]) and returns the layers.
std::vector<test_relay::PeeledLayer> peel_all(const std::vector<Identity>& path, const Bytes& outer,
                                             const Commitment& bound) {
  // A path of n nodes gives n - 2 layers, for example 3 for S, R1, R2, R3, T. Each peel uses the
  // relay's own key and the source's public key, and what it uncovers is the input of the next. On
  // a failure the layers so far are returned, so callers check the size before they index.
  std::vector<test_relay::PeeledLayer> layers;
  Bytes hop = outer;
  for (std::size_t p = 1; p + 1 < path.size(); ++p) {
    auto layer = test_relay::peel_signed_hop(hop, path[p].key, path[0].key.verifying_key(), bound);
    EXPECT_TRUE(layer) << (layer ? "" : layer.error());
    if (!layer) return layers;
    // Copied before the layer is moved into the result; after the move, layer->inner could no
    // longer be relied on.
    hop = layer->inner;
    layers.push_back(std::move(*layer));
  }
  return layers;
}

TEST(OnionRoute, EachRelayLearnsOnlyItsNextHopAndSetup) {
  const auto path = identities(5);  // S, R1, R2, R3, T
  const std::vector<Bytes> setups = {{1}, {}};  // R1 gets {1}, R2 an empty one, R3 none
  auto built = build_setup_route(nodes_of(path), commitment(7), path[0].key, setups);
  ASSERT_TRUE(built) << to_string(built.error());
  // The route comes back as a list, here with one entry: the outermost hop, which holds the others
  // nested inside it.
  ASSERT_EQ(built->size(), 1u);

  const auto layers = peel_all(path, built->front(), commitment(7));
  ASSERT_EQ(layers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(layers[i].hop_index, i);
    // Layer i is the one opened by path[i + 1], so its next hop is path[i + 2]: R1 learns R2 from
    // layer 0, and R3 learns T from layer 2.
    EXPECT_EQ(layers[i].next_hop, path[i + 2].text);
  }
  EXPECT_EQ(layers[0].setup, Bytes{1});
  EXPECT_EQ(layers[1].setup, Bytes{});  // present although empty
  EXPECT_FALSE(layers[2].setup);
  EXPECT_TRUE(layers[2].inner.empty());  // the last layer carries no payload field

  // The signature binds the commitment: another block's commitment fails the first peel.
  EXPECT_FALSE(test_relay::peel_signed_hop(built->front(), path[1].key, path[0].key.verifying_key(), commitment(8)));
}

TEST(OnionRoute, PathThatReturnsToItsSourceGivesEachOccurrenceItsOwnHop) {
  const auto ids = identities(3);  // S, R1, R2
  // R1 stands at positions 1 and 3 and opens layers 0 and 2 with the same key. The hop index tells
  // the two apart, and the last layer sends the block back to S.
  const std::vector<Identity> path = {ids[0], ids[1], ids[2], ids[1], ids[0]};
  auto built = build_setup_route(nodes_of(path), commitment(1), path[0].key, {});
  ASSERT_TRUE(built);
  const auto layers = peel_all(path, built->front(), commitment(1));
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[2].hop_index, 2);
  EXPECT_EQ(layers[2].next_hop, ids[0].text);
}

TEST(OnionRoute, PathErrors) {
  const auto ids = identities(15);
  const auto nodes = nodes_of(ids);
  struct Case {
    std::size_t nodes;
    bool circuit;  // for_circuit with nodes + a target
    std::string text;
  };
  // Source, relay and target make 3 the smallest count, so 2 is one too few. for_circuit counts
  // the separate target as a node, which is why 1 and 14 nodes are reported as 2 and 15.
  const Case cases[] = {
      {2, false, "Circuit path must contain source, relay, and target (got 2 nodes)"},
      {15, false, "Circuit path must contain source, relay, and target (got 15 nodes)"},
      {1, true, "Circuit path must contain source, relay, and target (got 2 nodes)"},
      {14, true, "Circuit path must contain source, relay, and target (got 15 nodes)"},
  };
  for (const Case& c : cases) {
    const std::span<const Node> part(nodes.data(), c.nodes);
    auto route = c.circuit ? PreparedOnionRoute::for_circuit(part, {ids[0].text, true}) : PreparedOnionRoute::prepare(part);
    ASSERT_FALSE(route);
    EXPECT_EQ(to_string(route.error()), c.text);
  }

  auto bad_relay = nodes_of(identities(3));
  // Only the relay's id is spoilt, so the failure must come from parsing it. The check takes a
  // prefix, since the rest of the text is the parser's own.
  bad_relay[1].id = "not a key";
  auto relay_failure = PreparedOnionRoute::prepare(bad_relay);
  ASSERT_FALSE(relay_failure);
  EXPECT_TRUE(to_string(relay_failure.error()).starts_with("Invalid circuit relay ID: "))
      << to_string(relay_failure.error());

  auto bad_target = nodes_of(identities(3));
  // The text is valid base64, so decoding succeeds and the length check is what refuses it.
  bad_target[2].id = "c2hvcnQ";  // base64 of 5 bytes
  auto target_failure = PreparedOnionRoute::prepare(bad_target);
  ASSERT_FALSE(target_failure);
  EXPECT_EQ(to_string(target_failure.error()), "Invalid next-hop ID: Invalid encryption key length");

  // A 32-byte target that is no curve point is fine: only relays are parsed as keys.
  auto off_curve = nodes_of(identities(3));
  off_curve[2].id = off_curve_text();
  EXPECT_TRUE(PreparedOnionRoute::prepare(off_curve));
}

TEST(OnionRoute, PreparedRouteReusesItsAgreementWithCounterNonces) {
  const auto path = identities(4);  // S, R1, R2, T
  const NodePath nodes = nodes_of(path);
  // Three path nodes and a separate target describe the same route as the four identities, with R1
  // and R2 as its relays; peel_all can therefore walk the full path.
  auto route = PreparedOnionRoute::for_circuit(std::span<const Node>(nodes.data(), 3), {path[3].text, true});
  ASSERT_TRUE(route) << to_string(route.error());
  EXPECT_TRUE(route->target_canonical());
  EXPECT_TRUE(route->matches_route(std::span<const Node>(nodes.data(), 3), path[3].text));

  // Both builds use one prepared route and equal inputs, so whatever differs between them comes
  // from the route's own state. Under a reused key the nonce must not repeat, and the counter sees
  // to that.
  auto first = route->build_with_setup(commitment(3), path[0].key, {});
  auto second = route->build_with_setup(commitment(3), path[0].key, {});
  ASSERT_TRUE(first && second);
  const auto a = peel_all(path, first->front(), commitment(3));
  const auto b = peel_all(path, second->front(), commitment(3));
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Same ephemeral key (first 32 bytes), nonce counter 0 then 1.
    EXPECT_TRUE(std::equal(a[i].encrypted_layer.begin(), a[i].encrypted_layer.begin() + 32, b[i].encrypted_layer.begin()));
    // Byte 32 + 11 = 43 is the twelfth after the ephemeral key, where the low end of the counter
    // shows.
    EXPECT_EQ(a[i].encrypted_layer[32 + 11], 0);
    EXPECT_EQ(b[i].encrypted_layer[32 + 11], 1);
  }
  // Two setup routes over one path agree afresh.
  auto c = build_setup_route(nodes, commitment(3), path[0].key, {});
  auto d = build_setup_route(nodes, commitment(3), path[0].key, {});
  const auto lc = peel_all(path, c->front(), commitment(3));
  const auto ld = peel_all(path, d->front(), commitment(3));
  // A different ephemeral key means that build_setup_route keeps no agreement between calls,
  // unlike the prepared route above.
  EXPECT_FALSE(std::equal(lc[0].encrypted_layer.begin(), lc[0].encrypted_layer.begin() + 32, ld[0].encrypted_layer.begin()));
}

TEST(OnionRoute, MatchesRouteComparesEveryEntry) {
  const auto path = identities(4);
  const NodePath nodes = nodes_of(path);
  const std::span<const Node> circuit(nodes.data(), 3);
  auto route = PreparedOnionRoute::for_circuit(circuit, {path[3].text, true});
  ASSERT_TRUE(route);
  // Each variant departs from the route in one way: another last relay, one node fewer, one node
  // more, or another target.
  NodePath other_relay(circuit.begin(), circuit.end());
  other_relay[2].id = identity().text;
  const NodePath shorter(circuit.begin(), circuit.end() - 1);
  NodePath longer(circuit.begin(), circuit.end());
  longer.push_back(nodes[3]);
  std::string other_target = path[3].text;
  // Swaps the last character for one that is sure to differ, A for B and anything else for A, and
  // keeps the length, so a comparison of lengths alone would not notice.
  other_target.back() = other_target.back() == 'A' ? 'B' : 'A';

  EXPECT_FALSE(route->matches_route(other_relay, path[3].text));
  EXPECT_FALSE(route->matches_route(shorter, path[3].text));
  EXPECT_FALSE(route->matches_route(longer, path[3].text));
  EXPECT_FALSE(route->matches_route(circuit, other_target));
}

TEST(OnionRoute, HopDigestCoversCommitmentIndexAndLayer) {
  const Bytes layer = {1, 2, 3};
  // Each digest below changes a single input against this base, so an input left out of the hash
  // would make its line fail. The last line repeats the base inputs to show that the digest
  // depends on nothing else.
  const HopDigest base = hop_digest(commitment(0), 0, layer);
  EXPECT_NE(base, hop_digest(commitment(1), 0, layer));
  EXPECT_NE(base, hop_digest(commitment(0), 1, layer));
  EXPECT_NE(base, hop_digest(commitment(0), 0, Bytes{1, 2, 4}));
  EXPECT_EQ(base, hop_digest(commitment(0), 0, layer));
}

}  // namespace
}  // namespace relay_lib::circuit::onion
