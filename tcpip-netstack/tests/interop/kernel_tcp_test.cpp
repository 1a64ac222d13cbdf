// The Linux kernel's TCP as the device: a kernel client in the test's own network
// namespace connects through a TUN device to the stack, whose side echoes every byte. The
// pumps between the TUN and the stack lose, reorder and duplicate packets, and count the
// payload each side sends, so that what either sends again is bounded by what was lost.
// A bulk transfer one way over a long path shows the windows that let it use the path.

#include <arpa/inet.h>
#include <linux/tcp.h>  // the kernel's tcp_info, which has tcpi_snd_wnd
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../support/kernel_peer.hpp"
#include "../support/path_priority.hpp"
#include "../support/run.hpp"
#include "../support/tun.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/net_namespace.hpp"
#include "test_support/private_network.hpp"

namespace netstack_test {
namespace kernel_tcp_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;
using platform::runtime::Task;

struct Case {
  const char* name;
  bool ipv6;
  Impairment impairment;
  std::size_t bytes;
  // The segments the stack may send again in the second half of the stream, once it has
  // seen the path reorder, within two of the path's round trips of their first copy,
  // beside what its timer resent; none: not counted.
  std::optional<std::size_t> late_resends = std::nullopt;
};

// What the kernel client saw.
struct ClientResult {
  bool ok = false;
  std::string error;
  bool sack = false;
  bool window_scale = false;
  std::uint8_t peer_window_shift = 0;
  std::uint32_t retransmissions = 0;
  std::string ss_line;
};

std::string run_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[512];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

// A blocking kernel client: connects, sends the bytes while reading the echo, compares.
ClientResult kernel_client(bool ipv6, std::vector<std::uint8_t> bytes) {
  ClientResult result;
  const int fd = connect_to_stack(ipv6, result.error);
  if (fd < 0) return result;
  tcp_info info{};
  socklen_t info_length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length);
  result.sack = (info.tcpi_options & TCPI_OPT_SACK) != 0;
  result.window_scale = (info.tcpi_options & TCPI_OPT_WSCALE) != 0;
  result.peer_window_shift = info.tcpi_snd_wscale;
  // With -e this ss prints the negotiated options ("ts", "sack") before "wscale:".
  result.ss_line = run_output(std::string("ss -tien dst ") + (ipv6 ? "[2001:db8::10]" : "192.168.100.10"));

  std::atomic<bool> send_failed{false};
  std::thread sender([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n =
          ::send(fd, bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) {
        send_failed = true;
        return;
      }
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> echoed;
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      if (n < 0) result.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    echoed.insert(echoed.end(), chunk.begin(), chunk.begin() + n);
  }
  sender.join();
  info_length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length);
  result.retransmissions = info.tcpi_total_retrans;
  ::close(fd);
  if (send_failed) result.error += " send failed";
  result.ok = result.error.empty() && echoed == bytes;
  if (result.error.empty() && echoed != bytes) {
    result.error =
        "echo differs: " + std::to_string(echoed.size()) + " of " + std::to_string(bytes.size()) + " bytes";
  }
  return result;
}

// The stack's side: echoes what it reads, then closes its side.
Task<void> echo(TcpStream stream) {
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    const std::size_t n = (co_await stream.read(buffer)).value_or(0);
    if (n == 0) break;
    if (!co_await stream.write_all(std::span(buffer).first(n))) co_return;
  }
  co_await stream.shutdown();
}

Task<void> serve(netstack_brastack::tcp::TcpListener* listener) {
  while (auto stream = co_await listener->accept()) rt::spawn(echo(std::move(*stream))).detach();
}

