// The allocator policy every executable links: buffers of a live packet's size reuse the
// pages of the ones freed before them, on the main thread and on any other, instead of
// faulting them in again. The probe is a program of its own, built without the sanitizers,
// which bring their own allocator.

#include <gtest/gtest.h>

#include <cstdio>

namespace allocator_policy_test {

TEST(AllocatorPolicy, FreedPacketBuffersKeepTheirPages) {
  std::FILE* probe = ::popen(ALLOCATOR_PROBE, "r");
  ASSERT_NE(probe, nullptr);
  long main_faults = -1;
  long thread_faults = -1;
  int rounds = 0;
  const int fields = std::fscanf(probe, "main %ld thread %ld rounds %d", &main_faults, &thread_faults, &rounds);
  ASSERT_EQ(::pclose(probe), 0);
  ASSERT_EQ(fields, 3);
  // glibc's defaults fault in most of a round's 384 KiB again each round: about 90 pages.
  EXPECT_LT(main_faults, rounds);
  EXPECT_LT(thread_faults, rounds);
}

}  // namespace allocator_policy_test
