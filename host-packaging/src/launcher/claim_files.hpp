#pragma once
// The launcher's reading of the private claim files through the administration's claim
// module: the proof from "launcher-key" and the link token of "setup-token".

#include <memory>

#include "launcher/launcher.hpp"

namespace vantorel_host::launcher {

std::unique_ptr<ClaimFiles> private_claim_files();

}  // namespace vantorel_host::launcher
