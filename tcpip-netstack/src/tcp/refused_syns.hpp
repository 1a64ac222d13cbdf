#pragma once
// The SYNs a full stack refused lately. A device that is there sends a refused SYN again a
// second later (RFC 6298 section 2.1); a flood from spoofed sources sends each SYN once. While
// a refused SYN may still come again, a half-open connection gone stale gives way to a SYN
// sent again, and to a new one only once it has stayed unanswered past that wait too, so that
// a flood that goes on cannot take each place as it frees before a client's retry comes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clock.hpp"
#include "tcp/admission.hpp"

namespace netstack_brastack::tcp::packet_input {

// How long a refused SYN is awaited: past a kernel's first retry (1 s) and its second (3 s).
inline constexpr std::chrono::seconds REFUSED_SYN_AWAITED{3};

class RefusedSyns {
 public:
  // Room for the refusals of a stack with `sockets` sockets; none is taken before the first.
  explicit RefusedSyns(std::size_t sockets) noexcept;

  void note(const SocketTuple& tuple, platform::Instant now);
  // Whether the tuple's SYN was refused within the awaited time: this one is sent again.
  bool sent_again(const SocketTuple& tuple, platform::Instant now) const;
  // Whether a SYN refused within the awaited time may still come again.
  bool awaited(platform::Instant now) const noexcept { return last_ && now - *last_ < REFUSED_SYN_AWAITED; }

 private:
  // Four entries a set, the oldest replaced: a flood overwrites a client's entry before its
  // retry only when four of its SYNs that came later fall into that set.
  static constexpr std::size_t WAYS = 4;
  struct Entry {
    std::uint32_t tag = 0;    // 0: empty
    std::uint32_t at_ms = 0;  // since `base_`
  };
  std::uint32_t millis(platform::Instant now) const noexcept;

  SocketTupleHash hash_;
  std::size_t sets_;
  std::vector<Entry> entries_;
  std::optional<platform::Instant> last_;
  platform::Instant base_{};
};

}  // namespace netstack_brastack::tcp::packet_input
