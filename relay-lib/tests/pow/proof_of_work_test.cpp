// Proof-of-work arithmetic against vectors from independent code (python3-argon2, b3sum),
// and the search and check behaviour around them.
#include <gtest/gtest.h>

#include <limits>

#include "pow/express.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/labels.hpp"
#include "relay_lib/pow/argon2.hpp"
#include "relay_lib/pow/mining_time.hpp"
#include "relay_lib/pow/verify.hpp"
#include "vectors.hpp"

namespace relay_lib::pow {
namespace {

using test::difficulty_of;
using test::pow_vectors;
using test::unhex;

HashBytes hash_bytes(const nlohmann::json& text) {
  auto bytes = unhex(text);
  HashBytes hash{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), hash.size()), hash.begin());
  return hash;
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(NonceInput, MatchesIndependentIntegerAddition) {
  for (const auto& v : pow_vectors()["nonce_inputs"]) {
    auto input = unhex(v["input"]);
    NonceBuffer buffer(input.size());
    auto written = set_nonce_input(buffer.bytes(), input, v["nonce"].get<std::uint64_t>());
    EXPECT_EQ(to_vector(written), unhex(v["expected"])) << v["input"] << " + " << v["nonce"];
  }
}

TEST(NonceInput, ReusedBufferKeepsNoTrailOfLongerResults) {
  const std::vector<std::uint8_t> input = {0xFF, 0xFF};
  NonceBuffer buffer(input.size());
  EXPECT_EQ(to_vector(set_nonce_input(buffer.bytes(), input, 0xFFFF'FFFF)),
            (std::vector<std::uint8_t>{0xFE, 0xFF, 0x00, 0x00, 0x01}));
  EXPECT_EQ(to_vector(set_nonce_input(buffer.bytes(), input, 1)), (std::vector<std::uint8_t>{0x00, 0x00, 0x01}));
  EXPECT_EQ(to_vector(set_nonce_input(buffer.bytes(), input, 0)), input);
}

TEST(ArgonHash, MatchesReferenceArgon2d) {
  for (const auto& v : pow_vectors()["normal_attempts"]) {
    const Difficulty difficulty = difficulty_of(v["difficulty"]);
    const Blake3Hash hash(hash_bytes(v["block_hash"]), difficulty);
    auto output = with_argon_state(difficulty, [&](ArgonHashState& state) {
      NonceBuffer buffer(BLOCK_HASH_LEN);
      auto input = set_nonce_input(buffer.bytes(), hash.value(), v["nonce"].get<std::uint64_t>());
      EXPECT_EQ(to_vector(input), unhex(v["nonce_input"]));
      // Twice on the same state: the reused memory must not carry anything over.
      auto first = state.hash(input);
      std::vector<std::uint8_t> first_bytes = first ? to_vector(*first) : std::vector<std::uint8_t>{};
      auto second = state.hash(input);
      EXPECT_TRUE(second && to_vector(*second) == first_bytes);
      return first_bytes;
    });
    ASSERT_TRUE(output) << v["difficulty"];
    EXPECT_EQ(*output, unhex(v["output"])) << v["difficulty"];
    EXPECT_EQ(leading_zero_bits_normal(*output), v["zero_bits"].get<unsigned>());
    EXPECT_EQ(verify_pow(hash, v["nonce"]), v["zero_bits"].get<unsigned>() >= difficulty.n_bits);
  }
}

TEST(ExpressHash, MatchesKeyedBlake3) {
  for (const auto& v : pow_vectors()["express_attempts"]) {
    const auto key = hash_bytes(v["block_hash"]);
    const auto output = unhex(v["output"]);
    EXPECT_EQ(leading_zero_bits_express(output), v["zero_bits"].get<unsigned>());
    const auto zero_bits = v["zero_bits"].get<std::uint8_t>();
    for (std::uint8_t n_bits : {std::uint8_t(1), zero_bits, std::uint8_t(zero_bits + 1)}) {
      if (n_bits == 0) continue;
      EXPECT_EQ(express::passes(n_bits, key, v["nonce"]), zero_bits >= n_bits);
    }
  }
}

TEST(ZeroBits, CountedFromTheLastByteInNormalModeAndTheFirstInExpress) {
  struct Case {
    std::vector<std::uint8_t> output;
    unsigned normal;
    unsigned express;
  };
  const std::vector<Case> cases = {
      {{0xAA, 0x3F, 0x00}, 10, 0},
      {{0xAA, 0x01}, 7, 0},
      {{0x7F, 0xAA}, 0, 1},
      {{0x80, 0x01}, 7, 0},
      {{0x00, 0x00, 0x10}, 3, 19},
      {{0x00, 0x00, 0x00, 0x00}, 32, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leading_zero_bits_normal(c.output), c.normal);
    EXPECT_EQ(leading_zero_bits_express(c.output), c.express);
  }
}

TEST(NormalSearch, FindsTheFirstPassingNonceOfTheReference) {
  for (const auto& v : pow_vectors()["normal_searches"]) {
    const Blake3Hash hash(hash_bytes(v["block_hash"]), difficulty_of(v["difficulty"]));
    AbandonFlag abandon{false};
    std::uint64_t counter = 0;
    auto found = try_compute_argon2_pow(hash, abandon, counter);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(*found, v["nonce"].get<std::uint64_t>());
    EXPECT_EQ(counter, *found);
    EXPECT_TRUE(verify_pow(hash, *found));
    for (std::uint64_t earlier = 0; earlier < *found; ++earlier) EXPECT_FALSE(verify_pow(hash, earlier)) << earlier;
  }
}

TEST(ExpressSearch, FindsTheFirstPassingNonceOfTheReference) {
  for (const auto& v : pow_vectors()["express_searches"]) {
    const auto key = hash_bytes(v["block_hash"]);
    const auto n_bits = v["n_bits"].get<std::uint8_t>();
    AbandonFlag abandon{false};
    auto found = express::mine(n_bits, key, 0, abandon);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, v["nonce"].get<std::uint64_t>());
    Difficulty difficulty = MINIMUM_EXPRESS_DIFFICULTY;
    difficulty.n_bits = n_bits;
    const Blake3Hash hash(key, difficulty);
    EXPECT_TRUE(verify_pow(hash, *found));
    for (std::uint64_t earlier = 0; earlier < *found; ++earlier) EXPECT_FALSE(verify_pow(hash, earlier)) << earlier;
  }
}

TEST(Search, AbandonedBeforeTheFirstAttemptComputesNothing) {
  AbandonFlag abandon{true};
  Difficulty normal = MINIMUM_NORMAL_DIFFICULTY;
  normal.n_bits = 16;
  std::uint64_t counter = 77;
  auto stopped = try_compute_argon2_pow(Blake3Hash(HashBytes{}, normal), abandon, counter);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (MiningFailure{"proof-of-work mining was abandoned", 77}));
  EXPECT_EQ(counter, 77u);

  auto express_stopped = express::mine(32, HashBytes{}, 5, abandon);
  ASSERT_FALSE(express_stopped);
  EXPECT_EQ(express_stopped.error(), (MiningFailure{"proof-of-work mining was abandoned", 5}));
}

TEST(Search, StopsAtItsDeadline) {
  AbandonFlag abandon{false};
  const platform::Clock& clock = platform::system_clock();
  Difficulty normal = MINIMUM_NORMAL_DIFFICULTY;
  normal.n_bits = 16;
  // A deadline already past: no attempt at all.
  const SearchDeadline past{clock.system_now() - std::chrono::seconds(1), clock};
  std::uint64_t counter = 9;
  auto stopped = try_compute_argon2_pow(Blake3Hash(HashBytes{}, normal), abandon, counter, &past);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            (MiningFailure{"proof-of-work mining cannot finish before the signed deadline", 9}));
  auto express_stopped = express::mine(32, HashBytes{}, 5, abandon, &past);
  ASSERT_FALSE(express_stopped);
  EXPECT_EQ(express_stopped.error(),
            (MiningFailure{"proof-of-work mining cannot finish before the signed deadline", 5}));

