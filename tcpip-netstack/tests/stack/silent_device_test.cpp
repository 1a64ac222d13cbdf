// A device that goes silent with more downloads open than its send allowance carries at once:
// every one of its connections is given up at the bound, whether its data was sent and goes
// unanswered or waits behind the allowance with nothing of it sent; and the warn lines that
// say so, at most one a second, count every connection and name the device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "brastack/socket/tcp.hpp"
#include "netstack_brastack/tcp/stream.hpp"
#include "test_support/captured_log.hpp"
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
  for (const TcpStream& stream : downloads.streams) {
    EXPECT_FALSE(stream.is_lost()) << "given up before the bound";
  }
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

// The number that ends a "connections=" field of `line`; none when it has none.
std::optional<std::uint64_t> connections_field(const std::string& line) {
  const std::string field = " connections=";
  const auto at = line.find(field);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(at + field.size()));
}

Task<void> the_lines_of_a_burst_of_give_ups_count_every_connection_and_name_the_device() {
  test_support::CapturedLog log("warn");
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  Downloads downloads;
  CO_ASSERT_TRUE(co_await open_downloads(built, downloads));
  auto dropping = rt::spawn(drop_everything(&built.stack.stream()));
  // Answers that fit the device's allowance together: all go out at once and are given up
  // together, their re-sends unanswered for the bound.
  const std::vector<std::uint8_t> answer(1000, 'a');
  for (TcpStream& stream : downloads.streams) CO_ASSERT_TRUE(co_await stream.write_all(answer));
  const auto went = rt::now();
  std::optional<platform::Instant> first_given_up;
  for (TcpStream& stream : downloads.streams) {
    CO_ASSERT_TRUE(co_await rt::timeout_at(went + BOUND + GRACE, stream.lost()));
    if (!first_given_up) first_given_up = rt::now();
  }
  EXPECT_LT(rt::now() - *first_given_up, std::chrono::seconds(1)) << "all given up within a second";
  // Time for a line that says the rest of a burst.
  co_await rt::sleep(std::chrono::seconds(2));

  std::uint64_t counted = 0;
  std::size_t lines = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("TCP connection given up") == std::string::npos) continue;
    ++lines;
    counted += connections_field(line).value_or(0);
    EXPECT_NE(line.find(" peer=10.77.0.2:"), std::string::npos) << line;
    EXPECT_NE(line.find(" reason="), std::string::npos) << line;
  }
  EXPECT_EQ(counted, CONNECTIONS) << "the connections the lines count";
  EXPECT_LE(lines, 2u) << "a line at the first give-up, and one for the rest a second later";
  dropping.abort();
  runner.abort();
}

TEST(StackSilentDevice, TheLinesOfABurstOfGiveUpsCountEveryConnectionAndNameTheDevice) {
  run_virtual(the_lines_of_a_burst_of_give_ups_count_every_connection_and_name_the_device);
}

}  // namespace silent_device_test
}  // namespace netstack_test
