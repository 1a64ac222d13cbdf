// The fuzz targets one corpus-replay binary holds: each fuzz target's LLVMFuzzerTestOneInput
// compiled under a name of its own, listed by the file the build generates for the binary.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corpus_replay {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Defined by the generated list of the binary's targets.
std::span<const Target> targets();

}  // namespace corpus_replay
