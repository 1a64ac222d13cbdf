#pragma once
// The bytes a test server sends for a body of a given length: position-dependent, so a
// byte delivered at the wrong offset changes the digest, unlike a run of zeros.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/blake3.hpp"
#include "platform/bytes.hpp"

namespace quic_peer {

// The pattern's bytes [offset, offset + out.size()).
void fill_pattern(std::uint64_t offset, platform::MutableByteView out);

// BLAKE3 of the pattern's first length bytes.
platform::blake3::Hash pattern_digest(std::uint64_t length);

// Writes the pattern's first length bytes to a file (a document for the independent
// server); false when it cannot.
bool write_pattern_file(const std::filesystem::path& file, std::uint64_t length);

// BLAKE3 of a file's contents; none when it cannot be read.
std::optional<platform::blake3::Hash> file_digest(const std::filesystem::path& file);

}  // namespace quic_peer
