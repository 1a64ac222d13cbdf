// Parses arbitrary bytes as a TCP segment, with and without checksum verification, and
// re-emits what parses: the emitter must reproduce every field it writes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brastack/wire/tcp.hpp"

using namespace brastack::wire;

// Takes a segment through parse, emit and parse again, then compares the two parsed forms. The
// first parse verifies the checksum and its result is dropped; the second ignores it, so input
// with a wrong checksum still reaches the emitter. The addresses are fixed because the TCP
// checksum covers them, and every call must use the same pair.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ip::Address source = ip::Ipv4Address::of(10, 77, 0, 2);
  const ip::Address destination = ip::Ipv4Address::of(192, 168, 1, 10);
  const ByteView segment(data, size);
  (void)tcp::Repr::parse(segment, source, destination, ChecksumCapabilities{});
  auto parsed = tcp::Repr::parse(segment, source, destination, ChecksumCapabilities::ignored());
  if (!parsed) return 0;
  (void)parsed->to_string();
  std::vector<std::uint8_t> buffer(parsed->buffer_len());
  parsed->emit(buffer, source, destination, ChecksumCapabilities{});
  // This parse verifies, so it succeeds only if the emitter wrote a valid checksum.
  auto again = tcp::Repr::parse(buffer, source, destination, ChecksumCapabilities{});
  if (!again) __builtin_trap();
  // Payloads are compared by length, the other listed fields by value.
  if (again->src_port != parsed->src_port || again->dst_port != parsed->dst_port ||
      again->control != parsed->control || again->seq_number != parsed->seq_number ||
      again->ack_number != parsed->ack_number || again->window_len != parsed->window_len ||
      again->max_seg_size != parsed->max_seg_size || again->window_scale != parsed->window_scale ||
      again->sack_permitted != parsed->sack_permitted || again->timestamp != parsed->timestamp ||
      again->payload.size() != parsed->payload.size()) {
    __builtin_trap();
  }
  return 0;
}
