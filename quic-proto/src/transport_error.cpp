#include "veltra_proto/transport_error.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace veltra_proto {
namespace transport_error {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Entry, 17> NAMED{{
    {"NO_ERROR", "the connection is being closed abruptly in the absence of any error"},
    {"INTERNAL_ERROR", "the endpoint encountered an internal error and cannot continue with the connection"},
    {"CONNECTION_REFUSED", "the server refused to accept a new connection"},
    {"FLOW_CONTROL_ERROR", "received more data than permitted in advertised data limits"},
    {"STREAM_LIMIT_ERROR",
     "received a frame for a stream identifier that exceeded advertised the stream limit for the "
     "corresponding stream type"},
    {"STREAM_STATE_ERROR", "received a frame for a stream that was not in a state that permitted that frame"},
    {"FINAL_SIZE_ERROR",
     "received a STREAM frame or a RESET_STREAM frame containing a different final size to the one already "
     "established"},
    {"FRAME_ENCODING_ERROR", "received a frame that was badly formatted"},
    {"TRANSPORT_PARAMETER_ERROR",
     "received transport parameters that were badly formatted, included an invalid value, was absent even "
     "though it is mandatory, was present though it is forbidden, or is otherwise in error"},
    {"CONNECTION_ID_LIMIT_ERROR",
     "the number of connection IDs provided by the peer exceeds the advertised active_connection_id_limit"},
    {"PROTOCOL_VIOLATION",
     "detected an error with protocol compliance that was not covered by more specific error codes"},
    {"INVALID_TOKEN", "received an invalid Retry Token in a client Initial"},
    {"APPLICATION_ERROR", "the application or application protocol caused the connection to be closed during the handshake"},
    {"CRYPTO_BUFFER_EXCEEDED", "received more data in CRYPTO frames than can be buffered"},
    {"KEY_UPDATE_ERROR", "key update error"},
    {"AEAD_LIMIT_REACHED", "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm"},
    {"NO_VIABLE_PATH", "no viable network path exists"},
}};

std::string hex(std::uint64_t value, const char* format) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

std::string to_string(Code code) {
  if (code.value() < NAMED.size()) return std::string(NAMED[code.value()].text);
  if (code.is_crypto()) return "the cryptographic handshake failed: error " + std::to_string(code.value() & 0xff);
  return "unknown error";
}

std::string debug_string(Code code) {
  if (code.value() < NAMED.size()) return std::string(NAMED[code.value()].name);
  if (code.is_crypto()) return "Code::crypto(" + hex(code.value() & 0xff, "%02llx") + ")";
  return "Code(" + hex(code.value(), "%llx") + ")";
}

std::ostream& operator<<(std::ostream& out, Code code) { return out << debug_string(code); }

}  // namespace transport_error

std::string to_string(const TransportError& error) {
  std::string out = to_string(error.code);
  if (error.frame) out += " in " + to_string(*error.frame);
  if (!error.reason.empty()) out += ": " + error.reason;
  return out;
}

std::ostream& operator<<(std::ostream& out, const TransportError& error) { return out << to_string(error); }

}  // namespace veltra_proto
