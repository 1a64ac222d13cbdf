#pragma once
// Programs that tests start begin as they would from a shell: no signal blocked and every
// signal at its default disposition, whatever the starting thread had blocked or ignored. A
// test's thread often blocks SIGINT and SIGTERM to wait for them (the demo does); blocked and
// ignored signals survive exec, so without this a program that never unblocks them (dnsmasq)
// outlives every SIGTERM and each stop waits out its grace period. Every program under testing/
// that is started to keep running goes through here; short commands through popen or system
// (ip, curl with a time limit) end by themselves.

#include <spawn.h>

namespace test_support {

// In the child, between fork and exec: async-signal-safe system calls only. Dispositions go
// first, so a signal that was pending while blocked meets its default action rather than a
// handler of the parent's.
void reset_signals_for_exec() noexcept;

// The same for posix_spawn: attributes that reset the mask and every disposition.
class SpawnSignalDefaults {
 public:
  SpawnSignalDefaults() noexcept;
  ~SpawnSignalDefaults();
  SpawnSignalDefaults(const SpawnSignalDefaults&) = delete;
  SpawnSignalDefaults& operator=(const SpawnSignalDefaults&) = delete;

  const posix_spawnattr_t* get() const noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace test_support
