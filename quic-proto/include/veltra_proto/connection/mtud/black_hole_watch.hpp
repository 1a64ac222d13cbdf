#pragma once
// Detects a path that stopped carrying large datagrams (RFC 8899 §4.3): bursts of lost
// packets all larger than the floor, with no larger packet acknowledged since, are suspect;
// four of them make a black hole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace veltra_proto::connection::mtud {

class BlackHoleWatch {
 public:
  static constexpr std::size_t MAX_SUSPECT_BURSTS = 4;

  explicit BlackHoleWatch(std::uint16_t mtu_floor) : confirmed_mtu_(mtu_floor), mtu_floor_(mtu_floor) {}

  // A lost packet that was not an MTU probe: extends the open burst when it follows its
  // latest packet, else finishes it and opens a new one.
  void on_non_probe_lost(std::uint64_t number, std::uint16_t size);
  // A non-probe packet was acknowledged: a larger one than seen before confirms its size.
  void on_non_probe_acked(std::uint64_t number, std::uint16_t size);
  // An MTU probe was acknowledged: its size is confirmed and the suspicion cleared.
  void on_probe_acked(std::uint64_t number, std::uint16_t size);
  // Finishes the open burst; true (and the record cleared) when four bursts are suspect.
  bool black_hole_detected();

  // Smallest packet size of each suspect burst.
  std::span<const std::uint16_t> suspect_bursts() const { return {bursts_.data(), burst_count_}; }
  std::uint16_t confirmed_mtu() const { return confirmed_mtu_; }
  std::uint64_t largest_after_loss() const { return largest_after_loss_; }
  std::uint16_t mtu_floor() const { return mtu_floor_; }

 private:
  struct OpenBurst {
    std::uint64_t latest_number;
    std::uint16_t smallest_size;
  };

  void finish_burst();

  std::array<std::uint16_t, MAX_SUSPECT_BURSTS> bursts_{};
  std::size_t burst_count_ = 0;
  std::optional<OpenBurst> open_;
  std::uint64_t largest_after_loss_ = 0;
  std::uint16_t confirmed_mtu_;
  std::uint16_t mtu_floor_;
};

}  // namespace veltra_proto::connection::mtud