  // 32 zero bits take minutes: the search gives up when its deadline comes, after some attempts.
  const SearchDeadline soon{clock.system_now() + std::chrono::milliseconds(50), clock};
  express_stopped = express::mine(32, HashBytes{}, 0, abandon, &soon);
  ASSERT_FALSE(express_stopped);
  EXPECT_EQ(express_stopped.error().text, "proof-of-work mining cannot finish before the signed deadline");
  EXPECT_GT(express_stopped.error().nonce, 0u);
  EXPECT_TRUE(soon.passed());

  // A block mined before its deadline, or not at all.
  auto block =
      block::Block::create(0, block::Bytes(32, 0), MINIMUM_NORMAL_DIFFICULTY, {}, {1, 2, 3}, "author");
  const SearchDeadline later{clock.system_now() + std::chrono::minutes(10), clock};
  auto mined = block::MinedBlock::mine_before(block, abandon, later);
  ASSERT_TRUE(mined) << block::to_string(mined.error());
  EXPECT_TRUE(verify_pow(mined->hash, mined->nonce));
  auto late = block::MinedBlock::mine_before(block, abandon, past);
  ASSERT_FALSE(late);
  EXPECT_EQ(block::to_string(late.error()), "proof-of-work mining cannot finish before the signed deadline");
}

