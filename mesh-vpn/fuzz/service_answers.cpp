// The maker service's answers to the host report, to the device-pairing window and to
// account linking are read from the network. Whatever decodes keeps its rules: a window
// answer has only its two members and re-encodes to an answer that decodes the same; a
// registration challenge has exactly its five members.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host_pairing/api.hpp"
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
  namespace linking = mesh_vpn::host_pairing::api;
  if (const auto challenge = linking::decode_challenge(body)) {
    nlohmann::ordered_json again;
    again["registration_id"] = platform::uuid::to_string(challenge->registration_id);
    again["host_identity"] = challenge->host_identity;
    again["receipt_digest"] = challenge->receipt_digest;
    again["display_name"] = challenge->display_name;
    again["expires_at"] = challenge->expires_at;
    const auto decoded = linking::decode_challenge(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!decoded || decoded->registration_id != challenge->registration_id ||
        decoded->expires_at != challenge->expires_at) {
      __builtin_trap();
    }
  }
  (void)linking::decode_verification(body);
  (void)linking::decode_confirmation(body);
  return 0;
}
