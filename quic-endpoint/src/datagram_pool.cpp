#include "datagram_pool.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace veltra {

struct DatagramPool::Shared {
  struct FreeBlock {
    FreeBlock* next;
  };

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    free_list(local);
    free_list(returned.load(std::memory_order_acquire));
  }

  // copy()'s side: a free block, or a new one.
  void* take() {
    if (local == nullptr) local = returned.exchange(nullptr, std::memory_order_acquire);
    if (local == nullptr) return ::operator new(BLOCK_SIZE);
    FreeBlock* block = std::exchange(local, local->next);
    kept.fetch_sub(1, std::memory_order_relaxed);
    return block;
  }

  // Any thread: the block goes back on the returned list, or is freed when enough are kept.
  void give_back(void* memory) noexcept {
    if (kept.fetch_add(1, std::memory_order_relaxed) >= MAX_KEPT) {
      kept.fetch_sub(1, std::memory_order_relaxed);
      ::operator delete(memory);
      return;
    }
    auto* block = ::new (memory) FreeBlock{returned.load(std::memory_order_relaxed)};
    while (!returned.compare_exchange_weak(block->next, block, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  static void free_list(FreeBlock* block) noexcept {
    while (block != nullptr) ::operator delete(std::exchange(block, block->next));
  }

  FreeBlock* local = nullptr;  // only copy() touches it
  // Blocks released since copy() last took the list; pushed from any thread.
  std::atomic<FreeBlock*> returned{nullptr};
  std::atomic<std::size_t> kept{0};  // blocks on both lists
};

namespace datagram_pool_detail {

// Allocates a copy's storage, share count included, from the pool when it fits a block.
template <class T>
struct BlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  explicit BlockAllocator(std::shared_ptr<DatagramPool::Shared> pool) noexcept : shared(std::move(pool)) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) noexcept : shared(other.shared) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= DatagramPool::BLOCK_SIZE) return static_cast<T*>(shared->take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* memory, std::size_t n) noexcept {
    if (n * sizeof(T) <= DatagramPool::BLOCK_SIZE) {
      shared->give_back(memory);
    } else {
      std::allocator<T>().deallocate(memory, n);
    }
  }
  template <class U>
  friend bool operator==(const BlockAllocator& a, const BlockAllocator<U>& b) noexcept {
    return a.shared == b.shared;
  }

  std::shared_ptr<DatagramPool::Shared> shared;
};

}  // namespace datagram_pool_detail

DatagramPool::DatagramPool() : shared_(std::make_shared<Shared>()) {}

DatagramPool::~DatagramPool() = default;

veltra_proto::BytesMut DatagramPool::copy(platform::ByteView bytes) {
  std::shared_ptr<std::uint8_t[]> storage = std::allocate_shared_for_overwrite<std::uint8_t[]>(
      datagram_pool_detail::BlockAllocator<std::uint8_t>(shared_), bytes.size());
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
  const platform::MutableByteView view(storage.get(), bytes.size());
  return veltra_proto::BytesMut::share(std::move(storage), view);
}

std::size_t DatagramPool::kept() const noexcept { return shared_->kept.load(std::memory_order_relaxed); }

}  // namespace veltra
