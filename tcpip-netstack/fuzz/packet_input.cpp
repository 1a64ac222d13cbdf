// Arbitrary bytes as a device's packet: the pipe's checks and filters, the packet input's
// checks and SYN validation, and the UDP read half's decoding.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netstack_brastack/stack.hpp"
#include "netstack_brastack/udp.hpp"
#include "tcp/packet_input.hpp"

using namespace netstack_brastack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static stack::BuiltStack built = [] {
    auto stack = std::move(stack::StackBuilder().enable_tcp(true).enable_udp(true).enable_icmp(true)).build();
    if (!stack) __builtin_trap();
    return std::move(*stack);
  }();
  std::vector<std::uint8_t> packet(data, data + size);
  // Admission checks a SYN only once it can answer it: here always.
  if (const auto inspection = tcp::packet_input::inspect(packet);
      inspection.kind == tcp::packet_input::Inspection::Kind::Syn) {
    (void)tcp::packet_input::validate_initial_syn(packet, inspection.segment);
  }
  (void)udp::ReadHalf::decode(packet);
  auto& sink = built.stack.sink();
  if (sink.start_send(std::move(packet))) {
    // Nobody drains the queues: a full one leaves the packet pending, and the next input
    // replaces it.
    (void)sink.try_flush();
  }
  return 0;
}
