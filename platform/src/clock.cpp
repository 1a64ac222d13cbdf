#include "platform/clock.hpp"

namespace platform {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