Task<void> transfer(Case c, int index) {
  test_support::CapturedLog log("off,netstack_brastack::tcp::delivery=info");
  const std::string name = "tun" + std::to_string(index);
  auto fd = open_tun(name);
  CO_ASSERT_TRUE(fd, fd.error().message());
  auto tun = rt::AsyncFd::adopt(*fd);
  CO_ASSERT_TRUE(tun);
  CO_ASSERT_TRUE(test_support::run_command("ip link set " + name + " up mtu 1500"));
  if (c.ipv6) {
    CO_ASSERT_TRUE(test_support::run_command("ip -6 addr add fd3a:51c8:92b4::2/64 dev " + name + " nodad"));
    CO_ASSERT_TRUE(test_support::run_command("ip -6 route add 2001:db8::/64 dev " + name));
  } else {
    CO_ASSERT_TRUE(test_support::run_command("ip addr add 10.77.0.2/24 dev " + name));
    CO_ASSERT_TRUE(test_support::run_command("ip route add 192.168.100.0/24 dev " + name));
  }

  auto built = build_stack(std::move(StackBuilder().device_mtu(1500)));
  auto runner = rt::spawn(std::move(*built.runner));
  ImpairedLink inbound(c.impairment);
  Impairment outbound_impairment = c.impairment;
  outbound_impairment.seed += 1000;
  ImpairedLink outbound(outbound_impairment);
  outbound.record_resends = c.late_resends.has_value();
  auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));
  auto server = rt::spawn(serve(&*built.listener));

  const auto bytes = pattern(c.bytes, c.impairment.seed);
  // g++ 12 mishandles a lambda temporary inside a co_await expression: name the job first.
  const bool ipv6 = c.ipv6;
  auto job = rt::spawn_blocking([ipv6, bytes] { return kernel_client(ipv6, bytes); });
  auto client = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
  CO_ASSERT_TRUE(client && *client, c.name);
  const ClientResult& result = **client;
  EXPECT_TRUE(result.ok) << c.name << ": " << result.error;
  // Both as `ss -i` shows them and as TCP_INFO gives them. The kernel's send shift is the
  // stack's own: 3 for a 327,660-byte receive buffer.
  EXPECT_NE(result.ss_line.find(" sack "), std::string::npos) << c.name << ": " << result.ss_line;
  EXPECT_NE(result.ss_line.find(" wscale:3,"), std::string::npos) << c.name << ": " << result.ss_line;
  EXPECT_TRUE(result.sack) << c.name;
  EXPECT_TRUE(result.window_scale) << c.name;
  EXPECT_EQ(result.peer_window_shift, 3) << c.name;
  if (c.impairment.loss > 0) {
    EXPECT_GT(inbound.lost + outbound.lost, 0u) << c.name;
  }
  // Each side sends the bytes once and again only what was lost: what each direction
  // carries beyond the bytes themselves stays within two segments per packet lost on the
  // way and a handful of probes. Sending again all that was in flight at a loss takes many
  // times more. The kernel also resends what the link only held back (reordering, at
  // whatever pace the machine allows), so its count is bounded where the link only loses.
  // After a retransmission time-out the stack sends again, one segment and then as many as
  // the ACKs let go, what they do not show arrived, rightly so when a loaded machine held
  // them back past the time-out: the stack's bound leaves out what its timer resent.
  const auto resent_bound = [](const ImpairedLink& link) { return (2 * link.lost + 8) * 1460; };
  auto summarising = timeout_resent(log);
  const std::optional<std::uint64_t> by_timer = co_await std::move(summarising);
  CO_ASSERT_TRUE(by_timer.has_value(), c.name);
  const std::uint64_t on_wire = outbound.tcp_payload - std::min<std::uint64_t>(outbound.tcp_payload, c.bytes);
  const std::uint64_t stack_resent = on_wire - std::min(on_wire, *by_timer);
  const std::uint64_t kernel_resent =
      inbound.tcp_payload - std::min<std::uint64_t>(inbound.tcp_payload, c.bytes);
  std::printf(
      "%s: the stack sent %llu bytes again (%llu by its timer; %llu of its packets lost), the kernel %llu (%llu "
      "lost)\n",
      c.name, static_cast<unsigned long long>(on_wire), static_cast<unsigned long long>(*by_timer),
      static_cast<unsigned long long>(outbound.lost), static_cast<unsigned long long>(kernel_resent),
      static_cast<unsigned long long>(inbound.lost));
  EXPECT_LE(stack_resent, resent_bound(outbound)) << c.name;
  if (c.impairment.reorder == 0) {
    EXPECT_LE(kernel_resent, resent_bound(inbound)) << c.name;
  }
  if (c.late_resends) {
    // The reordering's cost: what went again in the second half within two of the path's
    // round trips of its first copy. A stack that ignores the reordering it has seen sends
    // a segment the path held back again once a round trip passes without its ACK while
    // later ones came; one that waits a reordering window more (a round trip, once seen)
    // has that ACK by then. A segment sent again later waited for a packet or an ACK that
    // the machine held back, not the path, as a loaded machine does. What the timer resent
    // is left out, in bytes as it is counted.
    const auto prompt = 2 * (2 * c.impairment.delay);
    std::size_t late = 0;
    std::size_t late_prompt = 0;
    std::uint64_t late_prompt_bytes = 0;
    for (const ImpairedLink::Resend& resend : outbound.resent) {
      if (resend.at <= c.bytes / 2) continue;
      ++late;
      if (resend.after_first >= prompt) continue;
      ++late_prompt;
      late_prompt_bytes += resend.bytes;
    }
    std::printf("%s: %zu of the stack's segments went again in the stream's second half,", c.name, late);
    std::printf(" %zu of them (%llu bytes) within two round trips of their first copy\n", late_prompt,
                static_cast<unsigned long long>(late_prompt_bytes));
    EXPECT_LE(late_prompt_bytes, *c.late_resends * 1460 + *by_timer) << c.name;
  }
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

