#pragma once
// The packet device under the stack's interface: inbound packets from a bounded queue that
// the packet input fills, outbound packets into the stack's outbound queue. An inbound
// packet is handed out only together with a reserved outbound slot, so that its reply can
// always go; while the outbound queue is full the device takes no input.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "brastack/phy/device.hpp"
#include "netstack_brastack/io_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace netstack_brastack::device {

using Packet = std::vector<std::uint8_t>;

// What the packet input keeps of the device: the sending end of its inbound queue, the flag
// that says a packet waits, and how many packets the device has taken in, so that the packet
// input knows which of those it queued are still waiting.
struct DeviceInput {
  platform::runtime::mpsc::Sender<Packet> inbound_sender;
  std::shared_ptr<std::atomic<bool>> input_pending;
  std::shared_ptr<std::atomic<std::uint64_t>> taken = std::make_shared<std::atomic<std::uint64_t>>(0);
};

class VirtualDevice final : public brastack::phy::Device {
 public:
  static std::pair<VirtualDevice, DeviceInput> create(platform::runtime::mpsc::Sender<Packet> outbound_sender,
                                                      std::size_t inbound_capacity, std::size_t mtu);

  VirtualDevice(VirtualDevice&&) noexcept = default;

  brastack::phy::DeviceCapabilities capabilities() const override;
  std::optional<std::vector<std::uint8_t>> receive() override;
  bool reserve_slot() override;
  void send_in_slot(std::size_t length, brastack::FunctionRef<void(std::span<std::uint8_t>)> fill) override;
  void release_slot() override;

  // Waits until the outbound queue has a free slot; broken pipe when it is closed.
  platform::runtime::Task<std::expected<void, IoError>> wait_for_transmit_capacity();
  bool has_transmit_capacity() const noexcept { return outbound_sender_.capacity() > 0; }
  bool input_pending() const noexcept { return input_pending_->load(std::memory_order_acquire); }
  const platform::runtime::mpsc::Sender<Packet>& outbound_sender() const noexcept { return outbound_sender_; }

 private:
  VirtualDevice(platform::runtime::mpsc::Receiver<Packet> inbound,
                platform::runtime::mpsc::Sender<Packet> outbound_sender,
                std::shared_ptr<std::atomic<bool>> pending, std::shared_ptr<std::atomic<std::uint64_t>> taken,
                std::size_t mtu);

  platform::runtime::mpsc::Receiver<Packet> inbound_;
  platform::runtime::mpsc::Sender<Packet> outbound_sender_;
  std::shared_ptr<std::atomic<bool>> input_pending_;
  std::shared_ptr<std::atomic<std::uint64_t>> taken_;
  std::size_t mtu_;
  // Reserved outbound slots; they are interchangeable, so the newest is used first.
  std::vector<platform::runtime::mpsc::Permit<Packet>> reserved_;
};

}  // namespace netstack_brastack::device
