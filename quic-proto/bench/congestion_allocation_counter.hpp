#pragma once
// Counts calls of the global allocation functions in the benchmark binary, so that a
// benchmark can report allocations per iteration. The replacement functions live in
// congestion_allocation_counter.cpp: a binary may define them only once.

#include <cstdint>

namespace veltra_proto::bench {

std::uint64_t allocation_count();

}  // namespace veltra_proto::bench
