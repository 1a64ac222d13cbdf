// Storage for received datagrams' copies: the bytes survive the receive buffer, blocks come
// back for reuse once every part of a copy is gone, from any thread and after the pool.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "datagram_pool.hpp"

namespace veltra {
namespace {

std::vector<std::uint8_t> pool_pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

TEST(DatagramPoolTest, ABlockComesBackOnlyWhenEveryPartOfItsCopyIsGone) {
  DatagramPool pool;
  std::vector<std::uint8_t> slot = pool_pattern(1350, 1);
  const std::vector<std::uint8_t> sent = slot;

  std::optional<veltra_proto::BytesMut> copy = pool.copy(slot);
  std::fill(slot.begin(), slot.end(), 0);  // the receive buffer is reused at once
  const std::uint8_t* block = copy->data();
  veltra_proto::BytesMut header = copy->split_to(40);
  std::optional<platform::Bytes> chunk = std::move(*copy).freeze();
  copy.reset();
  EXPECT_EQ(std::vector<std::uint8_t>(header.view().begin(), header.view().end()),
            std::vector<std::uint8_t>(sent.begin(), sent.begin() + 40));
  EXPECT_EQ(chunk->to_vector(), std::vector<std::uint8_t>(sent.begin() + 40, sent.end()));

  header = veltra_proto::BytesMut();
  EXPECT_EQ(pool.kept(), 0u);  // the chunk still holds the block
  chunk.reset();
  EXPECT_EQ(pool.kept(), 1u);

  const veltra_proto::BytesMut again = pool.copy(pool_pattern(1200, 2));
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(pool.kept(), 0u);

  // A message coalesced by the kernel is larger than a block: storage of its own.
  const std::vector<std::uint8_t> large = pool_pattern(30000, 3);
  {
    const veltra_proto::BytesMut copied = pool.copy(large);
    EXPECT_EQ(std::vector<std::uint8_t>(copied.view().begin(), copied.view().end()), large);
  }
  EXPECT_EQ(pool.kept(), 0u);

  // However many copies were out at once, only MAX_KEPT free blocks stay.
  {
    std::vector<veltra_proto::BytesMut> many;
    for (std::size_t i = 0; i < 2 * DatagramPool::MAX_KEPT; ++i) many.push_back(pool.copy(sent));
  }
  EXPECT_EQ(pool.kept(), DatagramPool::MAX_KEPT);
}

TEST(DatagramPoolTest, CopiesReleasedOnOtherThreadsAndAfterThePoolKeepTheirBytes) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 300;
  std::vector<std::vector<platform::Bytes>> handed(THREADS);
  std::vector<platform::Bytes> outliving;
  {
    DatagramPool pool;
    for (int round = 0; round < ROUNDS; ++round) {
      for (int t = 0; t < THREADS; ++t) {
        handed[t].push_back(pool.copy(pool_pattern(1000 + t, static_cast<std::uint8_t>(round))).freeze());
      }
      if (round % 50 == 49) {
        // Each thread checks and drops its copies while the pool hands out more.
        std::vector<std::thread> threads;
        std::vector<int> wrong(THREADS, 0);
        for (int t = 0; t < THREADS; ++t) {
          threads.emplace_back([&, t, batch = std::move(handed[t]), first = round - 49]() mutable {
            for (std::size_t i = 0; i < batch.size(); ++i) {
              const auto expected = pool_pattern(1000 + t, static_cast<std::uint8_t>(first + static_cast<int>(i)));
              if (batch[i].to_vector() != expected) ++wrong[t];
            }
            batch.clear();
          });
          handed[t].clear();
        }
        for (int i = 0; i < 20; ++i) outliving.push_back(pool.copy(pool_pattern(900, 9)).freeze());
        for (std::thread& thread : threads) thread.join();
        for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << t;
      }
    }
  }
  for (const platform::Bytes& bytes : outliving) EXPECT_EQ(bytes.to_vector(), pool_pattern(900, 9));
  outliving.clear();  // the last blocks return to a pool whose owner is gone
}

}  // namespace
}  // namespace veltra
