#pragma once
// The most proof of work the client checks on a block it received: the largest express
// difficulty, or the largest a relay may assign in normal mode, whichever is more. A claim
// above it is refused unhashed, so a sender cannot make the client spend the largest
// Argon2 cost on one block.

#include "relay_lib/pow/difficulty.hpp"

namespace korvane_client_lib::client {

relay_lib::pow::Work received_pow_ceiling();

}  // namespace korvane_client_lib::client
