/*
 * Prints a fatal message to stderr and aborts the process, so callers never resume.
 */
#include "brastack/usage.hpp"

#include <cstdio>
#include <cstdlib>

namespace brastack {

void usage_error(std::string_view message) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace brastack
