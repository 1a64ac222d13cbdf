#pragma once
// The launcher's own reading of the private claim files: "launcher-key" (32 bytes) and
// "setup-token" (the 43-character link token), both owner-only regular files.

#include <memory>
#include <string_view>

#include "launcher/launcher.hpp"

namespace vantorel_host::launcher {

// The context under which the launcher proof key is derived from the launcher key; the
// administration server answers the proof with the same.
inline constexpr std::string_view LAUNCHER_PROOF_CONTEXT = "vantorel_host 2026-12-15 web_admin launcher proof";
static_assert(LAUNCHER_PROOF_CONTEXT.size() == 49);

inline constexpr std::string_view LAUNCHER_KEY_FILE = "launcher-key";
inline constexpr std::string_view SETUP_TOKEN_FILE = "setup-token";

std::unique_ptr<ClaimFiles> private_claim_files();

}  // namespace vantorel_host::launcher
