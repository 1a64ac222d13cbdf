// Feeds arbitrary bytes to a recipient as a session establishment: every check up to the
// signature must refuse them cleanly (a forged establishment never carries a valid one).

#include <cstddef>
#include <cstdint>

#include "session_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto accepted = session_fixture::pending().accept(session_fixture::recipient(), platform::ByteView(data, size));
  if (accepted) __builtin_trap();  // nobody but the owner can sign
  return 0;
}
