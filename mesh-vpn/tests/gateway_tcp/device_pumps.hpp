#pragma once
// The service's pumps as the gateway device's tests and benchmark drive it: a TUN's packets
// into the device, and what the device gives back out to the TUN.

#include <unistd.h>

#include <vector>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/task.hpp"
#include "userspace_gateway/device.hpp"

namespace mesh_vpn::userspace_gateway::device_tests {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;

// The device between a TUN and its own tasks, as the service's pumps would drive it.
inline rt::Task<void> pump_into_device(rt::AsyncFd* tun, UserSpaceGatewayDevice* device) {
  Bytes buffer(65536);
  const int fd = tun->fd();
  for (;;) {
    auto reading = tun->io(rt::Interest::Readable, [fd, &buffer] { return ::read(fd, buffer.data(), buffer.size()); });
    auto got = co_await std::move(reading);
    if (!got) co_return;
    Bytes packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    auto sending = device->send(std::move(packet));
    (void)co_await std::move(sending);  // a refused packet is dropped, as the pump does
  }
}

inline rt::Task<void> pump_out_of_device(UserSpaceGatewayDevice* device, rt::AsyncFd* tun) {
  const int fd = tun->fd();
  for (;;) {
    auto next = device->receive_packet();
    auto packet = co_await std::move(next);
    if (!packet) co_return;
    auto writing = tun->io(rt::Interest::Writable,
                           [fd, &packet] { return ::write(fd, packet->packet.data(), packet->packet.size()); });
    (void)co_await std::move(writing);
  }
}

}  // namespace mesh_vpn::userspace_gateway::device_tests
