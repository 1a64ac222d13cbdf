// The stored Home access password verifier is the owner's file, but anything may have been
// written into it: a text is installed only when it is a PHC string, and a refused text
// leaves the current verifier and its generation alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admission/password_access/home_password_access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mesh_vpn::admission::password_access::HomePasswordAccess;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto access = *HomePasswordAccess::create("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ");
  const auto before = access->current();
  const auto replaced = access->replace(text);
  const auto after = access->current();
  if (!replaced) {
    if (after != before) __builtin_trap();
    return 0;
  }
  if (after == nullptr || after->hash() != text || after->generation() != before->generation() + 1)
    __builtin_trap();
  if (text.empty() || text.front() != '$') __builtin_trap();
  return 0;
}
