#pragma once
// Datagrams held until their instant, then sent through a socket in the order of their
// instants (ties in the order they were pushed) by one task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "veltra/runtime.hpp"

namespace quic_impair {

using platform::Duration;
using platform::Instant;
using veltra::udp::EcnCodepoint;
using veltra::udp::IpAddress;
using veltra::udp::SocketAddress;

struct HeldDatagram {
  SocketAddress destination;
  std::optional<EcnCodepoint> ecn;
  std::vector<std::uint8_t> bytes;
  std::optional<IpAddress> src_ip;
};

class DelayLine {
 public:
  // More than this many held datagrams and new ones are dropped (a flood cannot grow it).
  static constexpr std::size_t MAX_HELD = 100'000;

  explicit DelayLine(std::shared_ptr<veltra::AsyncUdpSocket> out) : out_(std::move(out)) {}

  // From any thread. False when the line is full and the datagram was dropped.
  bool push(Instant due, HeldDatagram datagram);
  // Sends each datagram when it is due (send errors lose it, as a network would); runs
  // until dropped. The line must outlive it.
  platform::runtime::Task<void> run();
  std::size_t held() const;

 private:
  struct Entry {
    Instant due;
    std::uint64_t sequence;
    HeldDatagram datagram;
    // For a min-heap with std::push_heap: the earliest is the "largest".
    friend bool operator<(const Entry& a, const Entry& b) {
      return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
    }
  };

  // Takes every datagram due at `now`; answers the next instant, if any is left.
  std::optional<Instant> take_due(Instant now, std::vector<HeldDatagram>& due);

  std::shared_ptr<veltra::AsyncUdpSocket> out_;
  mutable std::mutex mutex_;
  std::vector<Entry> heap_;
  std::uint64_t sequence_ = 0;
  platform::runtime::Notify pushed_;
};

}  // namespace quic_impair
