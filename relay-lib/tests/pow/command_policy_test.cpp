#include "relay_lib/pow/command_policy.hpp"

#include <gtest/gtest.h>

#include "relay_lib/pow/difficulty_scaler.hpp"

namespace relay_lib::pow {
namespace command_policy_test {

constexpr auto CLIENT = HandshakeRole::Client;
constexpr auto RELAY = HandshakeRole::Relay;

Difficulty normal(std::uint8_t n, std::uint32_t t = 1, std::uint32_t m = 8, std::uint8_t len = 32, std::uint8_t level = 9) {
  return {t, m, 1, n, len, level, 0, PowMode::Normal};
}
Difficulty express(std::uint8_t n) { return {1, 8, 1, n, 32, 0, 0, PowMode::Express}; }

// The built-in handshake difficulties: 8 and 16 bits at the smallest Argon2 costs.
const Difficulty RELAY_HANDSHAKE = normal(8);
const Difficulty CLIENT_HANDSHAKE = normal(16);

CommandPowPolicy policy(const CommandRuleTable& rules = {}) {
  auto built = CommandPowPolicy::create(RELAY_HANDSHAKE, CLIENT_HANDSHAKE, rules);
  EXPECT_TRUE(built) << to_string(built.error());
  return *built;
}

std::string error_text(const auto& result) { return result ? std::string("ok") : to_string(result.error()); }

TEST(CommandPolicyCreate, RefusesInvalidConfiguration) {
  Difficulty bad = normal(17);
  struct Case {
    Difficulty relay, client;
    CommandRuleTable rules;
    std::string error;
  };
  const std::vector<Case> cases = {
      {bad, bad, {}, "invalid configured proof-of-work policy: relay handshake difficulty is invalid: "
                     "difficulty n_bits is outside the supported range"},
      {RELAY_HANDSHAKE, bad, {}, "invalid configured proof-of-work policy: client handshake difficulty is invalid: "
                                 "difficulty n_bits is outside the supported range"},
      {RELAY_HANDSHAKE, CLIENT_HANDSHAKE, {{"7", DifficultyRule::none()}, {"+7", DifficultyRule::dynamic()}},
       "invalid configured proof-of-work policy: command 7 has duplicate configured rules"},
      {RELAY_HANDSHAKE, CLIENT_HANDSHAKE, {{"7", DifficultyRule::none()}, {"07", DifficultyRule::none()}},
       "invalid configured proof-of-work policy: command 7 has duplicate configured rules"},
      {RELAY_HANDSHAKE, CLIENT_HANDSHAKE, {{"9", DifficultyRule::fixed(bad)}},
       "invalid configured proof-of-work policy: command 9 fixed difficulty is invalid: "
       "difficulty n_bits is outside the supported range"},
      // A bad Dynamic or None rule carries no difficulty to check.
      {RELAY_HANDSHAKE, CLIENT_HANDSHAKE, {{"9", DifficultyRule{DifficultyRule::Kind::None, bad}}}, "ok"},
      {RELAY_HANDSHAKE, CLIENT_HANDSHAKE, {{"65535", DifficultyRule::none()}, {"+0", DifficultyRule::none()}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(CommandPowPolicy::create(c.relay, c.client, c.rules)), c.error);

  for (const char* key : {"65536", "-1", "", "+", "++1", " 1", "1 ", "0x10", "1e3", "99999999999999999999"}) {
    EXPECT_EQ(error_text(CommandPowPolicy::create(RELAY_HANDSHAKE, CLIENT_HANDSHAKE, {{key, DifficultyRule::none()}})),
              std::string("invalid configured proof-of-work policy: command key '") + key + "' is not a valid u16");
  }
}

TEST(CommandPolicyRequired, TableOfRulesRolesAndFloors) {
  const CommandPowPolicy p = policy({
      {"1", DifficultyRule::fixed(normal(12, 2, 128))},  // work 2^12 * 256 beats the client base 2^16 * 8
      {"20", DifficultyRule::dynamic()},
      {"37", DifficultyRule::fixed(normal(1, 1, 8, 16, 3))},  // at the floor: the floor's fields win
      {"38", DifficultyRule::fixed(express(1))},
      {"39", DifficultyRule::none()},
      {"40", DifficultyRule::fixed(normal(3, 1, 8, 24))},
  });
  const CommandPowPolicy express_rule = policy({{"1", DifficultyRule::fixed(express(20))}});
  const CommandPowPolicy weak_fixed = policy({{"1", DifficultyRule::fixed(normal(2, 1, 8, 20))}});
  const CommandPowPolicy tied_fixed = policy({{"1", DifficultyRule::fixed(normal(12, 2, 64, 32, 0))}});
  struct Case {
    const CommandPowPolicy* policy;
    std::uint16_t command;
    std::optional<HandshakeRole> role;
    std::optional<Difficulty> dynamic;
    std::string expected;  // "ok" with `difficulty`, or an error text
    Difficulty difficulty{};
  };
  const std::vector<Case> cases = {
      {&p, 1, std::nullopt, std::nullopt, "handshake role is required for the handshake command"},
      {&p, 1, CLIENT, std::nullopt, "ok", normal(12, 2, 128)},
      {&p, 1, RELAY, std::nullopt, "ok", normal(12, 2, 128)},
      {&tied_fixed, 1, CLIENT, std::nullopt, "ok", CLIENT_HANDSHAKE},  // equal work keeps the base
      {&weak_fixed, 1, CLIENT, std::nullopt, "ok", CLIENT_HANDSHAKE},
      {&weak_fixed, 1, RELAY, std::nullopt, "ok", RELAY_HANDSHAKE},
      {&express_rule, 1, CLIENT, std::nullopt, "proof-of-work mode differs from the required policy"},
      {&express_rule, 2, CLIENT, std::nullopt, "ok", MINIMUM_EXPRESS_DIFFICULTY},
      {&p, 2, std::nullopt, std::nullopt, "ok", MINIMUM_EXPRESS_DIFFICULTY},
      {&p, 20, std::nullopt, std::nullopt, "ok", MINIMUM_EXPRESS_DIFFICULTY},
      {&p, 20, RELAY, express(9), "ok", express(9)},
      {&p, 20, std::nullopt, normal(17), "invalid configured proof-of-work policy: command 20 dynamic difficulty is "
                                          "invalid: difficulty n_bits is outside the supported range"},
      // A supplied dynamic difficulty matters only to a Dynamic rule.
      {&p, 39, std::nullopt, normal(17), "ok", MINIMUM_EXPRESS_DIFFICULTY},
      {&p, 37, std::nullopt, std::nullopt, "ok", MINIMUM_NORMAL_DIFFICULTY},
      {&p, 38, std::nullopt, std::nullopt, "ok", MINIMUM_EXPRESS_DIFFICULTY},
      {&p, 40, std::nullopt, std::nullopt, "ok", normal(3)},  // hash length raised to 32
  };
  for (const auto& c : cases) {
    auto required = c.policy->required_difficulty(c.command, c.role, c.dynamic);
    EXPECT_EQ(error_text(required), c.expected) << "command " << c.command;
    if (required && c.expected == "ok") {
      EXPECT_EQ(*required, c.difficulty) << "command " << c.command;
    }
  }
}

TEST(CommandPolicyClaims, ValidateInCheckOrder) {
  const CommandPowPolicy p = policy({{"20", DifficultyRule::fixed(normal(16))}});
  struct Case {
    std::uint16_t command;
    Difficulty claim;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {20, normal(17), "invalid claimed proof-of-work difficulty: difficulty n_bits is outside the supported range"},
      {1, normal(16), "handshake role is required for the handshake command"},
      {20, express(32), "proof-of-work mode differs from the required policy"},
      {20, normal(16, 1, 8, 16), "claimed proof-of-work hash length 16 is below required 32"},
      {20, normal(8), "claimed proof-of-work 2048 is below required 524288"},
      {20, normal(16), "ok"},
      {20, normal(2, 10'000, 32'768), "ok"},
      {37, express(1), "ok"},
      {37, normal(16), "proof-of-work mode differs from the required policy"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(p.validate_claim(c.command, std::nullopt, std::nullopt, c.claim)), c.expected);
  EXPECT_EQ(p.validate_claim(20, std::nullopt, std::nullopt, normal(8)).error(),
            (CommandPowPolicyError{CommandPowPolicyError::Kind::WorkBelowMinimum, {}, 2048, 524288}));
}

TEST(CommandPolicyClaims, RaiseToTheRequirement) {
  const CommandPowPolicy p = policy();
  // Client handshake requirement: normal 16 bits, t 1, m 8, level 9.
  struct Case {
    Difficulty claim;
    Difficulty expected;
  };
  const std::vector<Case> cases = {
      {express(30), CLIENT_HANDSHAKE},                    // other mode: the requirement
      {normal(9), CLIENT_HANDSHAKE},                      // weaker: the requirement
      {normal(16, 1, 8, 32, 0), normal(16, 1, 8, 32, 0)},  // equal work: the claim
      {normal(10, 2, 512), normal(10, 2, 512)},           // stronger: the claim
  };
  for (const auto& c : cases) {
    auto raised = p.raise_claim(1, CLIENT, std::nullopt, c.claim);
    ASSERT_TRUE(raised) << to_string(raised.error());
    EXPECT_EQ(*raised, c.expected);
  }
  EXPECT_EQ(error_text(p.raise_claim(1, CLIENT, std::nullopt, normal(0))),
            "invalid claimed proof-of-work difficulty: difficulty n_bits is outside the supported range");
  EXPECT_EQ(error_text(p.raise_claim(1, std::nullopt, std::nullopt, normal(3))),
            "handshake role is required for the handshake command");
}

// A command whose receiver checks it against the policy (peer-session control) is mined in
// the mode the policy requires for it; the first relay's price sets the work within that
// mode. Sender and receiver then agree whatever mode the relay's assignment is in, where the
// relay's own mode is refused when it differs.
TEST(CommandPolicyClaims, TheRelayPriceSetsTheWorkNeverTheMode) {
  constexpr std::uint16_t CONTROL = 37;
  constexpr std::uint32_t QUANTUM = 16'384;
  const CommandPowPolicy express_policy = policy();
  const CommandPowPolicy normal_policy = policy({{"37", DifficultyRule::fixed(normal(4))}});
  struct Case {
    const char* name;
    const CommandPowPolicy* policy;
    Difficulty relay;
    std::uint64_t bytes;
    Difficulty expected;
  };
  const std::vector<Case> cases = {
      {"normal price, express command", &express_policy, normal(8), 1'000, express(11)},  // work 2,048
      {"normal price, two quanta", &express_policy, normal(8), QUANTUM + 1, express(12)},
      {"normal price above the express limit", &express_policy, normal(16, 10'000, 32'768), 1'000, express(32)},
      {"express price, express command", &express_policy, express(8), 100'000, express(11)},  // 7 quanta
      {"the default price", &express_policy, MINIMUM_EXPRESS_DIFFICULTY, 1'000, express(1)},
      {"express price, normal command", &normal_policy, express(8), 1'000, normal(2, 1, 64)},  // work 256 > 128
      {"cheap express price, normal command", &normal_policy, express(2), 1'000, normal(4)},    // the requirement
      {"normal price, normal command", &normal_policy, normal(8), QUANTUM * 2, normal(2, 4, 256)},
  };
  for (const Case& c : cases) {
    auto raised = c.policy->raise_claim(CONTROL, std::nullopt, std::nullopt, c.relay);
    ASSERT_TRUE(raised) << c.name << ": " << to_string(raised.error());
    const Difficulty mined = command_relay_difficulty(*raised, c.relay, QUANTUM, c.bytes);
    EXPECT_EQ(mined, c.expected) << c.name << ": t " << mined.t_cost << " m " << mined.m_cost << " n "
                                 << int(mined.n_bits) << (mined.is_express() ? " express" : " normal");
    EXPECT_EQ(error_text(c.policy->validate_claim(CONTROL, std::nullopt, std::nullopt, mined)), "ok") << c.name;
    EXPECT_EQ(relayed_difficulty(ModeSource::CommandPolicy, *raised, c.relay, QUANTUM, c.bytes), mined) << c.name;
    const Difficulty relay_mode = relayed_difficulty(ModeSource::RelayPrice, *raised, c.relay, QUANTUM, c.bytes);
    if (relay_mode.express != mined.express) {
      EXPECT_EQ(error_text(c.policy->validate_claim(CONTROL, std::nullopt, std::nullopt, relay_mode)),
                "proof-of-work mode differs from the required policy")
          << c.name;
    } else {
      EXPECT_EQ(relay_mode, mined) << c.name;
    }
  }
}

TEST(CommandPolicyHashCost, TheMostOneHashOfANamedDifficultyCosts) {
  EXPECT_EQ(policy().largest_hash_cost(), 8u);  // the floor and both handshakes: 1 pass over 8 KiB
  EXPECT_EQ(policy({{"7", DifficultyRule::fixed(normal(2, 40, 1'024))}, {"9", DifficultyRule::dynamic()}})
                .largest_hash_cost(),
            40'960u);
  auto heavy_handshake = CommandPowPolicy::create(normal(4, 3, 64), express(20));
  ASSERT_TRUE(heavy_handshake);
  EXPECT_EQ(heavy_handshake->largest_hash_cost(), 192u);
}

TEST(MergeMinimum, StrongerOfOneModeWithTheLongerHash) {
  EXPECT_EQ(merge_minimum(normal(4, 1, 8, 20, 1), normal(3, 2, 8, 24, 2)), normal(4, 1, 8, 24, 1));  // tie: first
  EXPECT_EQ(merge_minimum(normal(4, 1, 8, 32), normal(5, 1, 8, 16)), normal(5, 1, 8, 32));
  EXPECT_EQ(merge_minimum(normal(4), express(4)).error().kind, CommandPowPolicyError::Kind::ModeMismatch);
}

}  // namespace command_policy_test
}  // namespace relay_lib::pow
