// Strict base64 decoding of arbitrary text: never crashes, and every accepted text is the
// one canonical encoding of the bytes it decodes to.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using platform::Base64Alphabet;
  const Base64Alphabet alphabet = data[0] % 2 == 0 ? Base64Alphabet::Standard : Base64Alphabet::UrlSafe;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto decoded = platform::base64_decode(text, alphabet);
  if (!decoded) {
    if (platform::to_string(decoded.error()).empty()) std::abort();
    return 0;
  }
  if (platform::base64_encode(*decoded, alphabet) != text) std::abort();
  std::vector<std::uint8_t> out(decoded->size());
  if (!platform::base64_decode_into(text, alphabet, out) || out != *decoded) std::abort();
  // Encoding any bytes gives a text that decodes back to them.
  auto again = platform::base64_decode(platform::base64_encode(platform::ByteView(data, size), alphabet), alphabet);
  if (!again || *again != std::vector<std::uint8_t>(data, data + size)) std::abort();
  return 0;
}
