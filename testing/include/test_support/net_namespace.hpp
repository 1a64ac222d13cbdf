#pragma once
// A network namespace of the test's own, so that sockets may bind wildcard addresses and
// tests may add interfaces and queueing disciplines without touching the machine's network.
// Needs CAP_SYS_ADMIN (tests run as root); without it the test should skip.

#include <string>

namespace test_support {

// Moves the calling thread into a new network namespace whose loopback interface is up
// (127.0.0.1 and ::1). Threads started afterwards share it, so call it before the test
// starts any. False when the kernel refuses.
bool enter_private_network_namespace();

// Runs a shell command (iproute2's ip and tc) in the calling thread's namespace; true when
// it exits with status 0.
bool run_command(const std::string& command);

}  // namespace test_support
