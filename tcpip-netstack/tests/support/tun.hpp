#pragma once
// A TUN device for tests and benchmarks, and the pumps that carry packets between it and a
// stack's packet pipe, with delay, loss, reordering and duplication, drawn from a seeded
// generator (this kernel has no netem).

#include <fcntl.h>
#include <net/if.h>  // before the kernel's if.h, as the TUN opener below includes both
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "netstack_brastack/stack.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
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

// The sequence number of a TCP segment in an IPv4 or IPv6 packet (without extension
// headers) with payload.
inline std::optional<std::uint32_t> tcp_data_seq(std::span<const std::uint8_t> packet) {
  if (tcp_payload_size(packet) == 0) return std::nullopt;
  const std::size_t ip_header = (packet[0] >> 4) == 4 ? static_cast<std::size_t>(packet[0] & 0x0f) * 4 : 40;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(packet[ip_header + at]); };
  return byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
}

// The acknowledgement number of a TCP segment with the ACK flag in an IPv4 or IPv6 packet
// (without extension headers).
inline std::optional<std::uint32_t> tcp_ack_number(std::span<const std::uint8_t> packet) {
  std::size_t ip_header = 0;
  if (packet.size() >= 20 && (packet[0] >> 4) == 4 && packet[9] == 6) {
    ip_header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  } else if (packet.size() >= 40 && (packet[0] >> 4) == 6 && packet[6] == 6) {
    ip_header = 40;
  } else {
    return std::nullopt;
  }
  if (packet.size() < ip_header + 20 || (packet[ip_header + 13] & 0x10) == 0) return std::nullopt;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(packet[ip_header + at]); };
  return byte(8) << 24 | byte(9) << 16 | byte(10) << 8 | byte(11);
}

// The most bytes one end of a path had sent and not yet seen acknowledged, as that end
// sees them: its data as it enters its link, the other end's ACKs as they leave theirs.
// No more than the end's own count: its data may wait before it enters the link, and the
// end reads the ACKs after they leave.
struct Flight {
  std::optional<std::uint32_t> sent_end;  // after the highest byte sent
  std::optional<std::uint32_t> acked;
  std::uint64_t most = 0;

  void on_data(std::span<const std::uint8_t> packet) {
    const auto seq = tcp_data_seq(packet);
    if (!seq) return;
    const std::uint32_t end = *seq + static_cast<std::uint32_t>(tcp_payload_size(packet));
    if (!sent_end || static_cast<std::int32_t>(end - *sent_end) > 0) sent_end = end;
    if (acked) most = std::max<std::uint64_t>(most, static_cast<std::uint32_t>(*sent_end - *acked));
  }
  void on_ack(std::span<const std::uint8_t> packet) {
    const auto ack = tcp_ack_number(packet);
    if (ack && (!acked || static_cast<std::int32_t>(*ack - *acked) > 0)) acked = *ack;
  }
};

// Percentages of packets lost, held back behind later ones, and sent twice. Without a delay a
// packet held back is swapped with the next one; with one, every packet waits that long and
// one held back waits `reorder_hold` longer, so that those sent after it in that time
// overtake it, as on a path with parallel routes. With a delay, a rate (bytes a second)
// makes the link a bottleneck: each packet leaves it only once those before it have, at
// that rate, and waits in its queue meanwhile.
struct Impairment {
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  std::uint64_t seed = 1;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds reorder_hold{0};
  std::uint64_t rate = 0;  // 0: no bottleneck
};

// One direction's impairment: decides what becomes of each packet.
class ImpairedLink {
 public:
  using Packet = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  explicit ImpairedLink(Impairment impairment) : impairment_(impairment), random_(impairment.seed) {}

  // The packets to deliver now for one arriving packet, in order.
  std::vector<Packet> pass(Packet packet) {
    if (sends) sends->on_data(packet);
    return delivered(route(std::move(packet)));
  }
  // Nothing came for a while: the delayed packets whose time has come, or a held packet
  // whose successor did not come.
  std::vector<Packet> flush() {
    if (timed()) return delivered(take_due());
    std::vector<Packet> out;
    release_into(out);
    return delivered(std::move(out));
  }
  // How long to wait for the next packet at most, so that delayed ones leave in time.
  std::chrono::microseconds idle_limit(std::chrono::microseconds limit) const {
    if (queue_.empty()) return limit;
    const auto until = std::chrono::duration_cast<std::chrono::microseconds>(queue_.begin()->first - Clock::now());
    return std::clamp(until, std::chrono::microseconds{}, limit);
  }

