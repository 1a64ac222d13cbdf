#pragma once
// Real-time scheduling for the thread that carries an impaired path between TUN devices and,
// where there is one, the stack: on a loaded machine an ordinary thread waits behind the
// load, so its delays run late and in bursts and the stack's ACKs come late, and a run
// through the stack measures the load where a run between two kernels (whose ACKs the kernel
// makes in the path's own writes) does not.

#include <sched.h>

#include <cstdio>

namespace netstack_test {

// Low among real-time priorities: above every ordinary thread, below the kernel's own.
inline constexpr int PATH_PRIORITY = 10;

// Holds the calling thread at PATH_PRIORITY under SCHED_FIFO while it lives, then gives it
// back its policy. Threads it starts meanwhile (the kernel's ends, the runtime's blocking
// pool) keep the ordinary policy. Where the machine refuses (no CAP_SYS_NICE), the thread
// stays as it was and the run says so.
class PathPriority {
 public:
  PathPriority() {
    policy_ = ::sched_getscheduler(0);
    ::sched_getparam(0, &param_);
    const sched_param raised{PATH_PRIORITY};
    raised_ = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &raised) == 0;
    if (!raised_) std::printf("the path's thread runs at ordinary priority: real-time scheduling refused\n");
  }
  PathPriority(const PathPriority&) = delete;
  PathPriority& operator=(const PathPriority&) = delete;
  ~PathPriority() {
    if (raised_) ::sched_setscheduler(0, policy_, &param_);
  }

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool raised_ = false;
};

}  // namespace netstack_test
