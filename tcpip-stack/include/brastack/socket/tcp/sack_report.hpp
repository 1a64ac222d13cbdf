#pragma once
// The receiver's side of selective acknowledgements (RFC 2018 section 4): which ranges of
// held out-of-order data the next ACKs report. The first block is the range of the latest
// segment; every range that changed is reported by two ACKs, so that ACKs shared by
// several segments lose nothing when one of them is lost: first the ranges that changed
// since the last ACK, the latest first, then those reported once, then those reported
// before, then the others. A duplicate goes before them all (RFC 2883). Never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "brastack/storage/assembler.hpp"
#include "brastack/wire/tcp.hpp"

namespace brastack::socket::tcp::sack {

using wire::tcp::SeqNumber;

class Report {
 public:
  // Segments remembered, the latest first.
  static constexpr std::size_t MAX_RECENT = 16;

  // Data at `seq` arrived out of order; `held` holds it, counted from `rcv_nxt`.
  void note(SeqNumber seq, SeqNumber rcv_nxt, const storage::Assembler& held) noexcept;
  // [start, end) arrived again.
  void note_duplicate(SeqNumber start, SeqNumber end) noexcept { duplicate_ = std::pair{start, end}; }
  // The blocks of an ACK of `rcv_nxt`, at most `room` of them.
  void write(wire::tcp::SackRanges& blocks, std::size_t room, SeqNumber rcv_nxt,
             const storage::Assembler& held) const noexcept;
  // An ACK with these blocks went out; it had room for `room`.
  void sent(const wire::tcp::SackRanges& blocks, std::size_t room, SeqNumber rcv_nxt,
            const storage::Assembler& held) noexcept;
  // A duplicate, a range that changed, or one reported once that a full ACK left out,
  // waits for an ACK.
  bool pending(SeqNumber rcv_nxt) const noexcept;
  void clear() noexcept;

 private:
  static constexpr std::uint8_t REPORTS = 2;

  struct Entry {
    SeqNumber seq;
    std::uint8_t reports = 0;  // ACKs that carried its range, up to REPORTS
  };

  std::array<Entry, MAX_RECENT> recent_{};
  std::size_t count_ = 0;
  bool repeat_owed_ = false;
  std::optional<std::pair<SeqNumber, SeqNumber>> duplicate_;
};

}  // namespace brastack::socket::tcp::sack
