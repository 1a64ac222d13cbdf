#pragma once
// How long this process takes, on average, to mine at a difficulty: the expected number of
// attempts (2^n_bits) times what one attempt costs here. The cost of an attempt is measured
// once per process, on first use: a few thousand express attempts, and one Argon2 hash over
// 1 MiB whose time per KiB-pass scales to the difficulty's passes and memory. It takes a few
// milliseconds.

#include "platform/clock.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::pow {

// Saturates at the largest duration; an invalid difficulty is taken as it is written.
platform::Duration expected_mining_time(const Difficulty& difficulty);

}  // namespace relay_lib::pow
