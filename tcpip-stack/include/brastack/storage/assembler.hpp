#pragma once
// Out-of-order byte ranges that a TCP receiver holds beyond its contiguous data, as
// (hole, data) runs counted from the origin, the first byte not yet received in order.
// The number of runs is fixed by the constructor, from the size of the receive buffer the
// ranges lie in; their storage is allocated once, by the first range recorded, so a
// connection that never receives data (a half-open one) holds none.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brastack::storage {

struct TooManyHoles {};

class Assembler {
 public:
  static constexpr std::size_t MIN_RUNS = 4;
  // One run per this many bytes of receive buffer: a peer's segments (at least 536 bytes,
  // RFC 9293 section 3.7.1) with a hole between every two need fewer.
  static constexpr std::size_t BUFFER_BYTES_PER_RUN = 1024;

  // The runs a receive buffer of `capacity` bytes gets: at least four.
  static std::size_t runs_for(std::size_t capacity) noexcept;

  Assembler() : Assembler(MIN_RUNS) {}
  explicit Assembler(std::size_t max_runs);

  // Records the range [offset, offset + size) counted from the origin. A size of 0 always
  // succeeds; a range that would need one run more than the assembler has fails and
  // changes nothing.
  std::expected<void, TooManyHoles> add(std::size_t offset, std::size_t size);
  // Takes the data at the origin, if any, and moves the origin past it: its length.
  std::size_t remove_front() noexcept;
  // Drops the run furthest from the origin: its data has not been acknowledged, so the
  // peer sends it again (RFC 2018 section 8).
  void drop_last() noexcept;
  void clear() noexcept { count_ = 0; }

  bool is_empty() const noexcept { return count_ == 0; }
  std::size_t run_count() const noexcept { return count_; }
  std::size_t max_runs() const noexcept { return max_runs_; }
  // The data range (start, end) that holds the byte at `offset`, counted from the origin.
  std::optional<std::pair<std::size_t, std::size_t>> range_containing(std::size_t offset) const noexcept;
  // Calls fn(start, end) for each data range counted from the origin, in order, until it
  // returns false.
  template <class Fn>
  void for_each_range(Fn&& fn) const {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      at += runs_[i].hole_size;
      if (!fn(at, at + runs_[i].data_size)) return;
      at += runs_[i].data_size;
    }
  }
  // "[ (hole) data ... ]"
  std::string to_string() const;

 private:
  // Receive buffers are at most 1 GiB, so 32 bits hold every size.
  struct Run {
    std::uint32_t hole_size = 0;
    std::uint32_t data_size = 0;
  };

  void insert_at(std::size_t index, Run run) noexcept;
  void erase_at(std::size_t index) noexcept;

  std::unique_ptr<Run[]> runs_;
  std::size_t max_runs_ = 0;
  std::size_t count_ = 0;
};

}  // namespace brastack::storage
