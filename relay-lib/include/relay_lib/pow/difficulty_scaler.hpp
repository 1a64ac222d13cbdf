#pragma once
// Turning a relay's price of work into the difficulty of a concrete message: scaling by
// message size, and stretching a normal difficulty to a multiple of its work.

#include <cstdint>

#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

// Multiplies the work of a difficulty by a factor (below 1 counts as 1). Express bases
// gain zero bits; normal bases get new Argon2 costs from a small search that keeps the
// bit count near its preferred value and the costs near a balanced memory and time.
class DifficultyScaler {
 public:
  explicit DifficultyScaler(double factor) : factor_(factor) {}

  Difficulty get_difficulty_for(const Difficulty& base) const;

 private:
  double factor_;
};

// The minimum normal difficulty scaled by 10^12: the largest work any bandwidth
// assignment may ask for (t_cost 10,000, m_cost 32,768, p_cost 4, n_bits 13).
const Difficulty& maximum_scaled_difficulty();

// The difficulty for sending `bytes` through a relay that prices one `work_quantum`
// (not 0) of bytes at `relay`; a floor of the same mode bounds it from below.
Difficulty effective_relay_difficulty(const Difficulty& floor, const Difficulty& relay, std::uint32_t work_quantum,
                                      std::uint64_t bytes);

// Who fixes the proof-of-work mode of a message sent through a relay. A relay prices what it
// carries in its own mode; a command that its receiver checks against the command policy
// (peer-session control) keeps the mode the policy requires for it, and the relay's price
// only sets the work within that mode.
enum class ModeSource : std::uint8_t { RelayPrice, CommandPolicy };

// The difficulty for sending `bytes` of such a command through a relay that prices one
// `work_quantum` (not 0) at `relay`: in the mode of `required` (the policy's requirement for
// the command, raised by the sender's claim), at the relay's work per quantum carried over to
// that mode, and never below `required`. Equals effective_relay_difficulty when the modes agree.
Difficulty command_relay_difficulty(const Difficulty& required, const Difficulty& relay, std::uint32_t work_quantum,
                                    std::uint64_t bytes);

// effective_relay_difficulty or command_relay_difficulty, as `source` says.
Difficulty relayed_difficulty(ModeSource source, const Difficulty& floor, const Difficulty& relay,
                              std::uint32_t work_quantum, std::uint64_t bytes);

// The most one hash can cost (Difficulty::hash_cost) at the difficulty that
// effective_relay_difficulty gives any message of at most `bytes` at this relay difficulty
// and quantum, floors aside; never below the real figure. 0 for an express relay difficulty.
std::uint64_t largest_scaled_hash_cost(const Difficulty& relay, std::uint32_t work_quantum,
                                       std::uint64_t bytes);

}  // namespace relay_lib::pow
