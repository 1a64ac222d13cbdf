// Walks arbitrary bytes as a TCP option list, as the segment parser does, and re-emits each
// option that parses.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brastack/wire/tcp.hpp"

using namespace brastack::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView rest(data, size);
  while (!rest.empty()) {
    auto parsed = tcp::Option::parse(rest);
    if (!parsed) break;
    const auto& [after, option] = *parsed;
    if (after.size() >= rest.size()) __builtin_trap();  // every option consumes bytes
    std::vector<std::uint8_t> buffer(option.buffer_len());
    if (!option.emit(buffer).empty()) __builtin_trap();
    if (option.kind == tcp::Option::Kind::EndOfList) break;
    rest = after;
  }
  return 0;
}
