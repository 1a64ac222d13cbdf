// A relay's bandwidth assignment as received.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/bandwidth/assignment.hpp"

using namespace relay_lib::bandwidth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_assignment({data, size});
  if (!decoded) return 0;
  (void)decoded->validate_bounds();
  // What decodes writes back to a table that decodes to the same record.
  auto again = decode_assignment(encode_assignment(*decoded));
  if (!again || *again != *decoded) std::abort();
  return 0;
}
