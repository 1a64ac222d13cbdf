#include "tcp/syn_cookie.hpp"

#include <algorithm>
#include <cstring>

#include "platform/constant_time.hpp"
#include "platform/random.hpp"
#include "platform/seeded_hash.hpp"

namespace netstack_brastack::tcp::packet_input {

namespace syn_cookie_detail {

// The initial sequence number: the period (mod 32) in the top 5 bits, the MSS index in the
// next 3, the hash in the low 24.
constexpr int PERIOD_SHIFT = 27;
constexpr int MSS_SHIFT = 24;
constexpr std::uint32_t HASH_MASK = 0x00ff'ffff;
// The TSval's low bits: the peer's window scale (15: none) and SACK; a cookie with
// timestamps hashes them with a bit of their own set.
constexpr std::uint32_t OPTIONS_MASK = 0x1f;
constexpr std::uint8_t NO_WINDOW_SCALE = 0x0f;
constexpr std::uint8_t SACK_BIT = 0x10;
constexpr std::uint8_t TIMESTAMPS_BIT = 0x20;

std::uint8_t options_of(const CookieOptions& options) {
  if (!options.timestamps) return 0;
  const std::uint8_t scale = options.window_scale ? std::min<std::uint8_t>(*options.window_scale, 14) : NO_WINDOW_SCALE;
  return static_cast<std::uint8_t>(TIMESTAMPS_BIT | (options.sack_permitted ? SACK_BIT : 0) | scale);
}

// The SipHash key in a secret's bytes, wiped when it goes.
struct KeyCopy {
  platform::SipKey key;
  explicit KeyCopy(const platform::SecretArray<16>& secret) { std::memcpy(key.data(), secret.expose().data(), 16); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  ~KeyCopy() { platform::secure_wipe(key.data(), sizeof key); }
};

void write_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace syn_cookie_detail

SynCookies::SynCookies() noexcept {
  platform::random_fill(timestamp_key_.expose_mut());
}

std::uint64_t SynCookies::period_of(platform::Instant now) noexcept {
  return static_cast<std::uint64_t>(now.time_since_epoch() / COOKIE_PERIOD);
}

std::uint32_t SynCookies::hash(const PeriodKey& key, const SocketTuple& tuple, std::uint32_t irs,
                               std::uint8_t mss_index, std::uint8_t options) noexcept {
  using namespace syn_cookie_detail;
  const TupleBytes ends = tuple_bytes(tuple);
  std::array<std::uint8_t, sizeof ends.bytes + 4 + 8 + 2> input{};
  std::copy_n(ends.bytes.begin(), ends.size, input.begin());
  std::size_t at = ends.size;
  write_u32(input.data() + at, irs);
  write_u32(input.data() + at + 4, static_cast<std::uint32_t>(key.period >> 32));
  write_u32(input.data() + at + 8, static_cast<std::uint32_t>(key.period));
  at += 12;
  input[at++] = mss_index;
  input[at++] = options;
  const KeyCopy copy(key.key);
  return static_cast<std::uint32_t>(platform::siphash_2_4(copy.key, {input.data(), at})) & HASH_MASK;
}

Cookie SynCookies::make(const SocketTuple& tuple, std::uint32_t irs, const CookieOptions& asked,
                        platform::Instant now) {
  using namespace syn_cookie_detail;
  const std::uint64_t period = period_of(now);
  PeriodKey& key = keys_[period % 2];
  if (!key.made || key.period != period) {
    // A new period's key in the place of the one two periods old, whose cookies have expired.
    platform::random_fill(key.key.expose_mut());
    key.period = period;
    key.made = true;
  }
  last_period_ = period;

  // The MSS rounded down to the table, and no less than its first.
  std::uint8_t index = 0;
  for (std::uint8_t i = 1; i < COOKIE_MSS.size(); ++i) {
    if (COOKIE_MSS[i] <= asked.mss) index = i;
  }
  Cookie cookie;
  cookie.kept.mss = COOKIE_MSS[index];
  cookie.kept.timestamps = asked.timestamps;
  if (asked.timestamps) {
    cookie.kept.window_scale = asked.window_scale ? std::optional(std::min<std::uint8_t>(*asked.window_scale, 14))
                                                  : std::nullopt;
    cookie.kept.sack_permitted = asked.sack_permitted;
  }
  const std::uint8_t options = options_of(cookie.kept);
  cookie.iss = static_cast<std::uint32_t>(period % 32) << PERIOD_SHIFT | std::uint32_t{index} << MSS_SHIFT |
               hash(key, tuple, irs, index, options);
  if (asked.timestamps) {
    const std::uint32_t clock = timestamp_clock(now) + timestamp_offset(tuple);
    std::uint32_t value = (clock & ~OPTIONS_MASK) | (options & OPTIONS_MASK);
    if (static_cast<std::int32_t>(value - clock) > 0) value -= OPTIONS_MASK + 1;
    cookie.tsval = value;
  }
  return cookie;
}

std::optional<CookieOptions> SynCookies::check(const SocketTuple& tuple, std::uint32_t seq, std::uint32_t ack,
                                               std::optional<std::uint32_t> tsecr, platform::Instant now) const {
  using namespace syn_cookie_detail;
  const std::uint32_t iss = ack - 1;
  const std::uint32_t irs = seq - 1;
  const std::uint64_t current = period_of(now);
  // The cookie's period, this one or the one before, by its low bits; its key, if this stack
  // made cookies in it.
  const PeriodKey* key = nullptr;
  for (const std::uint64_t period : {current, current - 1}) {
    const PeriodKey& candidate = keys_[period % 2];
    if ((iss >> PERIOD_SHIFT) == period % 32 && candidate.made && candidate.period == period) key = &candidate;
  }
  if (key == nullptr) return std::nullopt;
  const auto index = static_cast<std::uint8_t>((iss >> MSS_SHIFT) & 0x7);
  const std::uint8_t options = tsecr ? static_cast<std::uint8_t>(TIMESTAMPS_BIT | (*tsecr & OPTIONS_MASK)) : 0;
  if ((hash(*key, tuple, irs, index, options) ^ (iss & HASH_MASK)) != 0) return std::nullopt;
  CookieOptions kept;
  kept.mss = COOKIE_MSS[index];
  kept.timestamps = options != 0;
  if (kept.timestamps) {
    const std::uint8_t scale = options & NO_WINDOW_SCALE;
    if (scale != NO_WINDOW_SCALE) kept.window_scale = scale;
    kept.sack_permitted = (options & SACK_BIT) != 0;
  }
  return kept;
}

bool SynCookies::in_use(platform::Instant now) noexcept {
  if (!last_period_) return false;
  if (period_of(now) <= *last_period_ + 1) return true;
  last_period_.reset();
  return false;
}

std::uint32_t SynCookies::timestamp_offset(const SocketTuple& tuple) const noexcept {
  const syn_cookie_detail::KeyCopy copy(timestamp_key_);
  return static_cast<std::uint32_t>(platform::siphash_2_4(copy.key, tuple_bytes(tuple).view()));
}

std::uint32_t SynCookies::timestamp_clock(platform::Instant now) noexcept {
  // Wraps after 49 days: timestamps are compared modulo 2^32 (RFC 7323 section 5.2).
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

}  // namespace netstack_brastack::tcp::packet_input
