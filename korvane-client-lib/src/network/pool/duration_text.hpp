#pragma once
// Durations in the texts of the engine's errors: the largest unit that keeps the value at
// least 1, with the fraction written out when there is one ("15s", "1.5s", "250ms").

#include <string>

#include "platform/clock.hpp"

namespace korvane_client_lib::network::pool {

std::string duration_text(platform::Duration duration);

}  // namespace korvane_client_lib::network::pool
