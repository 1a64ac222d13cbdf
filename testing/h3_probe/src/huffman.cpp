#include "h3_probe/huffman.hpp"

#include <algorithm>
#include <array>

namespace h3_probe {
namespace huffman_detail {

constexpr std::size_t SYMBOLS = 257;  // every byte value and EOS
constexpr unsigned EOS = 256;
constexpr unsigned MAX_LENGTH = 30;

// The code length of each symbol (RFC 7541 Appendix B). The code is canonical: codes of
// one length are consecutive in symbol order and follow those of shorter lengths, so the
// lengths alone define it.
constexpr std::array<std::uint8_t, SYMBOLS> CODE_LENGTHS = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  //
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  //
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   //
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  //
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   //
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   //
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   //
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  //
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  //
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  //
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  //
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  //
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  //
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  //
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  //
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  //
    30,
};

// Per code length: the first code, how many codes, and where their symbols start in the
// symbols sorted by (length, value).
struct CanonicalCode {
  std::array<std::uint32_t, MAX_LENGTH + 1> first{};
  std::array<std::uint32_t, MAX_LENGTH + 1> count{};
  std::array<std::uint32_t, MAX_LENGTH + 1> offset{};
  std::array<std::uint16_t, SYMBOLS> sorted{};
};

constexpr CanonicalCode build_code() {
  CanonicalCode c;
  for (std::uint8_t length : CODE_LENGTHS) ++c.count[length];
  std::uint32_t code = 0;
  std::uint32_t index = 0;
  for (unsigned length = 1; length <= MAX_LENGTH; ++length) {
    code = (code + c.count[length - 1]) << 1;
    c.first[length] = code;
    c.offset[length] = index;
    for (unsigned symbol = 0; symbol < SYMBOLS; ++symbol) {
      if (CODE_LENGTHS[symbol] == length) c.sorted[index++] = static_cast<std::uint16_t>(symbol);
    }
  }
  return c;
}

constexpr CanonicalCode CODE = build_code();

}  // namespace huffman_detail

std::expected<std::string, ProbeError> huffman_decode(ByteView coded) {
  using namespace huffman_detail;
  std::string out;
  std::uint32_t code = 0;
  unsigned length = 0;
  bool all_ones = true;
  for (std::uint8_t byte : coded) {
    for (int bit = 7; bit >= 0; --bit) {
      unsigned b = (byte >> bit) & 1u;
      code = (code << 1) | b;
      all_ones = all_ones && b == 1;
      if (++length > MAX_LENGTH) return std::unexpected(ProbeError::BadHuffman);
      if (code < CODE.first[length] || code - CODE.first[length] >= CODE.count[length]) continue;
      unsigned symbol = CODE.sorted[CODE.offset[length] + (code - CODE.first[length])];
      if (symbol == EOS) return std::unexpected(ProbeError::BadHuffman);
      out.push_back(static_cast<char>(symbol));
      code = 0;
      length = 0;
      all_ones = true;
    }
  }
  if (length > 7 || !all_ones) return std::unexpected(ProbeError::BadHuffman);
  return out;
}

}  // namespace h3_probe
