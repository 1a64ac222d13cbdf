#pragma once
// The sender's record of what the peer holds beyond the cumulative ACK (RFC 2018), as byte
// offsets from a base sequence number so that comparisons never wrap. Never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "brastack/wire/tcp.hpp"

namespace brastack::socket::tcp::sack {

using wire::tcp::SeqNumber;

class Scoreboard {
 public:
  static constexpr std::size_t MAX_RANGES = 32;
  static constexpr std::size_t DUP_THRESH = 3;

  // Takes a segment's cumulative ACK and SACK blocks; `limit` is the highest sequence
  // number the peer can have received.
  void update(SeqNumber ack, SeqNumber limit, const wire::tcp::SackRanges& blocks) noexcept;
  // The first sequence number at or after `seq` that the peer has not SACKed.
  SeqNumber next_unsacked(SeqNumber seq) const noexcept;
  // How much of `length` bytes from `seq` can go before the next SACKed range.
  std::size_t payload_limit(SeqNumber seq, std::size_t length) const noexcept;
  // The end of the highest SACKed range.
  std::optional<SeqNumber> highest_sacked() const noexcept;
  void clear() noexcept;
  // The bytes SACKed in [from, to).
  std::uint64_t sacked_bytes(SeqNumber from, SeqNumber to) const noexcept;

  std::optional<SeqNumber> base() const noexcept { return base_; }
  std::uint64_t base_offset() const noexcept { return base_offset_; }
  std::size_t range_count() const noexcept { return count_; }
  // The end offset of the highest range.
  std::optional<std::uint64_t> last_end() const noexcept {
    if (count_ == 0) return std::nullopt;
    return ranges_[count_ - 1].second;
  }
  const std::pair<std::uint64_t, std::uint64_t>& range(std::size_t index) const noexcept {
    return ranges_[index];
  }
  // The offset of a sequence number at or after the base.
  std::optional<std::uint64_t> offset_of(SeqNumber seq) const noexcept;

 private:
  void merge(std::uint64_t start, std::uint64_t end) noexcept;

  std::optional<SeqNumber> base_;
  std::uint64_t base_offset_ = 0;
  std::array<std::pair<std::uint64_t, std::uint64_t>, MAX_RANGES> ranges_{};
  std::size_t count_ = 0;
};

}  // namespace brastack::socket::tcp::sack
