/*
 * Moves raw packets between the inbound and outbound queues for code that polls the device. An
 * outbound slot is reserved before a packet is taken in or a transmission begins, and it waits in
 * reserved_ until send_in_slot fills it or release_slot gives it back. Each successful receive or
 * reserve_slot therefore has to be matched by one of those two calls.
 */
#include "netstack_brastack/device.hpp"

#include "brastack/usage.hpp"

namespace netstack_brastack::device {

namespace mpsc = platform::runtime::mpsc;

VirtualDevice::VirtualDevice(mpsc::Receiver<Packet> inbound, mpsc::Sender<Packet> outbound_sender,
                             std::shared_ptr<std::atomic<bool>> pending,
                             std::shared_ptr<std::atomic<std::uint64_t>> taken, std::size_t mtu)
    : inbound_(std::move(inbound)),
      outbound_sender_(std::move(outbound_sender)),
      input_pending_(std::move(pending)),
      taken_(std::move(taken)),
      mtu_(mtu) {
  reserved_.reserve(4);
}

std::pair<VirtualDevice, DeviceInput> VirtualDevice::create(mpsc::Sender<Packet> outbound_sender,
                                                            std::size_t inbound_capacity, std::size_t mtu) {
  auto [sender, receiver] = mpsc::channel<Packet>(inbound_capacity);
  // The device and the input half share this flag and the counter below, so each side sees what
  // the other stores.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  return {VirtualDevice(std::move(receiver), std::move(outbound_sender), pending, taken, mtu),
          DeviceInput{std::move(sender), pending, taken}};
}

brastack::phy::DeviceCapabilities VirtualDevice::capabilities() const {
  return brastack::phy::DeviceCapabilities{mtu_, std::nullopt, brastack::wire::ChecksumCapabilities{}};
}

std::optional<std::vector<std::uint8_t>> VirtualDevice::receive() {
  // The slot comes before the packet: with the outbound queue full, the packet stays queued
  // inbound instead of being taken with no room for an answer.
  auto slot = outbound_sender_.try_reserve();
  if (!slot) return std::nullopt;
  auto packet = inbound_.try_recv();
  if (!packet) {
    // Cleared only when the inbound queue yields nothing; the earlier return for a full outbound
    // queue leaves the flag as it was.
    input_pending_->store(false, std::memory_order_release);
    return std::nullopt;  // the slot goes back
  }
  reserved_.push_back(std::move(*slot));
  taken_->fetch_add(1, std::memory_order_release);
  return std::move(*packet);
}

bool VirtualDevice::reserve_slot() {
  auto slot = outbound_sender_.try_reserve();
  if (!slot) return false;
  reserved_.push_back(std::move(*slot));
  return true;
}

void VirtualDevice::send_in_slot(std::size_t length,
                                 brastack::FunctionRef<void(std::span<std::uint8_t>)> fill) {
  if (reserved_.empty()) brastack::usage_error("a transmit token without a reserved slot");
  Packet packet(length, 0);
  fill(packet);
  mpsc::Permit<Packet> slot = std::move(reserved_.back());
  reserved_.pop_back();
  std::move(slot).send(std::move(packet));
}

void VirtualDevice::release_slot() {
  if (reserved_.empty()) brastack::usage_error("a transmit token without a reserved slot");
  reserved_.pop_back();
}

platform::runtime::Task<std::expected<void, IoError>> VirtualDevice::wait_for_transmit_capacity() {
  // The slot is dropped on return, so success only says there was room: the caller still has to
  // reserve one and may find the queue full again.
  auto slot = co_await outbound_sender_.reserve();
  if (!slot) co_return std::unexpected(IoError::broken_pipe("channel closed"));
  co_return std::expected<void, IoError>{};
}

}  // namespace netstack_brastack::device
