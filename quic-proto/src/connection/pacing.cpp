/*
 * Paces sending with a token bucket: tokens are bytes that may leave now, and a PacingModel says
 * how fast they are earned, from a fixed rate or from window over RTT. delay_with_remaining
 * refreshes the model, then returns nothing for "send now" or the instant to wait for, and on_sent
 * charges what went out. Earnings during a wait can be gathered in an epoch and handed over at the
 * next call, where a hold deadline lets them stand above capacity. Earnings have to be settled
 * under the old model before a new one is stored.
 */
#include "veltra_proto/connection/pacing.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "congestion/arith.hpp"

namespace veltra_proto::connection {

namespace {

using congestion::checked_add;
using congestion::sat_add;
using congestion::sat_sub;
using congestion::saturating_since;
using congestion::U64_MAX;
using u128 = unsigned __int128;

constexpr u128 NANOS_PER_SECOND = 1'000'000'000;
// Window pacing is off for windows this large: the per-packet spacing would round to nothing.
constexpr std::uint64_t WINDOW_PACING_LIMIT = std::uint64_t{1} << 32;
// With a hold deadline, tokens may stand above capacity up to this many datagrams.
constexpr std::uint64_t HOLD_CAP_DATAGRAMS = 256;

// Saturates at the maximum, so an overflowing product never wraps round to a small one.
u128 mul(u128 a, u128 b) {
  u128 out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<u128>::max() : out;
}

std::uint64_t clamp_u64(u128 value) { return value > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(value); }

// b must not be zero, which the callers rule out beforehand. Testing the remainder avoids the
// overflow that a + b - 1 could cause.
u128 div_ceil(u128 a, u128 b) { return a / b + (a % b != 0 ? 1 : 0); }

u128 nanos(Duration d) { return d.count() > 0 ? static_cast<u128>(d.count()) : 0; }

// An empty result means that the wait is too long to represent.
std::optional<Duration> duration_from(u128 ns) {
  if (ns > static_cast<u128>(std::numeric_limits<Duration::rep>::max())) return std::nullopt;
  return Duration(static_cast<Duration::rep>(ns));
}

}  // namespace

std::uint64_t PacingModel::earned(Duration elapsed_time) const {
  const u128 e = nanos(elapsed_time);
  if (e == 0) return 0;
  switch (kind) {
    case Kind::Rate:
      return clamp_u64(mul(rate, e) / NANOS_PER_SECOND);
    case Kind::Window: {
      const u128 d = nanos(rtt);
      if (d == 0) return window == 0 ? 0 : U64_MAX;
      // One and a quarter windows per RTT: a window of 100,000 over 50 ms earns 25,000 bytes in 10
      // ms.
      return clamp_u64(mul(mul(5, window), e) / (4 * d));
    }
    case Kind::WindowFast: {
      const u128 d = nanos(rtt);
      if (d == 0) return window == 0 ? 0 : U64_MAX;
      // Two windows per RTT: 100,000 over 50 ms earns 40,000 bytes in 10 ms.
      return clamp_u64(mul(mul(2, window), e) / d);
    }
  }
  return 0;
}

std::optional<Duration> PacingModel::time_to_earn(std::uint64_t tokens) const {
  if (tokens == 0) return Duration::zero();
  switch (kind) {
    case Kind::Rate:
      if (rate == 0) return std::nullopt;
      // Rounded up so that the wait really earns the tokens: at 3 bytes per second one byte takes
      // 333,333,334 ns, and 1 ns less would earn nothing.
      return duration_from(div_ceil(mul(tokens, NANOS_PER_SECOND), rate));
    case Kind::Window:
      if (window == 0) return std::nullopt;
      return duration_from(div_ceil(mul(mul(tokens, 4), nanos(rtt)), mul(window, 5)));
    case Kind::WindowFast:
      if (window == 0) return std::nullopt;
      return duration_from(div_ceil(mul(tokens, nanos(rtt)), mul(window, 2)));
  }
  return std::nullopt;
}

// A decision other than Rate or WindowFast ends in plain window pacing. WindowFast uses the RTT
// only when it carries no interval of its own.
PacingModel pacing_model_for(const congestion::PacingDecision& decision, Duration rtt, std::uint64_t window) {
  using congestion::PacingDecision;
  if (const auto* rate = std::get_if<PacingDecision::Rate>(&decision.value)) {
    return PacingModel::by_rate(rate->bytes_per_second);
  }
  if (const auto* fast = std::get_if<PacingDecision::WindowFast>(&decision.value)) {
    return PacingModel::by_window_fast(fast->interval.value_or(rtt), window);
  }
  return PacingModel::by_window(rtt, window);
}

std::uint64_t window_capacity(Duration rtt, std::uint64_t window, std::uint16_t mtu) {
  // A 2 ms burst at the window rate.
  const u128 d = std::max<u128>(nanos(rtt), 1);
  const std::uint64_t burst = clamp_u64(mul(window, 2'000'000) / d);
  // For a window of 1,000,000, an RTT of 100 ms and an MTU of 1200 the burst is 20,000, within the
  // bounds of 12,000 and 307,200.
  return std::clamp<std::uint64_t>(burst, 10 * std::uint64_t{mtu}, 256 * std::uint64_t{mtu});
}

std::uint64_t rate_capacity(std::uint64_t rate, std::uint16_t mtu) {
  // The 2 ms burst at the rate, but never more than 10 ms worth (and at least one datagram).
  const std::uint64_t ten_ms = std::max<std::uint64_t>(rate / 100, mtu);
  const std::uint64_t two_ms = std::clamp<std::uint64_t>(rate / 500, 10 * std::uint64_t{mtu}, 256 * std::uint64_t{mtu});
  // At 1,000,000 bytes per second and an MTU of 1200, two_ms is raised to 12,000 but ten_ms is
  // 10,000, so 10,000 is used.
  return std::min(ten_ms, two_ms);
}

// The bucket starts full. Members are initialised in declaration order, so capacity_ has to be
// declared before tokens_, which reads it.
Pacer::Pacer(Duration rtt, std::uint64_t window, std::uint16_t mtu, Instant now)
    : last_update_(now),
      latest_time_(now),
      model_(PacingModel::by_window(rtt, window)),
      capacity_(window_capacity(rtt, window, mtu)),
      last_window_(window),
      tokens_(capacity_),
      last_mtu_(mtu) {}

void Pacer::accrue(Instant t) {
  const std::uint64_t earned = model_.earned(saturating_since(t, last_update_));
  // The clock moves only when a whole byte was earned. At 1000 bytes per second, calls every 0.5
  // ms earn 0 each, and moving it every time would throw the fractions away.
  if (earned > 0) {
    tokens_ = std::min(capacity_, sat_add(tokens_, earned));
    last_update_ = t;
  }
}

// Needs an open epoch. Time already passed is settled under the old model, and the epoch then goes
// on under the new one.
void Pacer::roll_epoch(Instant t, const PacingModel& model) {
  epoch_tokens_ = sat_add(epoch_tokens_, epoch_model_.earned(saturating_since(t, *epoch_start_)));
  epoch_model_ = model;
  epoch_start_ = t;
}

// Needs an open epoch. The total is not capped here; the callers limit it.
std::uint64_t Pacer::close_epoch(Instant t) {
  const std::uint64_t total = sat_add(epoch_tokens_, epoch_model_.earned(saturating_since(t, *epoch_start_)));
  epoch_start_.reset();
  epoch_tokens_ = 0;
  return total;
}

void Pacer::open_epoch(Instant t) {
  epoch_model_ = model_;
  epoch_tokens_ = 0;
  epoch_start_ = t;
}

void Pacer::on_sent(std::uint64_t size) {
  // Saturates at 0, so a packet larger than the balance leaves no debt.
  tokens_ = sat_sub(tokens_, size);
  burst_bytes_ = sat_add(burst_bytes_, size);
  sent_since_wait_ = true;
}

void Pacer::hold_for_waiting_writer() {
  // Only the first wait after a send can set a deadline. While it stands, refresh_rate adds no
  // earnings to tokens_.
  if (admission_enabled_ && sent_since_wait_ && !hold_deadline_ && !model_.is_rate()) {
    if (const auto wait = model_.time_to_earn(capacity_)) hold_deadline_ = checked_add(latest_time_, *wait);
  }
  sent_since_wait_ = false;
}

void Pacer::refresh_rate(Instant now, std::uint64_t window, std::uint16_t mtu, const PacingModel& model) {
  // A reading older than the last one is ignored, so time does not run backwards here.
  latest_time_ = std::max(latest_time_, now);
  const Instant t = latest_time_;
  if (hold_deadline_ && t >= *hold_deadline_) interrupt(t);

  if (model.is_rate()) {
    // Unchanged inputs leave last_update_ alone, so the earnings stay pending for the delay
    // methods.
    if (model_.is_rate() && model_.rate == model.rate && window == last_window_ && mtu == last_mtu_) return;
    if (epoch_start_) {
      roll_epoch(t, model);
    } else if (!hold_deadline_) {
      accrue(t);
    }
    const std::uint16_t previous_mtu = last_mtu_;
    capacity_ = rate_capacity(model.rate, mtu);
    tokens_ = std::min(tokens_, hold_deadline_ ? HOLD_CAP_DATAGRAMS * previous_mtu : capacity_);
    model_ = model;
    last_window_ = window;
    last_mtu_ = mtu;
    last_update_ = t;
    return;
  }

  if (window == last_window_ && mtu == last_mtu_ && model_ == model) return;
  if (window < last_window_ || mtu != last_mtu_) {
    // A smaller window or another datagram size: settle under the old model first.
    interrupt(t);
  } else if (epoch_start_) {
    // A larger window or a new RTT keeps the epoch open and only splits it at t.
    roll_epoch(t, model);
  } else if (!hold_deadline_) {
    accrue(t);
  }
  capacity_ = window_capacity(model.rtt, model.window, mtu);
  model_ = model;
  last_window_ = window;
  last_mtu_ = mtu;
  tokens_ = std::min(tokens_, hold_deadline_ ? HOLD_CAP_DATAGRAMS * mtu : capacity_);
}

std::optional<Instant> Pacer::delay_with_remaining(Duration rtt, std::uint64_t bytes_to_send, std::uint16_t mtu,
                                                   std::uint64_t window, std::uint64_t remaining_window,
                                                   Instant now) {
  PacingModel model = model_;
  if (!model.is_rate()) {
    model.rtt = rtt;
    model.window = window;
  }
  // Has to run first, because it updates capacity_, model_ and latest_time_, which the delay
  // methods rely on.
  refresh_rate(now, window, mtu, model);
  const Instant t = latest_time_;
  return model_.is_rate() ? delay_rate(bytes_to_send, mtu, remaining_window, t)
                          : delay_window(bytes_to_send, remaining_window, t);
}

std::optional<Instant> Pacer::delay_rate(std::uint64_t bytes, std::uint16_t mtu, std::uint64_t remaining,
                                         Instant t) {
  // A rate of zero earns nothing; pacing cannot apply.
  if (model_.rate == 0) return std::nullopt;

  // 1-3. Take the epoch: what was earned while the connection waited is held for it.
  const bool had_epoch = epoch_start_.has_value();
  const PacingModel epoch_model = epoch_model_;
  const std::uint64_t epoch_tokens = epoch_tokens_;
  const std::optional<Instant> epoch_start = epoch_start_;
  epoch_start_.reset();
  epoch_tokens_ = 0;
  bool reopen_epoch = true;
  bool check_tokens;  // step 4, else straight to the burst check
  if (!had_epoch) {
    check_tokens = hold_deadline_.has_value();
    if (!check_tokens) accrue(t);
  } else {
    const std::uint64_t held = sat_add(epoch_tokens, epoch_model.earned(saturating_since(t, *epoch_start)));
    // False only when the old epoch is put back below, because opening a new one would discard the
    // time it has run.
    reopen_epoch = held > 0;
    if (held > 0) {
      // Held earnings may lift tokens_ above capacity_, but not past the remaining window or the
      // datagram cap.
      tokens_ = std::min({remaining, HOLD_CAP_DATAGRAMS * last_mtu_, sat_add(tokens_, held)});
      last_update_ = t;
      // The hold lasts as long as the model needs to earn the same number of tokens again.
      const auto hold_for = model_.time_to_earn(tokens_);
      hold_deadline_ = hold_for ? checked_add(t, *hold_for) : std::nullopt;
      check_tokens = hold_deadline_.has_value();
    } else {
      // Not one whole byte was earned yet, so the epoch keeps its start and short polls still add
      // up.
      epoch_model_ = epoch_model;
      epoch_tokens_ = epoch_tokens;
      epoch_start_ = epoch_start;
      check_tokens = hold_deadline_.has_value();
    }
  }

  // 4. Held tokens may be spent at once.
  if (check_tokens) {
    tokens_ = std::min(tokens_, remaining);
    if (tokens_ >= bytes) return std::nullopt;
    hold_deadline_.reset();
  }

  // 5. Burst check: at most one burst per half burst-time.
  const std::uint64_t burst = burst_override_ ? std::clamp<std::uint64_t>(*burst_override_, mtu, capacity_) : capacity_;
  // A burst of 10,000 at 1,000,000 bytes per second takes 10 ms, so half is 5 ms.
  const auto half = duration_from(mul(burst, NANOS_PER_SECOND) / model_.rate / 2).value_or(Duration::max());
  const Instant window_end =
      burst_window_start_ ? checked_add(*burst_window_start_, half).value_or(Instant::max()) : t;
  std::uint64_t sent = 0;
  if (t < window_end) {
    sent = burst_bytes_;
  } else {
    burst_bytes_ = 0;
  }
  // Capped at the burst, as a larger request could otherwise never pass the check below.
  const std::uint64_t need = std::min(burst, bytes);
  const std::uint64_t after = sat_add(sent, need);

  // 6. Wait until a whole burst is earned (and the burst window has passed).
  if (tokens_ < need || after > burst) {
    // With a burst of 10,000, 4,000 tokens and 1,000,000 bytes per second the wait is 6 ms.
    const auto wait = model_.time_to_earn(sat_sub(burst, tokens_));
    std::optional<Instant> deadline = wait ? checked_add(t, *wait) : std::nullopt;
    if (reopen_epoch) {
      open_epoch(t);
      // Kept in step with the epoch start, because interrupt earns from last_update_ for rate
      // models.
      last_update_ = t;
    }
    if (after > burst) deadline = deadline ? std::max(*deadline, window_end) : window_end;
    return deadline;
  }

  // 7. Send now; with nothing yet sent in the burst window, a new window starts here.
  if (sent == 0) burst_window_start_ = t;
  return std::nullopt;
}

std::optional<Instant> Pacer::delay_window(std::uint64_t bytes, std::uint64_t remaining, Instant t) {
  if (epoch_start_) {
    const std::uint64_t held = close_epoch(t);
    tokens_ = std::min({remaining, HOLD_CAP_DATAGRAMS * last_mtu_, sat_add(tokens_, held)});
    last_update_ = t;
    const auto hold_for = model_.time_to_earn(tokens_);
    hold_deadline_ = hold_for ? checked_add(t, *hold_for) : std::nullopt;
  }
  if (tokens_ >= bytes) return std::nullopt;

  if (model_.window >= WINDOW_PACING_LIMIT || model_.rtt <= Duration::zero()) {
    interrupt(t);
    return std::nullopt;
  }
  if (!hold_deadline_) accrue(t);
  if (tokens_ >= bytes) return std::nullopt;

  hold_deadline_.reset();
  sent_since_wait_ = false;
  // Wait until the bucket is full again (or holds the packet), so packets leave in bursts
  // of a bucket rather than one at a time.
  const std::uint64_t needed =
      std::min(sat_sub(std::max(bytes, capacity_), tokens_), WINDOW_PACING_LIMIT - 1);
  // At least 1, so that a zero window does not become a zero divisor.
  const u128 window = std::clamp<std::uint64_t>(model_.window, 1, WINDOW_PACING_LIMIT - 1);
  const u128 d = nanos(model_.rtt);
  // With a capacity of 12,000, 500 tokens left and a 1200-byte packet, 11,500 bytes are needed; a
  // plain window of 100,000 over 50 ms earns them in 4.6 ms.
  const u128 wait_ns = model_.kind == PacingModel::Kind::Window ? div_ceil(mul(mul(needed, d), 4), window * 5)
                                                                : div_ceil(mul(needed, d), window * 2);
  std::optional<Instant> deadline;
  if (const auto wait = duration_from(wait_ns)) deadline = checked_add(t, *wait);
  // From here on earnings go to the epoch, and the next call collects them through close_epoch.
  if (admission_enabled_) open_epoch(t);
  return deadline;
}

// Ends a hold or epoch, credits what is due and caps tokens_ at capacity_. Window models without
// admission are left as they are.
void Pacer::interrupt(Instant now) {
  if (model_.is_rate()) {
    if (epoch_start_) {
      // epoch_tokens_ covers only the stretches already rolled over; the current one is earned
      // below from last_update_, so it is not counted twice.
      tokens_ = sat_add(tokens_, epoch_tokens_);
      epoch_start_.reset();
      epoch_tokens_ = 0;
    }
    const Instant t = std::max(now, latest_time_);
    const std::uint64_t earned = model_.earned(saturating_since(t, last_update_));
    tokens_ = std::min(capacity_, sat_add(tokens_, earned));
    last_update_ = latest_time_ = t;
    hold_deadline_.reset();
    sent_since_wait_ = false;
    return;
  }
  if (!admission_enabled_) return;
  const Instant t = std::max(now, latest_time_);
  std::uint64_t earned = 0;
  if (epoch_start_) {
    earned = close_epoch(t);
  } else if (!hold_deadline_) {
    // Skipped under a hold, so the time that passed during it earns nothing.
    earned = model_.earned(saturating_since(t, last_update_));
  }
  hold_deadline_.reset();
  sent_since_wait_ = false;
  tokens_ = std::min(capacity_, sat_add(tokens_, earned));
  last_update_ = latest_time_ = t;
}

}  // namespace veltra_proto::connection
