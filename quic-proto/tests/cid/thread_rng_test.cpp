#include "thread_rng.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace veltra_proto {
namespace {

using Block = std::array<std::uint8_t, 16>;

Block draw_block() {
  Block block{};
  thread_random_fill(block);
  return block;
}

TEST(ThreadRngTest, DrawsDifferFromCallToCallAndAcrossRekeying) {
  std::set<Block> seen;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(draw_block()).second);
  // A request larger than one key's allowance is served whole, and drawing goes on after it.
  std::vector<std::uint8_t> large(200 * 1024, 0);
  thread_random_fill(large);
  EXPECT_NE(std::count(large.begin(), large.end(), 0), static_cast<std::ptrdiff_t>(large.size()));
  const std::vector<std::uint8_t> last_kilobyte(large.end() - 1024, large.end());
  EXPECT_NE(std::count(last_kilobyte.begin(), last_kilobyte.end(), 0), 1024);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(draw_block()).second);
  std::set<std::uint32_t> words;
  for (int i = 0; i < 100; ++i) words.insert(thread_random_u32());
  EXPECT_GT(words.size(), 95u);
}

TEST(ThreadRngTest, AChildProcessDoesNotRepeatItsParentsDraws) {
  (void)draw_block();  // the generator of this thread is keyed before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Block block = draw_block();
    const bool written = write(fds[1], block.data(), block.size()) == static_cast<ssize_t>(block.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const Block parent = draw_block();
  Block from_child{};
  EXPECT_EQ(read(fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(from_child, parent);
}

}  // namespace
}  // namespace veltra_proto
