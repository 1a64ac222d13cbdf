#pragma once
// One stream's worth of data from client to server, checked byte by byte: the sender writes
// a position-dependent pattern as fast as the stream takes it, the receiver reads in order
// and fails on any byte out of place, missing or repeated.

#include <cstdint>
#include <optional>
#include <vector>

#include "quic_node.hpp"

namespace veltra_proto::sim {

// A byte that depends on its whole offset, so a misplaced block of any size shows.
inline std::uint8_t pattern_byte(std::uint64_t offset) {
  const std::uint64_t mixed = (offset + 1) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::uint8_t>(mixed >> 56);
}

class Transfer {
 public:
  static constexpr std::size_t WRITE_SIZE = 64 * 1024;

  explicit Transfer(std::uint64_t total) : total_(total), block_(WRITE_SIZE) {}

  // The client side's application.
  void send(Instant now, ConnectionSlot& slot) {
    if (finished_ || slot.drained || !slot.saw(connection::Event::Kind::Connected)) return;
    Connection& connection = *slot.connection;
    if (!stream_) {
      stream_ = connection.streams().open(Dir::Bi);
      if (!stream_) return;
      started_at = now;
    }
    while (written_ < total_) {
      if (written_ == block_end_) {
        // The pattern of the next block is made once, however many writes it takes.
        block_end_ = written_ + std::min<std::uint64_t>(WRITE_SIZE, total_ - written_);
        for (std::uint64_t at = written_; at < block_end_; ++at) block_[at - written_] = pattern_byte(at);
        block_start_ = written_;
      }
      const auto from = static_cast<std::size_t>(written_ - block_start_);
      const auto size = static_cast<std::size_t>(block_end_ - written_);
      auto wrote = connection.send_stream(*stream_).write(platform::ByteView(block_).subspan(from, size));
      if (!wrote || wrote->bytes == 0) return;
      written_ += wrote->bytes;
    }
    if (connection.send_stream(*stream_).finish()) finished_ = true;
  }

  // The server side's application.
  void receive(Instant now, ConnectionSlot& slot) {
    if (done() || slot.drained) return;
    Connection& connection = *slot.connection;
    if (!peer_stream_) {
      peer_stream_ = connection.streams().accept(Dir::Bi);
      if (!peer_stream_) return;
    }
    auto chunks = connection.recv_stream(*peer_stream_).read(true);
    if (!chunks) return;
    for (;;) {
      auto next = chunks->next(WRITE_SIZE);
      if (!next) break;  // blocked or reset
      if (!*next) {
        fin_ = true;
        done_at = now;
        break;
      }
      const auto& chunk = **next;
      if (chunk.offset != received_) corrupt_ = true;
      for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
        if (chunk.bytes[i] != pattern_byte(chunk.offset + i)) corrupt_ = true;
      }
      received_ += chunk.bytes.size();
    }
    chunks->finalize();
  }

  bool done() const { return fin_; }
  bool intact() const { return fin_ && !corrupt_ && received_ == total_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t written() const { return written_; }

  std::optional<Instant> started_at;
  std::optional<Instant> done_at;

 private:
  std::uint64_t total_;
  std::vector<std::uint8_t> block_;
  std::optional<StreamId> stream_;
  std::optional<StreamId> peer_stream_;
  std::uint64_t written_ = 0;
  std::uint64_t block_start_ = 0;
  std::uint64_t block_end_ = 0;
  bool finished_ = false;
  std::uint64_t received_ = 0;
  bool fin_ = false;
  bool corrupt_ = false;
};

}  // namespace veltra_proto::sim
