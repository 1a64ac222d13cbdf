// Splits arbitrary bytes into frames, walks every ACK range section and renders every
// frame and error, as the receive path and its logs would.

#include <cstddef>
#include <cstdint>

#include "veltra_proto/frame/frame.hpp"

using namespace veltra_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto iter = frame::Iter::make(platform::Bytes::copy_from(ByteView(data, size)));
  if (!iter) return 0;
  while (auto item = iter->next()) {
    if (!*item) {
      (void)frame::debug_string(item->error());
      (void)to_string(frame::to_transport_error(item->error()));
      break;
    }
    const frame::Frame& f = **item;
    (void)f.ty();
    (void)frame::debug_string(f);
    if (const auto* ack = f.get_if<frame::Ack>()) {
      // Validated ranges walk down without underflow and never overlap.
      auto ranges = ack->iter();
      std::uint64_t below = ack->largest + 1;
      while (auto range = ranges.next()) {
        if (range->empty() || range->end > below) __builtin_trap();
        below = range->start;
      }
    }
  }
  return 0;
}
