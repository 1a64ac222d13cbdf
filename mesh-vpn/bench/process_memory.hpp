#pragma once
// This process's heap in use (glibc's arenas and mapped blocks) and resident size, for the
// benchmarks that show what connections leave behind.

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace mesh_vpn_bench {

struct MemoryFigures {
  double heap = 0;
  double resident = 0;
};

inline MemoryFigures memory_now() {
  const struct mallinfo2 info = ::mallinfo2();
  std::size_t pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return {static_cast<double>(info.uordblks + info.hblkhd),
          static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE))};
}

}  // namespace mesh_vpn_bench
