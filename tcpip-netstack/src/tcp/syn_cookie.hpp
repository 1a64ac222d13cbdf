#pragma once
// SYN cookies (RFC 4987 section 3.6). Where no socket can be freed for a SYN, the stack
// answers it without keeping anything: the SYN|ACK's initial sequence number holds, under a
// secret key, what the ACK that answers it must prove (the tuple and the SYN's sequence
// number) and what the connection needs then (the MSS the SYN asked for, as an index into a
// table of common values, rounded down), beside a counter of the period it was made in. The
// peer's window scale and SACK, for which the sequence number has no room, ride in the low
// bits of the SYN|ACK's timestamp, which the ACK echoes (so they are kept only for a peer that
// sends timestamps); the hash covers them too. Each period has a key of its own, random from
// the system; a cookie is valid in its period and the next, at most 128 s.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "brastack/socket/tcp.hpp"
#include "platform/clock.hpp"
#include "platform/secret.hpp"
#include "tcp/admission.hpp"

namespace netstack_brastack::tcp::packet_input {

// The MSS values a cookie keeps: IPv4's least, IPv6's least (1,280 less 60), tunnels,
// Ethernet over IPv6 and IPv4, jumbo frames; and 64, to which a smaller one is raised.
inline constexpr std::array<std::uint16_t, 8> COOKIE_MSS = {
    brastack::socket::tcp::MIN_PEER_MSS, 536, 1220, 1360, 1400, 1440, 1460, 8960};
// How long one key makes cookies; a cookie is checked with its period's key, which lives one
// period more.
inline constexpr std::chrono::seconds COOKIE_PERIOD{64};

// What a cookie keeps of a SYN.
struct CookieOptions {
  std::uint16_t mss = 536;
  std::optional<std::uint8_t> window_scale;  // the peer's
  bool sack_permitted = false;
  bool timestamps = false;
  friend bool operator==(const CookieOptions&, const CookieOptions&) noexcept = default;
};

// The SYN|ACK's part of a cookie.
struct Cookie {
  std::uint32_t iss = 0;
  std::optional<std::uint32_t> tsval;  // when the SYN carried timestamps
  CookieOptions kept;                  // what the SYN asked for, as far as the cookie keeps it
};

class SynCookies {
 public:
  SynCookies() noexcept;

  // The cookie answering the SYN of `tuple` with sequence number `irs` that asked for `asked`
  // (window scale and SACK only beside timestamps).
  Cookie make(const SocketTuple& tuple, std::uint32_t irs, const CookieOptions& asked, platform::Instant now);
  // What the SYN asked for, when an ACK of `tuple` with sequence number `seq`, acknowledging
  // `ack` and echoing `tsecr` (when it carries timestamps), answers a cookie of this stack
  // made within its time; nothing otherwise.
  std::optional<CookieOptions> check(const SocketTuple& tuple, std::uint32_t seq, std::uint32_t ack,
                                     std::optional<std::uint32_t> tsecr, platform::Instant now) const;

  // Whether cookies were made lately enough that one may still come back: ACKs of tuples
  // nobody knows are checked only then. `made_any` costs no clock reading.
  bool made_any() const noexcept { return last_period_.has_value(); }
  bool in_use(platform::Instant now) noexcept;

  // The timestamp clock of a connection from a cookie: milliseconds, from an offset of its
  // tuple's own that keeps the host's uptime from showing (RFC 7323 section 5.4). The
  // cookie's TSval is at or below the clock's reading when the cookie is made, so the
  // connection's timestamps never go back.
  std::uint32_t timestamp_offset(const SocketTuple& tuple) const noexcept;
  static std::uint32_t timestamp_clock(platform::Instant now) noexcept;

 private:
  struct PeriodKey {
    std::uint64_t period = 0;
    bool made = false;
    platform::SecretArray<16> key;
  };
  static std::uint64_t period_of(platform::Instant now) noexcept;
  // The 24 bits of the cookie's hash.
  static std::uint32_t hash(const PeriodKey& key, const SocketTuple& tuple, std::uint32_t irs, std::uint8_t mss_index,
                            std::uint8_t options) noexcept;

  std::array<PeriodKey, 2> keys_;  // by period, odd and even
  platform::SecretArray<16> timestamp_key_;
  std::optional<std::uint64_t> last_period_;  // of the last cookie made
};

}  // namespace netstack_brastack::tcp::packet_input
