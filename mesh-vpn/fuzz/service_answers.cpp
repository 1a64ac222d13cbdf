// The maker service's answers to the host report and to the device-pairing window are read
// from the network. Whatever decodes keeps its rules: a window answer has only its two
// members and re-encodes to an answer that decodes the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mesh/host_reporting/report.hpp"
#include "mesh/host_reporting/reporter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace reporting = mesh_vpn::mesh::host_reporting;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)reporting::decode_host_policy(body);
  (void)reporting::decode_host_error(body);
  const auto window = reporting::decode_pairing_window_response(body);
  if (window) {
    std::string again = R"({"pending_relays":)" + std::to_string(window->pending_relays);
    if (window->expires_at) again += R"(,"expires_at":)" + std::to_string(*window->expires_at);
    again += "}";
    const auto decoded = reporting::decode_pairing_window_response(again);
    if (!decoded || decoded->pending_relays != window->pending_relays || decoded->expires_at != window->expires_at) {
      __builtin_trap();
    }
  }
  return 0;
}