TEST(MiningTime, ExpectedAttemptsTimesTheMeasuredCostOfOne) {
  Difficulty express_bits = MINIMUM_EXPRESS_DIFFICULTY;
  express_bits.n_bits = 20;
  const platform::Duration twenty = expected_mining_time(express_bits);
  EXPECT_GT(twenty, platform::Duration::zero());
  express_bits.n_bits = 21;
  EXPECT_NEAR(double(expected_mining_time(express_bits).count()), 2.0 * double(twenty.count()), 2.0);
  // Four billion attempts cannot fit a signed packet's 9 s anywhere.
  express_bits.n_bits = 32;
  EXPECT_GT(expected_mining_time(express_bits), std::chrono::seconds(9));
  EXPECT_LT(expected_mining_time(MINIMUM_EXPRESS_DIFFICULTY), std::chrono::seconds(1));

  // Argon2 attempts cost in proportion to passes times memory.
  Difficulty one_pass{1, 1'024, 1, 8, 32, 0, 0, PowMode::Normal};
  Difficulty four_passes = one_pass;
  four_passes.t_cost = 4;
  EXPECT_NEAR(double(expected_mining_time(four_passes).count()),
              4.0 * double(expected_mining_time(one_pass).count()), 4.0);
  EXPECT_GT(expected_mining_time(Difficulty{10'000, 32'768, 4, 16, 32, 0, 0, PowMode::Normal}),
            std::chrono::hours(1));
}

TEST(Search, ArgonPathRefusesExpressAndInvalidDifficulties) {
  AbandonFlag abandon{false};
  std::uint64_t counter = 3;
  auto refused = try_compute_argon2_pow(Blake3Hash(HashBytes{}, MINIMUM_EXPRESS_DIFFICULTY), abandon, counter);
  EXPECT_EQ(refused.error(), (MiningFailure{"Argon2 hashing requires normal proof-of-work mode", 3}));
  Difficulty invalid = MINIMUM_NORMAL_DIFFICULTY;
  invalid.p_cost = 0;
  refused = try_compute_argon2_pow(Blake3Hash(HashBytes{}, invalid), abandon, counter);
  EXPECT_EQ(refused.error(), (MiningFailure{"difficulty p_cost is outside the supported range", 3}));
}

TEST(Search, ExpressNonceSpaceEndsAtTheLargestNonce) {
  // With 32 zero bits required, the single attempt at the last nonce fails with
  // overwhelming odds; the chosen key is checked to fail it.
  AbandonFlag abandon{false};
  constexpr auto LAST = std::numeric_limits<std::uint64_t>::max();
  const HashBytes key{};
  ASSERT_FALSE(express::passes(32, key, LAST));
  auto exhausted = express::mine(32, key, LAST, abandon);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), (MiningFailure{"proof-of-work nonce space exhausted", LAST}));
}

TEST(Verify, InvalidDifficultiesAnswerFalse) {
  Difficulty short_hash = MINIMUM_NORMAL_DIFFICULTY;
  short_hash.hash_len_chars = 3;
  for (std::uint64_t nonce = 0; nonce < 4; ++nonce) EXPECT_FALSE(verify_pow(Blake3Hash(HashBytes{}, short_hash), nonce));
  Difficulty express_bits = MINIMUM_EXPRESS_DIFFICULTY;
  express_bits.n_bits = 33;
  EXPECT_FALSE(verify_pow(Blake3Hash(HashBytes{}, express_bits), 0));
}

// The ceiling a test gives: exactly the claim's work and hash cost.
CheckCeiling ceiling_of(const Difficulty& d) {
  return CheckCeiling{d.integer_work(), d.hash_cost()};
}

TEST(Verify, CeilingRefusesClaimsAboveItWithoutHashing) {
  const auto& v = pow_vectors()["normal_searches"][0];
  const Difficulty difficulty = difficulty_of(v["difficulty"]);
  const Blake3Hash hash(hash_bytes(v["block_hash"]), difficulty);
  const std::uint64_t nonce = v["nonce"];
  const CheckCeiling exact = ceiling_of(difficulty);
  EXPECT_TRUE(verify_pow_within(hash, nonce, exact));
  EXPECT_FALSE(verify_pow_within(hash, nonce, CheckCeiling{exact.work - 1, exact.hash_cost}));
  EXPECT_FALSE(verify_pow_within(hash, nonce, CheckCeiling{exact.work, exact.hash_cost - 1}));
  // The largest claim a sender can make costs a 32 MiB, 10,000-pass Argon2 run; refused at once.
  Difficulty largest{10'000, 32'768, 12, 16, 32, 0, 0, PowMode::Normal};
  EXPECT_FALSE(verify_pow_within(Blake3Hash(HashBytes{}, largest), 0, exact));
}

