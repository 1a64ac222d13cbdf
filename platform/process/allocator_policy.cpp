// The allocator policy of every executable of the project: vantorel_allocator_policy()
// (cmake/VantorelTargets.cmake) links this file into each one, except in builds whose
// sanitizer brings its own allocator.
//
// glibc gives the free top of a heap back to the kernel once 128 KiB lie free there, and
// looks each time a freed block, merged with its free neighbours, reaches 64 KiB: a thread
// that frees a few 48 KiB packet buffers hands their pages back, and its next buffers fault
// them in again. With fixed thresholds each heap keeps up to 4 MiB of free top, and blocks up
// to 4 MiB come from the heaps instead of a mapping of their own (fixing either threshold also
// stops glibc from moving them as it goes). No more than 4 MiB: malloc_trim never shrinks the
// top of a thread's heap, so the free top each of a long-running host's dozen heaps keeps
// stays resident. docs/ARCHITECTURE.md gives the figures against glibc's defaults, jemalloc
// and mimalloc.

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vantorel_allocator_policy {

constexpr int TRIM_THRESHOLD_BYTES = 4 << 20;
constexpr int MMAP_THRESHOLD_BYTES = 4 << 20;

// A threshold the operator set in GLIBC_TUNABLES wins over ours.
bool tuned_by_environment(const char* tunable) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

// Priority 101 runs before every constructor of default priority, so before the program's
// own static objects allocate.
__attribute__((constructor(101))) void apply() {
  if (!tuned_by_environment("glibc.malloc.trim_threshold=")) ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
  if (!tuned_by_environment("glibc.malloc.mmap_threshold=")) ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
}

}  // namespace vantorel_allocator_policy
