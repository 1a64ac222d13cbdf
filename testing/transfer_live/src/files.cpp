/*
 * Writes and digests files one block at a time, so memory use does not grow with the file. The
 * writer hashes the bytes as it produces them, which lets a caller compare its result with a later
 * digest of the file or of a copy.
 */
#include "transfer_live/files.hpp"

#include <fstream>
#include <vector>

namespace transfer_live {

namespace files_detail {

constexpr std::size_t BLOCK_BYTES = 1 << 20;

}  // namespace files_detail

std::expected<platform::blake3::Hash, std::string> write_random_file(const std::filesystem::path& path,
                                                                      std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot create " + path.string());
  platform::blake3::Hasher hasher;
  std::vector<std::uint8_t> block(files_detail::BLOCK_BYTES);
  // A zero state would stay zero through every shift; the added 1 makes seed 0 start from 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size;) {
    // The last block may be short: 1,048,580 bytes are written as 1,048,576 and then 4.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    for (std::size_t i = 0; i < length; i += 8) {
      // xorshift64*
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
      // Low byte first, whatever the machine's byte order. The second bound cuts the last word
      // when the length is no multiple of 8.
      for (std::size_t j = 0; j < 8 && i + j < length; ++j) block[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    const platform::ByteView part(block.data(), length);
    hasher.update(part);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
    if (!out) return std::unexpected("cannot write " + path.string());
    written += length;
  }
  // Closing flushes what the stream still buffers, so a late write failure shows up only here.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return hasher.finalize();
}

std::expected<platform::blake3::Hash, std::string> file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  platform::blake3::Hasher hasher;
  std::vector<char> block(files_detail::BLOCK_BYTES);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The read that meets the end of the file fails but may still have brought bytes; they are
    // hashed before the loop ends.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hasher.update(platform::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), got));
  }
  // End of file does not set the bad bit, so this singles out real read errors.
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return hasher.finalize();
}

}  // namespace transfer_live
