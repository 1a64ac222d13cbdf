#include "veltra_proto/connection/mtud/black_hole_watch.hpp"

#include <algorithm>

namespace veltra_proto::connection::mtud {

void BlackHoleWatch::on_non_probe_lost(std::uint64_t number, std::uint16_t size) {
  if (open_ && number > open_->latest_number && number - open_->latest_number == 1) {
    open_->latest_number = number;
    open_->smallest_size = std::min(open_->smallest_size, size);
    return;
  }
  finish_burst();
  open_ = OpenBurst{number, size};
}

void BlackHoleWatch::on_non_probe_acked(std::uint64_t number, std::uint16_t size) {
  if (size <= confirmed_mtu_) return;
  confirmed_mtu_ = size;
  largest_after_loss_ = number;
  // Bursts of packets no larger than the one that got through were not an MTU problem.
  const auto kept = std::remove_if(bursts_.begin(), bursts_.begin() + static_cast<std::ptrdiff_t>(burst_count_),
                                   [size](std::uint16_t smallest) { return smallest <= size; });
  burst_count_ = static_cast<std::size_t>(kept - bursts_.begin());
}

void BlackHoleWatch::on_probe_acked(std::uint64_t number, std::uint16_t size) {
  burst_count_ = 0;
  confirmed_mtu_ = size;
  largest_after_loss_ = number;
}

void BlackHoleWatch::finish_burst() {
  if (!open_) return;
  const OpenBurst burst = *open_;
  open_.reset();
  // Packets no larger than the floor are lost to congestion, not to the MTU; packets no
  // larger than one acknowledged later got through.
  if (burst.smallest_size <= mtu_floor_) return;
  if (burst.latest_number < largest_after_loss_ && burst.smallest_size < confirmed_mtu_) return;
  if (burst.latest_number > largest_after_loss_) confirmed_mtu_ = mtu_floor_;
  if (burst_count_ < MAX_SUSPECT_BURSTS) {
    bursts_[burst_count_++] = burst.smallest_size;
    return;
  }
  auto smallest = std::min_element(bursts_.begin(), bursts_.end());
  if (*smallest < burst.smallest_size) *smallest = burst.smallest_size;
}

bool BlackHoleWatch::black_hole_detected() {
  finish_burst();
  if (burst_count_ < MAX_SUSPECT_BURSTS) return false;
  burst_count_ = 0;
  return true;
}

}  // namespace veltra_proto::connection::mtud
