// Programs the test home network starts begin with no signal blocked or ignored, whatever the
// starting thread had: the demo waits for Ctrl+C with SIGINT and SIGTERM blocked, and its
// dnsmasq then ignored every SIGTERM until the grace period ran out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "home_lan/process.hpp"

namespace home_lan::process {
namespace {

using namespace std::chrono_literals;

// A signal mask of /proc/<pid>/status, such as the "SigBlk:" line's.
std::optional<std::uint64_t> status_mask(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  return std::nullopt;
}

// A disposition set through the kernel itself, as a job runner may leave it: the C library
// refuses the real-time signals it keeps for itself (32 and 33).
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void* restorer = nullptr;
  std::uint64_t mask = 0;
};

KernelSigaction kernel_disposition(int signal, const KernelSigaction& action) {
  KernelSigaction previous;
  ::syscall(SYS_rt_sigaction, signal, &action, &previous, sizeof action.mask);
  return previous;
}

TEST(ChildSpawn, AChildStartsWithNoSignalBlockedOrIgnoredAndEndsOnSigterm) {
  // Ignored process-wide while the child starts, put back afterwards.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
  constexpr int kLibraryKeptSignal = 32;
  const KernelSigaction kept = kernel_disposition(kLibraryKeptSignal, {.handler = SIG_IGN});
  // The starting thread waits for Ctrl+C as the demo's does; the child dies with it, so the
  // whole check runs on that thread.
  std::thread starter([] {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    auto child = Child::spawn({.argv = {"/bin/sleep", "600"}});
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(status_mask(child->pid(), "SigBlk:"), 0u);
    EXPECT_EQ(status_mask(child->pid(), "SigIgn:"), 0u);
    ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(child->wait_for(30s), 128 + SIGTERM);
  });
  starter.join();
  ::sigaction(SIGUSR2, &previous, nullptr);
  kernel_disposition(kLibraryKeptSignal, kept);
}

}  // namespace
}  // namespace home_lan::process