TEST(Verify, ClaimsAboveTheCeilingAreRefusedWithTheirText) {
  // The largest work a relay may assign, but each hash checked at the cost the minimum normal
  // difficulty names.
  const CheckCeiling ceiling{maximum_scaled_difficulty().integer_work(),
                             MINIMUM_NORMAL_DIFFICULTY.hash_cost()};
  struct Case {
    Difficulty claim;
    std::string refusal;  // empty: within
  };
  const Case cases[] = {
      {MINIMUM_NORMAL_DIFFICULTY, ""},
      {Difficulty{1, 8, 1, 16, 32, 0, 0, PowMode::Normal}, ""},
      {MINIMUM_EXPRESS_DIFFICULTY, ""},
      {Difficulty{1, 8, 1, 32, 32, 0, 0, PowMode::Express}, ""},  // one BLAKE3 hash whatever the bits
      // Within the work, and 226 s of Argon2 for one check: refused on its hash cost.
      {Difficulty{10'000, 32'768, 4, 13, 32, 9, 0, PowMode::Normal},
       "claimed proof-of-work hash cost 327680000 exceeds the receive ceiling 8"},
      {Difficulty{10'000, 8, 1, 1, 32, 0, 0, PowMode::Normal},
       "claimed proof-of-work hash cost 80000 exceeds the receive ceiling 8"},
      {Difficulty{2, 8, 1, 1, 32, 0, 0, PowMode::Normal},
       "claimed proof-of-work hash cost 16 exceeds the receive ceiling 8"},
      {Difficulty{10'000, 32'768, 4, 16, 32, 0, 0, PowMode::Normal},
       "claimed proof-of-work 21474836480000 exceeds the receive ceiling 2684354560000"},
  };
  for (const Case& c : cases) {
    auto within = claim_within(c.claim, ceiling);
    if (c.refusal.empty()) {
      EXPECT_TRUE(within) << to_string(within.error());
    } else {
      ASSERT_FALSE(within) << c.refusal;
      EXPECT_EQ(to_string(within.error()), c.refusal);
      EXPECT_FALSE(verify_pow_within(Blake3Hash(HashBytes{}, c.claim), 0, ceiling)) << c.refusal;
    }
  }
}

TEST(Verify, AnEarlierAnswerStandsOnlyForTheProofItWasMadeOver) {
  const auto& v = pow_vectors()["normal_searches"][0];
  const Difficulty difficulty = difficulty_of(v["difficulty"]);
  const Blake3Hash hash(hash_bytes(v["block_hash"]), difficulty);
  const std::uint64_t nonce = v["nonce"];
  const CheckCeiling ceiling = ceiling_of(difficulty);
  // Its own answer is taken as it is, even one that says otherwise than a check would.
  const CheckedProof refused{hash, nonce, false};
  EXPECT_FALSE(verify_pow_within(hash, nonce, ceiling, &refused));
  // Another nonce or another hash is checked afresh.
  const CheckedProof other_nonce{hash, nonce + 1, false};
  EXPECT_TRUE(verify_pow_within(hash, nonce, ceiling, &other_nonce));
  HashBytes changed = hash.value();
  changed[0] ^= 1;
  const CheckedProof other_hash{Blake3Hash(changed, difficulty), nonce, false};
  EXPECT_TRUE(verify_pow_within(hash, nonce, ceiling, &other_hash));
  EXPECT_TRUE(verify_pow_within(hash, nonce, ceiling, nullptr));
  // The ceiling still refuses first.
  const CheckedProof accepted{hash, nonce, true};
  EXPECT_FALSE(verify_pow_within(hash, nonce, CheckCeiling{ceiling.work, ceiling.hash_cost - 1}, &accepted));
}

TEST(ExpressContentHasher, IsTheKeyDerivationStateOfTheFixedLabel) {
  EXPECT_EQ(labels::POW_EXPRESS_CONTENT, pow_vectors()["express_context"].get<std::string>());
  auto a = express::content_hasher();
  auto b = express::content_hasher();
  a.update(std::string_view("abc"));
  b.update(std::string_view("abc"));
  EXPECT_EQ(a.finalize(), b.finalize());
  EXPECT_EQ(a.finalize(), platform::blake3::derive_key(labels::POW_EXPRESS_CONTENT, platform::as_bytes("abc")));
}

}  // namespace
}  // namespace relay_lib::pow
