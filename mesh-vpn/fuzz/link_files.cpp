// The account binding and pairing display files are read back from the state directory,
// where anything may have been written. Whatever decodes keeps its rules: a display carries a
// four-digit code, a registration id that is not all zero and an expiry later than the
// reading time, which is taken from the input's first 8 bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host_pairing/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace host_pairing = mesh_vpn::host_pairing;
  if (size < 8) return 0;
  std::uint64_t now = 0;
  std::memcpy(&now, data, sizeof now);
  const platform::ByteView file(data + 8, size - 8);
  if (const auto binding = host_pairing::decode_binding(file); binding) {
    if (file.size() < 8 || file.size() > host_pairing::LINK_FILE_MAX_BYTES) __builtin_trap();
  }
  const auto display = host_pairing::decode_display(file, now);
  if (display && *display) {
    const host_pairing::HostPairingSnapshot& shown = **display;
    if (shown.verification_code.size() != 4) __builtin_trap();
    if (!std::ranges::all_of(shown.verification_code, [](char c) { return c >= '0' && c <= '9'; })) __builtin_trap();
    if (platform::uuid::is_nil(shown.registration_id)) __builtin_trap();
    if (shown.expires_at <= now) __builtin_trap();
  }
  return 0;
}
