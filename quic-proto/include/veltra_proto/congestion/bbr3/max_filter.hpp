#pragma once
// A windowed running maximum (Kathleen Nichols' min/max filter in its max form): three
// samples cover the window so the maximum ages out without storing every value.

#include <cstdint>

namespace veltra_proto::congestion::bbr3 {

class MaxFilter {
 public:
  struct Sample {
    std::uint64_t time = 0;
    std::uint64_t value = 0;
    friend bool operator==(Sample, Sample) = default;
  };

  // window: how many time units a maximum stays valid.
  explicit MaxFilter(std::uint64_t window) : window_(window) {}

  void update_max(std::uint64_t time, std::uint64_t value);
  void reset() { empty_ = true; }

  bool empty() const { return empty_; }
  // The current maximum; 0 when empty.
  std::uint64_t best() const { return empty_ ? 0 : samples_[0].value; }
  const Sample& sample(std::size_t index) const { return samples_[index]; }

 private:
  static std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

  std::uint64_t window_;
  bool empty_ = true;
  Sample samples_[3];
};

}  // namespace veltra_proto::congestion::bbr3