// A bulk transfer one way through a clean path of 20 ms each way, with the host's buffers.
Task<void> bulk_transfer(Sender sender, int index) {
  const char* name = sender == Sender::Kernel ? "the kernel sending" : "the stack sending";
  const std::string device = "tun" + std::to_string(index);
  auto fd = open_tun(device);
  CO_ASSERT_TRUE(fd, fd.error().message());
  auto tun = rt::AsyncFd::adopt(*fd);
  CO_ASSERT_TRUE(tun);
  CO_ASSERT_TRUE(test_support::run_command("ip link set " + device + " up mtu 1500"));
  CO_ASSERT_TRUE(test_support::run_command("ip addr add 10.77.0.2/24 dev " + device));
  CO_ASSERT_TRUE(test_support::run_command("ip route add 192.168.100.0/24 dev " + device));

  // The growth budget is the gateway's: 128 KiB for each of 1,024 sockets; the send buffer
  // keeps its size.
  auto built = build_stack(std::move(StackBuilder()
                                         .device_mtu(1500)
                                         .socket_buffer_capacities(RECEIVE_BUFFER, SEND_BUFFER)
                                         .buffer_growth(RECEIVE_LIMIT, SEND_BUFFER, 1024ull * 131072)));
  auto runner = rt::spawn(std::move(*built.runner));
  const Impairment path{0, 0, 0, 21, std::chrono::milliseconds(20)};
  ImpairedLink inbound(path);
  ImpairedLink outbound(path);
  // The stack's flight: its data on the way out, the kernel's ACKs on the way in.
  Flight flight;
  outbound.sends = &flight;
  inbound.acknowledges = &flight;
  auto to_stack = rt::spawn(pump_tun_to_stack(&*tun, &built.stack.sink(), &inbound));
  auto to_tun = rt::spawn(pump_stack_to_tun(&built.stack.stream(), &*tun, &outbound));

  // 16 MiB: some 40 round trips at a window of 393,216 bytes.
  const auto bytes = pattern(16 << 20, 21);
  bool exact = false;  // the stack read the bytes exactly, or wrote them all
  auto server = rt::spawn(stack_bulk(&*built.listener, sender, &bytes, &exact));
  auto job = rt::spawn_blocking([sender, bytes] { return kernel_bulk(sender, bytes); });
  auto kernel = co_await rt::timeout(std::chrono::seconds(300), std::move(job));
  CO_ASSERT_TRUE(kernel && *kernel, name);
  const BulkResult& result = **kernel;
  EXPECT_TRUE(result.ok) << name << ": " << result.error;
  EXPECT_TRUE(exact) << name;
  // The window scale announced covers the buffer as large as it may grow.
  EXPECT_EQ(result.peer_window_shift, 7) << name;
  if (sender == Sender::Kernel) {
    std::printf("%s: the stack announced at most %u bytes of window\n", name, result.largest_peer_window);
    // A window held at the buffer's first size would hold the transfer to 393,216 bytes a
    // round trip; the stack's reader keeps up, so the window grows, up to the limit.
    EXPECT_GT(result.largest_peer_window, RECEIVE_BUFFER) << name;
    EXPECT_LE(result.largest_peer_window, RECEIVE_LIMIT) << name;
  } else {
    std::printf("%s: the stack had at most %llu bytes in flight\n", name,
                static_cast<unsigned long long>(flight.most));
    // The in-flight target follows the path's round trip: more in flight than a window of
    // 393,216 bytes would let out, within the send buffer.
    EXPECT_GT(flight.most, RECEIVE_BUFFER) << name;
    EXPECT_LE(flight.most, SEND_BUFFER) << name;
  }
  server.abort();
  to_stack.abort();
  to_tun.abort();
  runner.abort();
}

