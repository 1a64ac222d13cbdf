#pragma once
// Out-of-order byte ranges that a TCP receiver holds beyond its contiguous data, as up to
// four (hole, data) runs counted from the origin, the first byte not yet received in
// order.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace brastack::storage {

struct TooManyHoles {};

class Assembler {
 public:
  static constexpr std::size_t CONTIG_COUNT = 4;

  struct Contig {
    std::size_t hole_size = 0;
    std::size_t data_size = 0;
    bool used() const noexcept { return data_size != 0; }
  };

  // Records the range [offset, offset + size) counted from the origin. A size of 0 always
  // succeeds; a range that would need a fifth run fails and changes nothing.
  std::expected<void, TooManyHoles> add(std::size_t offset, std::size_t size);
  // Takes the data at the origin, if any, and moves the origin past it: its length.
  std::size_t remove_front() noexcept;
  // Drops the run furthest from the origin: its data has not been acknowledged, so the
  // peer sends it again (RFC 2018 section 8).
  void drop_last() noexcept;

  bool is_empty() const noexcept { return !contigs_[0].used(); }
  // The data ranges (start, end) counted from the origin, in order.
  std::array<std::optional<std::pair<std::size_t, std::size_t>>, CONTIG_COUNT> data_ranges() const noexcept;
  // "[ (hole) data ... ]"
  std::string to_string() const;

 private:
  std::array<Contig, CONTIG_COUNT> contigs_{};
};

}  // namespace brastack::storage
