// Payloads from the mesh onto the lanes: each input record is one payload (a sender byte, a
// length byte, the bytes). Dispatch never refuses while the lanes are open, every payload is
// either queued or counted as dropped, no lane holds more than its capacity, and the pump
// then receives every queued control and data payload, never more than eight control
// payloads in a row ahead of older packet data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/payloads.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace payload_dispatch_fuzz {

namespace mesh = mesh_vpn::mesh;
namespace rt = platform::runtime;

bool is_control(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && bytes[4] == 'K' && bytes[5] == 'M' && bytes[6] == 'V' && bytes[7] == 'C';
}

// `data_sequences`: the arrival numbers of the queued packet data, ascending.
rt::Task<void> drain_in_order(mesh::IncomingPayloads& payloads, std::size_t expected,
                              std::vector<std::uint64_t> data_sequences) {
  std::size_t next_data = 0;     // index of the oldest data payload not yet handed out
  std::size_t ahead = 0;         // control handed out in a row ahead of older waiting data
  std::uint64_t last_control = 0;
  bool any_control = false;
  for (std::size_t i = 0; i < expected; ++i) {
    auto receiving = payloads.recv_control_first(true);
    auto got = co_await std::move(receiving);
    if (!got) __builtin_trap();
    if (is_control(got->payload)) {
      if (any_control && got->sequence <= last_control) __builtin_trap();  // each lane in order
      any_control = true;
      last_control = got->sequence;
      if (next_data < data_sequences.size() && data_sequences[next_data] < got->sequence) ++ahead;
      if (ahead > mesh::CONTROL_STREAK_LIMIT) __builtin_trap();
    } else {
      if (next_data >= data_sequences.size() || got->sequence != data_sequences[next_data]) __builtin_trap();
      ++next_data;
      ahead = 0;
    }
  }
  if (payloads.control_queued() != 0 || payloads.data_queued() != 0) __builtin_trap();
}

}  // namespace payload_dispatch_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace payload_dispatch_fuzz;
  auto telemetry = mesh_vpn::telemetry::Telemetry::create(platform::system_clock());
  auto [senders, payloads] = mesh::payload_lanes();
  std::size_t dispatched = 0;
  std::size_t at = 0;
  std::vector<std::uint64_t> data_sequences;
  while (at + 2 <= size) {
    const std::string sender(1, static_cast<char>('a' + data[at] % 3));
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    std::vector<std::uint8_t> bytes(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    const std::size_t data_before = payloads.data_queued();
    if (!mesh::dispatch_received_payload(sender, std::move(bytes), {}, senders, *telemetry)) __builtin_trap();
    if (payloads.data_queued() > data_before) data_sequences.push_back(dispatched);  // arrival numbers count from 0
    ++dispatched;
  }
  const std::size_t control = payloads.control_queued();
  const std::size_t data_queued = payloads.data_queued();
  const std::size_t management = payloads.management().size();
  if (control > mesh::CONTROL_LANE_CAPACITY || data_queued > mesh::DATA_LANE_CAPACITY ||
      management > mesh::MANAGEMENT_LANE_CAPACITY) {
    __builtin_trap();
  }
  auto sharing = payloads.take_sharing(std::nullopt);
  if (!sharing) __builtin_trap();
  const std::size_t queued = control + data_queued + management + sharing->first.size() + sharing->second.size();
  if (queued + telemetry->dropped.load() != dispatched) __builtin_trap();
  auto runtime = rt::Runtime::current_thread({});
  runtime.block_on(drain_in_order(payloads, control + data_queued, std::move(data_sequences)));
  return 0;
}
