#pragma once
// The packet device under the interface: whole IP packets, no link layer. The device hands
// out an inbound packet only together with a reserved outbound slot, so that its reply can
// always be sent; a slot that is not used goes back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "brastack/function_ref.hpp"
#include "brastack/wire/checksum.hpp"

namespace brastack::phy {

struct DeviceCapabilities {
  std::size_t max_transmission_unit = 1500;
  std::optional<std::size_t> max_burst_size;
  wire::ChecksumCapabilities checksum;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceCapabilities capabilities() const = 0;
  // The next inbound packet with one outbound slot reserved for it, or nothing when no
  // packet waits or no slot is free.
  virtual std::optional<std::vector<std::uint8_t>> receive() = 0;
  // Reserves one outbound slot without waiting.
  virtual bool reserve_slot() = 0;
  // Fills a reserved slot with a zero-filled buffer of `length` bytes written by `fill`.
  virtual void send_in_slot(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) = 0;
  // Gives a reserved slot back unused.
  virtual void release_slot() = 0;
};

// One reserved outbound slot; dropping it unused gives the slot back.
class TxToken {
 public:
  explicit TxToken(Device& device) noexcept : device_(&device) {}
  TxToken(TxToken&& other) noexcept : device_(std::exchange(other.device_, nullptr)) {}
  TxToken& operator=(TxToken&&) = delete;
  ~TxToken() {
    if (device_ != nullptr) device_->release_slot();
  }
  void consume(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) && {
    std::exchange(device_, nullptr)->send_in_slot(length, fill);
  }

 private:
  Device* device_;
};

// The transmit token of a free slot, or nothing.
inline std::optional<TxToken> transmit(Device& device) {
  if (!device.reserve_slot()) return std::nullopt;
  return TxToken(device);
}

}  // namespace brastack::phy
