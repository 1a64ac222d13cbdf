#pragma once
// The 16 most recent Home access denials, oldest first, kept in memory for the service run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace mesh_vpn::admission {

struct RecordedRefusal {
  std::string label;  // the device's identity as logs show it
  platform::Instant at;
  std::uint8_t reason = 0;  // the HomeAccessDenial code
};

class HomeRefusalLog {
 public:
  static constexpr std::size_t CAPACITY = 16;

  // Appends a refusal, dropping the oldest when 16 are held.
  void record(std::string_view identity, std::uint8_t reason, platform::Instant at);
  std::vector<RecordedRefusal> entries() const;

 private:
  mutable std::mutex lock_;
  std::array<RecordedRefusal, CAPACITY> ring_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace mesh_vpn::admission
