#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform {

namespace utf8_detail {

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";

// The length of the valid sequence at the front of `bytes`, or 0 when it is invalid; then
// `*bad` is the length of its maximal invalid prefix (at least 1).
std::size_t valid_sequence(ByteView bytes, std::size_t* bad) {
  const std::uint8_t lead = bytes[0];
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    *bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xbf;
    if (i >= bytes.size() || bytes[i] < lo || bytes[i] > hi) {
      *bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace utf8_detail

std::string lossy_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_detail::valid_sequence(bytes, &bad);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data()), length);
      bytes = bytes.subspan(length);
    } else {
      out += utf8_detail::REPLACEMENT;
      bytes = bytes.subspan(bad);
    }
  }
  return out;
}

bool is_valid_utf8(ByteView bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    // ASCII runs are the common case: eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The allowed range of the second byte depends on the lead byte (Table 3-7 of the
    // Unicode standard); later bytes are plain continuation bytes.
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;   // overlong
      if (lead == 0xed) high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;   // overlong
      if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
      return false;  // continuation byte, overlong two-byte lead, or 0xf5..0xff
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace platform
