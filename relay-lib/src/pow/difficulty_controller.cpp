#include "relay_lib/pow/difficulty_controller.hpp"

#include <mutex>

namespace relay_lib::pow {

std::expected<void, PowError> DifficultyController::set_relay_policy_for(std::string_view relay,
                                                                         const Difficulty& difficulty,
                                                                         std::uint32_t work_quantum) {
  if (auto valid = difficulty.validate_runtime(); !valid) return valid;
  if (work_quantum == 0) return std::unexpected(PowError{PowError::Kind::ZeroWorkQuantum});
  std::unique_lock guard(lock_);
  policies_.insert_or_assign(std::string(relay), Policy{difficulty, work_quantum});
  return {};
}

void DifficultyController::remove_relay_policy(std::string_view relay) {
  std::unique_lock guard(lock_);
  if (auto found = policies_.find(relay); found != policies_.end()) policies_.erase(found);
}

Difficulty DifficultyController::difficulty_for_relay(std::string_view relay) const {
  std::shared_lock guard(lock_);
  auto found = policies_.find(relay);
  return found == policies_.end() ? MINIMUM_EXPRESS_DIFFICULTY : found->second.difficulty;
}

}  // namespace relay_lib::pow
