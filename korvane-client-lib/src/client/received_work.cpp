#include "korvane_client_lib/client/received_work.hpp"

#include <algorithm>

#include "relay_lib/pow/difficulty_scaler.hpp"

namespace korvane_client_lib::client {

relay_lib::pow::Work received_pow_ceiling() {
  static const relay_lib::pow::Work ceiling =
      std::max(relay_lib::pow::two_to_the(relay_lib::pow::MAX_EXPRESS_N_BITS),
               relay_lib::pow::maximum_scaled_difficulty().integer_work());
  return ceiling;
}

}  // namespace korvane_client_lib::client
