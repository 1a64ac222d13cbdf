#include "korvane_client_lib/identity_preview.hpp"

namespace korvane_client_lib {

std::string_view identity_preview(std::string_view text) {
  if (text.size() <= PREVIEW_BYTES) return text;
  std::size_t cut = PREVIEW_BYTES;
  // A UTF-8 continuation byte (10xxxxxx) never starts a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace korvane_client_lib
