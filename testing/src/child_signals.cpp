#include "test_support/child_signals.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {
namespace {

// The kernel's own sigaction layout (handler, flags, restorer, 64-bit mask); all zero is the
// default disposition with nothing masked.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  std::uint64_t mask = 0;
};

}  // namespace

void reset_signals_for_exec() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // The C library refuses the real-time signals it keeps for itself, yet a parent may have
  // ignored them (some job runners do) and an ignored signal survives exec: those go straight
  // to the kernel. SIGKILL and SIGSTOP cannot change; those calls fail harmlessly.
  const KernelSigaction kernel_default{};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (::sigaction(signal, &default_action, nullptr) != 0) {
      ::syscall(SYS_rt_sigaction, signal, &kernel_default, nullptr, sizeof kernel_default.mask);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

SpawnSignalDefaults::SpawnSignalDefaults() noexcept {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t every;
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &every);
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSignalDefaults::~SpawnSignalDefaults() { posix_spawnattr_destroy(&attributes_); }

}  // namespace test_support
