#include "relay_lib/pow/command_policy.hpp"

#include <algorithm>

#include "relay_lib/commands.hpp"

namespace relay_lib::pow {
namespace {

using Error = CommandPowPolicyError;
using Kind = CommandPowPolicyError::Kind;

constexpr std::uint8_t REQUIRED_HASH_LEN = 32;

std::unexpected<Error> invalid_policy(std::string text) { return std::unexpected(Error{Kind::InvalidPolicy, std::move(text)}); }

std::unexpected<Error> mode_mismatch() { return std::unexpected(Error{Kind::ModeMismatch, {}}); }

// Decimal digits with at most one leading "+", up to 65,535.
std::optional<std::uint16_t> parse_command(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Difficulty with_hash_len(Difficulty d, std::uint8_t hash_len) {
  d.hash_len_chars = hash_len;
  return d;
}

const Difficulty& floor_of(PowMode mode) {
  return mode == PowMode::Express ? MINIMUM_EXPRESS_DIFFICULTY : MINIMUM_NORMAL_DIFFICULTY;
}

std::expected<void, Error> validate_claim_difficulty(const Difficulty& claim) {
  if (auto valid = claim.validate_runtime(); !valid)
    return std::unexpected(Error{Kind::InvalidClaim, to_string(valid.error())});
  return {};
}

}  // namespace

std::string to_string(const CommandPowPolicyError& error) {
  switch (error.kind) {
    case Kind::InvalidPolicy: return "invalid configured proof-of-work policy: " + error.detail;
    case Kind::InvalidClaim: return "invalid claimed proof-of-work difficulty: " + error.detail;
    case Kind::HandshakeRoleRequired: return "handshake role is required for the handshake command";
    case Kind::ModeMismatch: return "proof-of-work mode differs from the required policy";
    case Kind::HashLengthBelowMinimum:
      return "claimed proof-of-work hash length " + to_decimal(error.claimed) + " is below required " +
             to_decimal(error.required);
    case Kind::WorkBelowMinimum:
      return "claimed proof-of-work " + to_decimal(error.claimed) + " is below required " + to_decimal(error.required);
  }
  return {};
}

std::expected<Difficulty, CommandPowPolicyError> merge_minimum(const Difficulty& a, const Difficulty& b) {
  if (a.express != b.express) return mode_mismatch();
  const Difficulty& stronger = b.integer_work() > a.integer_work() ? b : a;
  return with_hash_len(stronger, std::max(a.hash_len_chars, b.hash_len_chars));
}

std::expected<CommandPowPolicy, CommandPowPolicyError> CommandPowPolicy::create(const Difficulty& relay_handshake,
                                                                               const Difficulty& client_handshake,
                                                                               const CommandRuleTable& rules) {
  if (auto valid = relay_handshake.validate_runtime(); !valid)
    return invalid_policy("relay handshake difficulty is invalid: " + to_string(valid.error()));
  if (auto valid = client_handshake.validate_runtime(); !valid)
    return invalid_policy("client handshake difficulty is invalid: " + to_string(valid.error()));
  CommandPowPolicy policy(relay_handshake, client_handshake);
  for (const auto& [key, rule] : rules) {
    auto command = parse_command(key);
    if (!command) return invalid_policy("command key '" + key + "' is not a valid u16");
    if (rule.kind == DifficultyRule::Kind::Fixed) {
      if (auto valid = rule.difficulty.validate_runtime(); !valid)
        return invalid_policy("command " + std::to_string(*command) +
                              " fixed difficulty is invalid: " + to_string(valid.error()));
    }
    if (!policy.rules_.emplace(*command, rule).second)
      return invalid_policy("command " + std::to_string(*command) + " has duplicate configured rules");
  }
  return policy;
}

std::expected<Difficulty, CommandPowPolicyError> CommandPowPolicy::required_difficulty(
    std::uint16_t command, std::optional<HandshakeRole> role, const std::optional<Difficulty>& dynamic) const {
  std::optional<Difficulty> base;
  if (command == commands::CHANNEL_HANDSHAKE_REQUEST) {
    if (!role) return std::unexpected(Error{Kind::HandshakeRoleRequired, {}});
    base = *role == HandshakeRole::Relay ? relay_handshake_ : client_handshake_;
  }
  // Without a base, a command that asks for nothing gets the minimum express difficulty.
  const Difficulty fallback = base.value_or(MINIMUM_EXPRESS_DIFFICULTY);
  auto combine = [&](const Difficulty& d) -> std::expected<Difficulty, Error> {
    if (base) return merge_minimum(*base, d);
    return d;
  };

  std::expected<Difficulty, Error> intermediate = fallback;
  auto rule = rules_.find(command);
  if (rule != rules_.end()) {
    switch (rule->second.kind) {
      case DifficultyRule::Kind::None: break;
      case DifficultyRule::Kind::Fixed: intermediate = combine(rule->second.difficulty); break;
      case DifficultyRule::Kind::Dynamic:
        if (!dynamic) break;
        if (auto valid = dynamic->validate_runtime(); !valid)
          return invalid_policy("command " + std::to_string(command) +
                                " dynamic difficulty is invalid: " + to_string(valid.error()));
        intermediate = combine(*dynamic);
        break;
    }
  }
  if (!intermediate) return intermediate;

  const Difficulty& floor = floor_of(intermediate->express);
  const Difficulty& chosen = intermediate->integer_work() > floor.integer_work() ? *intermediate : floor;
  return with_hash_len(chosen, std::max(intermediate->hash_len_chars, REQUIRED_HASH_LEN));
}

std::expected<Difficulty, CommandPowPolicyError> CommandPowPolicy::raise_claim(std::uint16_t command,
                                                                             std::optional<HandshakeRole> role,
                                                                             const std::optional<Difficulty>& dynamic,
                                                                             const Difficulty& claim) const {
  if (auto valid = validate_claim_difficulty(claim); !valid) return std::unexpected(valid.error());
  auto required = required_difficulty(command, role, dynamic);
  if (!required) return required;
  if (claim.express != required->express) return *required;
  const Difficulty& chosen = claim.integer_work() >= required->integer_work() ? claim : *required;
  return with_hash_len(chosen, std::max(claim.hash_len_chars, required->hash_len_chars));
}

std::expected<void, CommandPowPolicyError> CommandPowPolicy::validate_claim(std::uint16_t command,
                                                                          std::optional<HandshakeRole> role,
                                                                          const std::optional<Difficulty>& dynamic,
                                                                          const Difficulty& claim) const {
  if (auto valid = validate_claim_difficulty(claim); !valid) return valid;
  auto required = required_difficulty(command, role, dynamic);
  if (!required) return std::unexpected(required.error());
  if (claim.express != required->express) return mode_mismatch();
  if (claim.hash_len_chars < required->hash_len_chars)
    return std::unexpected(Error{Kind::HashLengthBelowMinimum, {}, claim.hash_len_chars, required->hash_len_chars});
  if (claim.integer_work() < required->integer_work())
    return std::unexpected(Error{Kind::WorkBelowMinimum, {}, claim.integer_work(), required->integer_work()});
  return {};
}

std::uint64_t CommandPowPolicy::largest_hash_cost() const {
  std::uint64_t most = std::max(
      {MINIMUM_NORMAL_DIFFICULTY.hash_cost(), relay_handshake_.hash_cost(), client_handshake_.hash_cost()});
  for (const auto& [command, rule] : rules_) {
    if (rule.kind == DifficultyRule::Kind::Fixed) most = std::max(most, rule.difficulty.hash_cost());
  }
  return most;
}

}  // namespace relay_lib::pow
