#pragma once
// Reused storage for the copies of received datagrams. The endpoint driver copies each
// datagram out of its receive buffer, and the packets and stream chunks cut from the copy
// share it until the last of them is gone, possibly on another thread. A copy of this size
// is too large for the allocator's per-thread cache, so each one used to be a full
// allocation and a full release. The pool hands out blocks of BLOCK_SIZE bytes (share count
// included) and takes them back from any thread; it keeps at most MAX_KEPT free blocks and
// frees the rest. Larger messages (coalesced by the kernel) get storage of their own.
//
// Only one task at a time may call copy(); the blocks may be released anywhere, also after
// the pool's owner is gone (each block keeps the pool alive).

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/bytes.hpp"
#include "veltra_proto/bytes_mut.hpp"

namespace veltra {

class DatagramPool {
 public:
  static constexpr std::size_t BLOCK_SIZE = 2048;
  static constexpr std::size_t MAX_KEPT = 128;

  DatagramPool();
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;
  ~DatagramPool();

  // A writable copy of `bytes`.
  veltra_proto::BytesMut copy(platform::ByteView bytes);

  // Free blocks held now (for tests).
  std::size_t kept() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltra
