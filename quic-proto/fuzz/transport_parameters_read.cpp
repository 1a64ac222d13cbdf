// Reads arbitrary transport parameters; whatever is accepted must write and read back to
// the same values.

#include <cstddef>
#include <cstdint>

#include "veltra_proto/transport_parameters.hpp"

using namespace veltra_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Side side = (data[0] & 1) != 0 ? Side::Server : Side::Client;
  auto params = TransportParameters::read(side, ByteView(data + 1, size - 1));
  if (!params) return 0;
  std::vector<std::uint8_t> written;
  params->write(written);
  auto again = TransportParameters::read(side, written);
  if (!again || !(*again == *params)) __builtin_trap();
  return 0;
}
