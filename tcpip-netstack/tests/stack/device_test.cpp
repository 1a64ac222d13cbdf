/*
 * Checks how a virtual device ties its two packet queues together: it hands up an inbound packet
 * only while it can also hold a slot in the outbound queue, and a send token turns such a slot
 * into one packet. The tests drive the device directly, with no stack running.
 */
#include "netstack_brastack/device.hpp"

#include <gtest/gtest.h>

namespace netstack_test {
namespace device_test {

namespace mpsc = platform::runtime::mpsc;
using netstack_brastack::device::Packet;
using netstack_brastack::device::VirtualDevice;

TEST(VirtualDevice, InputOnlyWithAnOutboundSlot) {
  auto [outbound_sender, outbound_receiver] = mpsc::channel<Packet>(1);
  auto [device, input] = VirtualDevice::create(outbound_sender, 4, 1500);
  ASSERT_TRUE(input.inbound_sender.try_send(Packet{0x45}));
  input.input_pending->store(true);
  auto taken = outbound_sender.try_reserve();  // the outbound queue's one slot
  ASSERT_TRUE(taken);
  EXPECT_FALSE(device.receive());
  EXPECT_TRUE(input.input_pending->load()) << "the packet still waits";
  // Overwriting the permit with an error destroys it and gives the slot back, so the packet left
  // waiting can now be received.
  taken = std::unexpected(mpsc::TrySendErrorKind::Full);
  auto packet = device.receive();
  ASSERT_TRUE(packet);
  EXPECT_EQ(*packet, Packet{0x45});
  {
    brastack::phy::TxToken token(device);  // the slot paired with the packet, dropped unused
  }
  EXPECT_EQ(outbound_sender.capacity(), 1u);
  EXPECT_FALSE(device.receive());
  EXPECT_FALSE(input.input_pending->load()) << "an empty queue clears the flag";
}

TEST(VirtualDevice, ATokenSendsExactlyItsLength) {
  auto [outbound_sender, outbound_receiver] = mpsc::channel<Packet>(2);
  auto [device, input] = VirtualDevice::create(outbound_sender, 4, 1500);
  auto token = brastack::phy::transmit(device);
  ASSERT_TRUE(token);
  // Only byte 0 is written here, so the zero expected at byte 39 shows that the rest of the buffer
  // goes out zeroed.
  std::move(*token).consume(40, [](std::span<std::uint8_t> buffer) { buffer[0] = 0x45; });
  auto sent = outbound_receiver.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), 40u);
  EXPECT_EQ((*sent)[0], 0x45);
  EXPECT_EQ((*sent)[39], 0);
}

}  // namespace device_test
}  // namespace netstack_test
