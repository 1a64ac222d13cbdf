// The FlatBuffers verifier wrapper on the test schema: any bytes are refused with a typed
// error or verified, and a verified record can be read in full without leaving the buffer.
#include <cstdint>
#include <cstdlib>

#include "../tests/flatbuffers/verify_test_reader.hpp"
#include "platform/flatbuffers_verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView input(data, size);
  const platform::VerifyLimits limits{.max_bytes = 1 << 16, .max_depth = 16, .max_tables = 10'000};
  auto record = platform::verify_buffer<platform_test::Node>(input, limits);
  // Leaving unpaired single unions to the decoder only widens what is accepted, and what
  // it lets through is still safe to read.
  platform::VerifyLimits unpaired = limits;
  unpaired.pair_single_unions = false;
  auto lenient = platform::verify_buffer<platform_test::Node>(input, unpaired);
  if (record && !lenient) std::abort();
  if (lenient) {
    volatile std::uint64_t sink = platform_test::read_everything(**lenient);
    (void)sink;
  }
  if (!record) {
    if (platform::to_string(record.error()).empty()) std::abort();
    return 0;
  }
  volatile std::uint64_t sink = platform_test::read_everything(**record);
  (void)sink;
  // The identifier requirement only ever narrows what is accepted.
  auto with_identifier = platform::verify_buffer<platform_test::Node>(input, limits, platform::FileIdentifier("PTVN"));
  if (!with_identifier && with_identifier.error() != platform::VerifyError::WrongIdentifier) std::abort();
  return 0;
}
