#pragma once
// Counts the calls of the global allocation functions, so that a test or a benchmark can
// show that a hot path does not allocate. Calling anything declared here links
// allocation_counter.cpp, which replaces operator new and delete for the whole binary (a
// binary may do that only once, so this is the one place that does).

#include <cstdint>

namespace test_support {

// operator new calls made by the calling thread since it started.
std::uint64_t allocations_on_this_thread() noexcept;

}  // namespace test_support
