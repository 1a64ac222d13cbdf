// A received stream split into its messages, in every mode: typed errors, no crash, and
// every message a view inside the stream's bytes or the batch's own copy.

#include <cstddef>
#include <cstdint>

#include "network/receiver/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvane_client_lib::network::receiver::split_frame;
  const platform::ByteView input(data, size);
  for (const bool batch_mode : {false, true}) {
    for (const bool bidirectional : {false, true}) {
      auto frame = split_frame(input, batch_mode, bidirectional);
      if (!frame) continue;
      std::size_t total = 0;
      for (const auto message : frame->messages) {
        for (const std::uint8_t byte : message) total += byte;  // touches every byte under ASan
      }
      (void)total;
    }
  }
  return 0;
}