  std::uint64_t lost = 0, duplicated = 0, reordered = 0;
  // The link is gone: every packet offered from now on is lost.
  bool cut = false;
  // Offsets in the data this link carries, counted from its first data byte, whose first
  // segment is lost beside those the draw loses.
  std::vector<std::uint64_t> lose_first_covering;
  // TCP payload bytes offered to the link, before it loses or duplicates any.
  std::uint64_t tcp_payload = 0;
  // A segment offered again (ending at or below the highest byte offered before): how far
  // the stream had come then, in bytes from its first segment, its payload, and how long
  // after the first copy of its first byte. Recorded only when `record_resends` is set: that
  // keeps some 64 bytes for each segment of new data for as long as the link lives (16 MB for
  // a connection of 250,000 one-byte segments), so only a link whose test reads them, for the
  // one connection it carries, records them.
  struct Resend {
    std::uint64_t at = 0;
    std::uint64_t bytes = 0;
    Clock::duration after_first{};
  };
  bool record_resends = false;
  std::vector<Resend> resent;
  // The flight that the data this link carries adds to, and the one that the ACKs it
  // delivers take from, if counted.
  Flight* sends = nullptr;
  Flight* acknowledges = nullptr;

 private:
  std::vector<Packet> route(Packet packet) {
    std::vector<Packet> out;
    if (cut) {
      ++lost;
      return out;
    }
    const auto data = note_tcp_data(packet);
    const auto chosen = std::ranges::find_if(lose_first_covering, [&](std::uint64_t offset) {
      return data && data->first <= offset && offset < data->second;
    });
    const bool lose_chosen = chosen != lose_first_covering.end();
    if (lose_chosen) lose_first_covering.erase(chosen);
    if (draw() < impairment_.loss || lose_chosen) {
      ++lost;
      return timed() ? take_due() : release_into(out);
    }
    if (timed()) {
      auto now = Clock::now();
      if (impairment_.rate > 0) {
        // Out of the bottleneck's queue once those before it have gone at its rate.
        const auto serialised = std::chrono::nanoseconds(packet.size() * 1'000'000'000 / impairment_.rate);
        free_at_ = std::max(free_at_, now) + serialised;
        now = std::chrono::time_point_cast<Clock::duration>(free_at_);
      }
      if (draw() < impairment_.duplicate) {
        ++duplicated;
        queue_.emplace(now + impairment_.delay, packet);
      }
      const bool held_back = draw() < impairment_.reorder;
      if (held_back) ++reordered;
      queue_.emplace(now + impairment_.delay + (held_back ? impairment_.reorder_hold : Clock::duration{}),
                     std::move(packet));
      return take_due();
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
  std::vector<Packet> delivered(std::vector<Packet> out) {
    if (acknowledges) {
      for (const Packet& packet : out) acknowledges->on_ack(packet);
    }
    return out;
  }
  // Counts the packet's TCP payload; where it lies in the data, if it carries any.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> note_tcp_data(const Packet& packet) {
    const std::size_t size = tcp_payload_size(packet);
    tcp_payload += size;
    const auto seq = tcp_data_seq(packet);
    if (!seq) return std::nullopt;
    if (!first_seq_) first_seq_ = *seq;
    const std::uint64_t start = static_cast<std::uint32_t>(*seq - *first_seq_);
    const std::uint64_t end = start + size;
    if (record_resends) note_resend(start, end);
    return std::pair{start, end};
  }
  // A resend of [start, end), or new data first offered now.
  void note_resend(std::uint64_t start, std::uint64_t end) {
    const auto now = Clock::now();
    if (end <= highest_end_) {
      const auto first = first_sent_.upper_bound(start);
      const auto after = first == first_sent_.begin() ? Clock::duration{} : now - std::prev(first)->second;
      resent.push_back({highest_end_, end - start, after});
    } else {
      first_sent_.emplace(std::max(start, highest_end_), now);
      highest_end_ = end;
    }
  }
  bool timed() const { return impairment_.delay > std::chrono::microseconds{}; }
  double draw() { return std::uniform_real_distribution<double>(0, 100)(random_); }
  std::vector<Packet>& release_into(std::vector<Packet>& out) {
    if (held_) out.push_back(*std::exchange(held_, std::nullopt));
    return out;
  }
  std::vector<Packet> take_due() {
    std::vector<Packet> out;
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
      out.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    return out;
  }

  Impairment impairment_;
  std::mt19937_64 random_;
  std::optional<Packet> held_;
  std::optional<std::uint32_t> first_seq_;
  std::uint64_t highest_end_ = 0;
  std::map<std::uint64_t, Clock::time_point> first_sent_;  // by offset: when new data first went
  std::multimap<Clock::time_point, Packet> queue_;  // equal times keep their order
  Clock::time_point free_at_{};  // when the bottleneck has sent what it holds
};

inline constexpr auto REORDER_FLUSH = std::chrono::milliseconds(5);

// The packets the link delivers for the next one read from the TUN device, or after a while
// without one; nothing once the device fails.
inline platform::runtime::Task<std::optional<std::vector<ImpairedLink::Packet>>> next_from_tun(
    platform::runtime::AsyncFd* tun, ImpairedLink* link, std::vector<std::uint8_t>& buffer) {
  namespace rt = platform::runtime;
  auto got = co_await rt::timeout(link->idle_limit(REORDER_FLUSH), tun->io(rt::Interest::Readable, [&] {
    return ::read(tun->fd(), buffer.data(), buffer.size());
  }));
  if (!got) co_return link->flush();
  if (!*got) co_return std::nullopt;
  co_return link->pass(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**got)));
}

