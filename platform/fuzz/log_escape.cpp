// Outside text escaped for a log line: whatever the bytes, the result holds no control
// character and is valid UTF-8, and text that needs no escaping comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::log;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string escaped(text);
  escape_controls(escaped);
  if (needs_escaping(text) == (escaped == text)) std::abort();
  if (!platform::is_valid_utf8(escaped) || needs_escaping(escaped)) std::abort();
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20 || c == 0x7f) std::abort();
    if (c == 0xc2 && i + 1 < escaped.size() && static_cast<unsigned char>(escaped[i + 1]) < 0xa0) std::abort();
  }
  std::string appended = "x";
  append_escaped(appended, text);
  if (std::string_view(appended).substr(1) != escaped) std::abort();
  return 0;
}
