// The difficulty wire form: a mode byte followed by the 13-byte field (or anything else).
#include <cstdint>
#include <cstdlib>

#include "relay_lib/pow/difficulty.hpp"

using relay_lib::pow::Difficulty;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const platform::ByteView wire(data + 1, size - 1);
  auto decoded = Difficulty::from_wire(wire, data[0]);
  if (!decoded) return 0;
  // Whatever decodes is valid, and writes back the bytes it was read from.
  if (!decoded->validate_runtime() || data[0] > 1) std::abort();
  const auto written = decoded->to_wire();
  for (std::size_t i = 0; i < written.size(); ++i)
    if (written[i] != wire[i]) std::abort();
  if (!(decoded->work() >= 2.0)) std::abort();
  return 0;
}
