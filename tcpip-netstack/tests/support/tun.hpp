#pragma once
// A TUN device for tests and benchmarks, and the pumps that carry packets between it and a
// stack's packet pipe, with loss, reordering and duplication drawn from a seeded generator
// (this kernel has no netem).

#include <fcntl.h>
#include <net/if.h>  // before the kernel's if.h, as the TUN opener below includes both
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "netstack_brastack/stack.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/tun_device.hpp"

namespace netstack_test {

using test_support::open_tun;
using test_support::open_tun_clone_device;

// The TCP payload length of an IPv4 or IPv6 packet (without extension headers), 0 for any
// other packet.
inline std::size_t tcp_payload_size(std::span<const std::uint8_t> packet) {
  std::size_t ip_header = 0;
  std::size_t ip_total = 0;
  if (packet.size() >= 20 && (packet[0] >> 4) == 4 && packet[9] == 6) {
    ip_header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    ip_total = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
  } else if (packet.size() >= 40 && (packet[0] >> 4) == 6 && packet[6] == 6) {
    ip_header = 40;
    ip_total = 40 + (static_cast<std::size_t>(packet[4]) << 8 | packet[5]);
  } else {
    return 0;
  }
  if (ip_total > packet.size() || ip_header + 20 > ip_total) return 0;
  const std::size_t tcp_header = static_cast<std::size_t>(packet[ip_header + 12] >> 4) * 4;
  return ip_header + tcp_header <= ip_total ? ip_total - ip_header - tcp_header : 0;
}

// Percentages of packets lost, swapped with the next one, and sent twice.
struct Impairment {
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  std::uint64_t seed = 1;
};

// One direction's impairment: decides what becomes of each packet.
class ImpairedLink {
 public:
  explicit ImpairedLink(Impairment impairment) : impairment_(impairment), random_(impairment.seed) {}

  // The packets to deliver now for one arriving packet, in order.
  std::vector<std::vector<std::uint8_t>> pass(std::vector<std::uint8_t> packet) {
    std::vector<std::vector<std::uint8_t>> out;
    tcp_payload += tcp_payload_size(packet);
    if (draw() < impairment_.loss) {
      ++lost;
      return release_into(out);
    }
    if (draw() < impairment_.duplicate) {
      ++duplicated;
      out.push_back(packet);
    }
    if (!held_ && draw() < impairment_.reorder) {
      ++reordered;
      held_ = std::move(packet);
      return out;
    }
    out.push_back(std::move(packet));
    return release_into(out);
  }
  // A held packet whose successor did not come.
  std::optional<std::vector<std::uint8_t>> flush() { return std::exchange(held_, std::nullopt); }

  std::uint64_t lost = 0, duplicated = 0, reordered = 0;
  // TCP payload bytes offered to the link, before it loses or duplicates any.
  std::uint64_t tcp_payload = 0;

 private:
  double draw() { return std::uniform_real_distribution<double>(0, 100)(random_); }
  std::vector<std::vector<std::uint8_t>>& release_into(std::vector<std::vector<std::uint8_t>>& out) {
    if (held_) out.push_back(*std::exchange(held_, std::nullopt));
    return out;
  }

  Impairment impairment_;
  std::mt19937_64 random_;
  std::optional<std::vector<std::uint8_t>> held_;
};

inline constexpr auto REORDER_FLUSH = std::chrono::milliseconds(5);

// Device packets from the TUN into the stack, until the TUN or the pipe fails.
inline platform::runtime::Task<void> pump_tun_to_stack(platform::runtime::AsyncFd* tun,
                                                       netstack_brastack::stack::StackSink* sink,
                                                       ImpairedLink* link) {
  namespace rt = platform::runtime;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto got = co_await rt::timeout(REORDER_FLUSH, tun->io(rt::Interest::Readable, [&] {
      return ::read(tun->fd(), buffer.data(), buffer.size());
    }));
    std::vector<std::vector<std::uint8_t>> deliver;
    if (!got) {
      if (auto held = link->flush()) deliver.push_back(std::move(*held));
    } else if (!*got) {
      co_return;
    } else {
      deliver = link->pass(
          std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got)));
    }
    for (auto& packet : deliver) {
      if (!co_await sink->send(std::move(packet))) co_return;
    }
  }
}

// The stack's packets out to the TUN, until the pipe ends.
inline platform::runtime::Task<void> pump_stack_to_tun(netstack_brastack::stack::StackStream* stream,
                                                       platform::runtime::AsyncFd* tun, ImpairedLink* link) {
  namespace rt = platform::runtime;
  for (;;) {
    auto next = co_await rt::timeout(REORDER_FLUSH, stream->next());
    std::vector<std::vector<std::uint8_t>> deliver;
    if (!next) {
      if (auto held = link->flush()) deliver.push_back(std::move(*held));
    } else if (!*next) {
      co_return;
    } else {
      deliver = link->pass(std::move(**next));
    }
    for (auto& packet : deliver) {
      (void)co_await tun->io(rt::Interest::Writable,
                             [&] { return ::write(tun->fd(), packet.data(), packet.size()); });
    }
  }
}

}  // namespace netstack_test
