#pragma once
// The calling thread's cryptographically secure generator: ChaCha with 12 rounds, keyed
// from the operating system's secure source, keyed afresh from it after every 64 KiB it
// gives out and, in a child process, after fork. Connection identifiers come from it: a
// call into the system library's generator costs a lock and a fork check (a system call)
// for each of the identifiers a busy endpoint issues.

#include <cstdint>

#include "platform/bytes.hpp"

namespace veltra_proto {

std::uint32_t thread_random_u32();
void thread_random_fill(platform::MutableByteView out);

}  // namespace veltra_proto
