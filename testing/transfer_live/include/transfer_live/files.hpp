#pragma once
// Large test files without holding them in memory: written from a seeded generator and
// checked by their BLAKE3 digest.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/blake3.hpp"

namespace transfer_live {

// Writes `size` bytes of a seeded pseudo-random stream to a new file at `path`; their
// digest, or the failure's text.
std::expected<platform::blake3::Hash, std::string> write_random_file(const std::filesystem::path& path,
                                                                      std::uint64_t size, std::uint64_t seed);
// The digest of the file's whole contents, or the failure's text.
std::expected<platform::blake3::Hash, std::string> file_digest(const std::filesystem::path& path);

}  // namespace transfer_live