TEST(KernelInterop, TransfersFinishByteExactThroughLossReorderingAndDuplication) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  const Case cases[] = {
      {"IPv4, clean", false, {0, 0, 0, 11}, 1 << 20},
      {"IPv4, 1 % of each", false, {1, 1, 1, 12}, 2 << 20},
      {"IPv4, 3 % loss", false, {3, 0, 0, 15}, 2 << 20},
      {"IPv4, 5 % of each", false, {5, 5, 5, 13}, 1 << 20},
      {"IPv6, 3 % of each", true, {3, 3, 3, 14}, 1 << 20},
  };
  int index = 0;
  for (const Case& c : cases) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(transfer(c, index++));
  }
}

TEST(KernelInterop, AReorderingPathCostsNoRetransmissionsOnceSeen) {
  // A path of 10 ms each way where one packet in twenty waits 3 ms longer, so that those
  // sent after it in that time overtake it (at a few hundred segments a round trip, many
  // more than three), and one in twenty arrives twice; nothing is lost. The first overtaking
  // looks like a loss and costs a segment sent again; once the peer's DSACKs show that it
  // was not one, the stack waits out such holes. One that retransmits whenever three
  // segments are SACKed above a hole sent again one segment per reordering to the end.
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  const Case c{"IPv4, 5 % held back 3 ms and 5 % duplicated, 10 ms each way",
               false,
               {0, 5, 5, 16, std::chrono::milliseconds(10), std::chrono::milliseconds(3)},
               2 << 20,
               4};
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(transfer(c, 0));
}

TEST(KernelInterop, ABulkTransferOverALongPathIsNotHeldToTheFirstWindow) {
  // A clean path of 40 ms round trip and 16 MiB each way in turn: kernel to stack, the
  // window the stack announces grows past its receive buffer's first size (within 4 MiB);
  // stack to kernel, the stack keeps more than that in flight. Both byte-exact.
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = tun_missing()) GTEST_SKIP() << *missing;
  // The stack's in-flight target follows the rate the path delivers: a path thread waiting
  // behind a loaded machine's work delivers too little for a window's worth a round trip.
  const PathPriority priority;
  int index = 0;
  for (const Sender sender : {Sender::Kernel, Sender::Stack}) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(bulk_transfer(sender, index++));
  }
}

}  // namespace kernel_tcp_test
}  // namespace netstack_test
