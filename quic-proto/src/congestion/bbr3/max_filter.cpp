#include "veltra_proto/congestion/bbr3/max_filter.hpp"

namespace veltra_proto::congestion::bbr3 {

void MaxFilter::update_max(std::uint64_t time, std::uint64_t value) {
  const Sample fresh{time, value};
  auto& [best, second, third] = samples_;
  if (empty_ || value >= best.value || age(time, third.time) > window_) {
    best = second = third = fresh;
    empty_ = false;
    return;
  }
  if (value >= second.value) {
    second = third = fresh;
  } else if (value >= third.value) {
    third = fresh;
  }

  const std::uint64_t dt = age(time, best.time);
  if (dt > window_) {
    // The best expired: promote the others and look again.
    best = second;
    second = third;
    third = fresh;
    if (age(time, best.time) > window_) {
      best = second;
      second = third = fresh;
    }
  } else if (second.time == best.time && dt > window_ / 4) {
    // A quarter of the window passed without a better value: take a fresh second choice.
    second = third = fresh;
  } else if (third.time == second.time && dt > window_ / 2) {
    third = fresh;
  }
}

}  // namespace veltra_proto::congestion::bbr3
