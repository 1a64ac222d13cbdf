// A device that goes silent with more downloads open than its send allowance carries at once:
// every one of its connections is given up at the bound, whether its data was sent and goes
// unanswered or waits behind the allowance with nothing of it sent.

#include <gtest/gtest.h>

#include <vector>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "brastack/socket/tcp.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace silent_device_test {

namespace rt = platform::runtime;
using netstack_brastack::tcp::TcpStream;

constexpr std::size_t CONNECTIONS = 8;
// Far more than the allowance of a device that has taken nothing yet (its startup window).
constexpr std::size_t DOWNLOAD_BYTES = 256 * 1024;
// What the stack may take beyond the bound: its first re-sends, one RTO after the data went.
constexpr auto GRACE = std::chrono::seconds(10);
const auto BOUND = std::chrono::seconds(brastack::socket::tcp::SILENT_PEER_LIMIT.total_micros() / 1000000);

// The device's connections, opened one after another, and the stack's side of each.
struct Downloads {
  std::vector<DeviceConnection> devices;
  std::vector<TcpStream> streams;
};

Task<bool> open_downloads(netstack_brastack::stack::BuiltStack& built, Downloads& downloads) {
  downloads.streams.reserve(CONNECTIONS);
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
    device.device.port = static_cast<std::uint16_t>(DEVICE.port + i);
    if (!co_await device.open()) co_return false;
    auto stream = co_await built.listener->accept();
    if (!stream) co_return false;
    downloads.devices.push_back(device);
    downloads.streams.push_back(std::move(*stream));
  }
  co_return true;
}

// What the stack sends towards a device whose link is gone.
Task<void> drop_everything(netstack_brastack::stack::StackStream* stream) {
  for (;;) {
    auto next = stream->next();
    if (!co_await std::move(next)) co_return;
  }
}

Task<void> every_connection_of_a_silent_device_is_given_up_at_the_bound() {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  Downloads downloads;
  CO_ASSERT_TRUE(co_await open_downloads(built, downloads));
  // The device's link goes now: it takes nothing of what the stack starts sending.
  auto dropping = rt::spawn(drop_everything(&built.stack.stream()));
  const std::vector<std::uint8_t> download(DOWNLOAD_BYTES, 'd');
  std::vector<rt::JoinHandle<std::expected<void, netstack_brastack::IoError>>> writers;
  for (TcpStream& stream : downloads.streams) writers.push_back(rt::spawn(stream.write_all(download)));
  const auto went = rt::now();

  co_await rt::sleep_until(went + BOUND - std::chrono::seconds(1));
  for (const TcpStream& stream : downloads.streams) EXPECT_FALSE(stream.is_lost()) << "given up before the bound";
  std::size_t given_up = 0;
  for (TcpStream& stream : downloads.streams) {
    if (co_await rt::timeout_at(went + BOUND + GRACE, stream.lost())) ++given_up;
  }
  EXPECT_EQ(given_up, CONNECTIONS) << "given up within the bound";
  for (auto& writer : writers) writer.abort();
  dropping.abort();
  runner.abort();
}

TEST(StackSilentDevice, EveryConnectionOfADeviceThatTakesNothingIsGivenUpAtTheBound) {
  run_virtual(every_connection_of_a_silent_device_is_given_up_at_the_bound);
}

}  // namespace silent_device_test
}  // namespace netstack_test
