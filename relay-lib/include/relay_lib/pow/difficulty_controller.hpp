#pragma once
// What one local identity's relay connection currently requires, per relay.

#include <cstdint>
#include <expected>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

class DifficultyController {
 public:
  DifficultyController() = default;

  // Stores a valid difficulty and a work quantum (not 0) for the relay, replacing any.
  std::expected<void, PowError> set_relay_policy_for(std::string_view relay, const Difficulty& difficulty,
                                                     std::uint32_t work_quantum);
  void remove_relay_policy(std::string_view relay);
  // The stored difficulty, or the minimum express difficulty when there is none.
  Difficulty difficulty_for_relay(std::string_view relay) const;

 private:
  struct Policy {
    Difficulty difficulty;
    std::uint32_t work_quantum;
  };
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Policy, Hash, std::equal_to<>> policies_;
};

}  // namespace relay_lib::pow
