#pragma once
// How much proof of work a message with a given relay command must carry. Senders raise
// their claim to the requirement; receivers refuse a claim below it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

// The channel handshake request (commands::CHANNEL_HANDSHAKE_REQUEST) alone depends on the
// handshake role.
enum class HandshakeRole : std::uint8_t { Relay, Client };

struct DifficultyRule {
  enum class Kind : std::uint8_t {
    Fixed,    // the command requires `difficulty`
    Dynamic,  // the command requires the dynamic difficulty the caller supplies, if any
    None,     // the command has no rule of its own
  };
  Kind kind = Kind::None;
  Difficulty difficulty{};  // meaningful for Fixed only

  static DifficultyRule fixed(const Difficulty& d) { return {Kind::Fixed, d}; }
  static DifficultyRule dynamic() { return {Kind::Dynamic, {}}; }
  static DifficultyRule none() { return {Kind::None, {}}; }

  bool operator==(const DifficultyRule&) const = default;
};

// The configured rules as written: command keys are texts until the policy reads them.
using CommandRuleTable = std::vector<std::pair<std::string, DifficultyRule>>;

struct CommandPowPolicyError {
  enum class Kind : std::uint8_t {
    InvalidPolicy,
    InvalidClaim,
    HandshakeRoleRequired,
    ModeMismatch,
    HashLengthBelowMinimum,
    WorkBelowMinimum,
  };
  Kind kind;
  std::string detail;  // InvalidPolicy, InvalidClaim
  Work claimed = 0;    // HashLengthBelowMinimum (a length), WorkBelowMinimum
  Work required = 0;

  bool operator==(const CommandPowPolicyError&) const = default;
};

std::string to_string(const CommandPowPolicyError& error);

// The stronger of two difficulties of one mode (ties keep a), with the larger hash length.
std::expected<Difficulty, CommandPowPolicyError> merge_minimum(const Difficulty& a, const Difficulty& b);

// Immutable once built; share it by reference counting.
class CommandPowPolicy {
 public:
  static std::expected<CommandPowPolicy, CommandPowPolicyError> create(const Difficulty& relay_handshake,
                                                                       const Difficulty& client_handshake,
                                                                       const CommandRuleTable& rules = {});

  std::expected<Difficulty, CommandPowPolicyError> required_difficulty(
      std::uint16_t command, std::optional<HandshakeRole> role, const std::optional<Difficulty>& dynamic) const;

  // The difficulty to mine: the claim when it is at least the requirement in the same
  // mode, else the requirement.
  std::expected<Difficulty, CommandPowPolicyError> raise_claim(std::uint16_t command, std::optional<HandshakeRole> role,
                                                               const std::optional<Difficulty>& dynamic,
                                                               const Difficulty& claim) const;

  std::expected<void, CommandPowPolicyError> validate_claim(std::uint16_t command, std::optional<HandshakeRole> role,
                                                            const std::optional<Difficulty>& dynamic,
                                                            const Difficulty& claim) const;

  // The most one hash of any difficulty this policy names costs (Difficulty::hash_cost):
  // the handshake difficulties, every fixed rule and the normal floor.
  std::uint64_t largest_hash_cost() const;

  const Difficulty& relay_handshake() const { return relay_handshake_; }
  const Difficulty& client_handshake() const { return client_handshake_; }

 private:
  CommandPowPolicy(const Difficulty& relay, const Difficulty& client) : relay_handshake_(relay), client_handshake_(client) {}

  std::unordered_map<std::uint16_t, DifficultyRule> rules_;
  Difficulty relay_handshake_;
  Difficulty client_handshake_;
};

}  // namespace relay_lib::pow
