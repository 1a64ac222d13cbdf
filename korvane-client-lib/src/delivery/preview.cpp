#include "korvane_client_lib/delivery/preview.hpp"

#include <cstddef>

namespace korvane_client_lib::delivery {

std::string_view preview(std::string_view text) {
  constexpr std::size_t PREVIEW_BYTES = 8;
  if (text.size() <= PREVIEW_BYTES) return text;
  std::size_t end = PREVIEW_BYTES;
  // A UTF-8 continuation byte (10xxxxxx) cannot start a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace korvane_client_lib::delivery