inline platform::runtime::Task<void> write_to_tun(platform::runtime::AsyncFd* tun,
                                                  const std::vector<ImpairedLink::Packet>& packets) {
  namespace rt = platform::runtime;
  for (const auto& packet : packets) {
    (void)co_await tun->io(rt::Interest::Writable, [&] { return ::write(tun->fd(), packet.data(), packet.size()); });
  }
}

// Device packets from the TUN into the stack, until the TUN or the pipe fails.
inline platform::runtime::Task<void> pump_tun_to_stack(platform::runtime::AsyncFd* tun,
                                                       netstack_brastack::stack::StackSink* sink,
                                                       ImpairedLink* link) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto deliver = co_await next_from_tun(tun, link, buffer);
    if (!deliver) co_return;
    for (auto& packet : *deliver) {
      if (!co_await sink->send(std::move(packet))) co_return;
    }
  }
}

// Packets from one TUN device to another, until the first fails: a path between two kernels.
inline platform::runtime::Task<void> pump_tun_to_tun(platform::runtime::AsyncFd* from,
                                                     platform::runtime::AsyncFd* to, ImpairedLink* link) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto deliver = co_await next_from_tun(from, link, buffer);
    if (!deliver) co_return;
    co_await write_to_tun(to, *deliver);
  }
}

// The stack's packets out to the TUN, until the pipe ends.
inline platform::runtime::Task<void> pump_stack_to_tun(netstack_brastack::stack::StackStream* stream,
                                                       platform::runtime::AsyncFd* tun, ImpairedLink* link) {
  namespace rt = platform::runtime;
  for (;;) {
    auto next = co_await rt::timeout(link->idle_limit(REORDER_FLUSH), stream->next());
    std::vector<ImpairedLink::Packet> deliver;
    if (!next) {
      deliver = link->flush();
    } else if (!*next) {
      co_return;
    } else {
      deliver = link->pass(std::move(**next));
    }
    co_await write_to_tun(tun, deliver);
  }
}

// A path between a TUN device and a stack that loses nothing: its links, and the pumps both
// ways, which run until it goes. A test may still cut the links.
class CleanPath {
 public:
  CleanPath(platform::runtime::AsyncFd* tun, netstack_brastack::stack::Stack& stack)
      : to_stack_(platform::runtime::spawn(pump_tun_to_stack(tun, &stack.sink(), &inbound))),
        to_tun_(platform::runtime::spawn(pump_stack_to_tun(&stack.stream(), tun, &outbound))) {}
  CleanPath(const CleanPath&) = delete;
  CleanPath& operator=(const CleanPath&) = delete;
  ~CleanPath() {
    to_stack_.abort();
    to_tun_.abort();
  }

  // The device's packets towards the stack, and the stack's towards the device.
  ImpairedLink inbound{Impairment{}};
  ImpairedLink outbound{Impairment{}};

 private:
  platform::runtime::JoinHandle<void> to_stack_;
  platform::runtime::JoinHandle<void> to_tun_;
};

}  // namespace netstack_test
