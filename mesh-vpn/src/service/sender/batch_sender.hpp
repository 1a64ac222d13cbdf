#pragma once
// The batch senders: one task per traffic class drains the outbound queue, keeps up to 16
// batch sends in flight and adds up what it sent. Every batch goes as one packet batch to
// its target over that device's verified circuit only: a failed send is logged and its
// packets dropped, never retried and never sent another way.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "service/sender/queue.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::mesh {
class MeshPool;
}

namespace mesh_vpn::service::sender {

// How many batch sends one sender keeps running at once (the queue's unretired batches per class).
inline constexpr std::size_t SENDS_IN_FLIGHT = MAX_BATCHES_PER_CLASS;

// What a batch sender asks of the mesh pool: one payload to the identity over its live
// session's circuit, with no other route and no retry.
class RoutedSend {
 public:
  virtual ~RoutedSend() = default;
  virtual platform::runtime::Task<VpnResult<void>> send_routed(std::string target,
                                                               std::vector<std::uint8_t> payload) const = 0;
};

// The mesh pool's circuit-only send.
std::shared_ptr<const RoutedSend> routed_send(std::shared_ptr<mesh::MeshPool> pool);

// A sender's totals; every addition saturates.
struct BatchStatistics {
  std::uint64_t batches = 0;
  std::uint64_t packets = 0;
  std::uint64_t ip_bytes = 0;
  std::uint64_t encoded_bytes = 0;

  void add(const BatchStatistics& other);
  // Logs the totals ("VPN packet batching stopped").
  void record() const;
  bool operator==(const BatchStatistics&) const = default;
};

// Encodes and sends one batch, then retires it (sent or not). The statistics count every
// encoded batch, delivered or not; an encoding error is the only error.
platform::runtime::Task<VpnResult<BatchStatistics>> send_batch(std::shared_ptr<const RoutedSend> send,
                                                               std::shared_ptr<telemetry::Telemetry> telemetry,
                                                               SelectedBatch batch);

// The sender of one class: success when cancelled (after closing the queue and logging its
// totals) or when it finds the queue closed; the error of a batch send otherwise.
platform::runtime::Task<VpnResult<void>> mesh_sender(std::shared_ptr<const RoutedSend> send,
                                                     std::shared_ptr<OutboundQueue> queue,
                                                     platform::runtime::CancellationToken cancel,
                                                     std::shared_ptr<telemetry::Telemetry> telemetry, unsigned lane);

}  // namespace mesh_vpn::service::sender
