#pragma once
// Errors of the signed-packet senders. A SendError is a cloneable value: the batched
// sender hands one group's error to every member, and a wrapped error is shared, not
// copied. A PreEmission error says that no byte of the packet reached a stream, so the
// packet may be prepared and sent again; find_pre_emission searches a chain for it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "relay_lib/transport/emission_gate.hpp"
#include "relay_lib/transport/stream_batch.hpp"
#include "veltra/connection/send_stream.hpp"

namespace relay_lib::transport::batched_uni_sender {

enum class SendErrorKind : std::uint8_t {
  EmptyPayload,            // "empty batch sender payload"
  PayloadExceedsLimit,     // "batch sender payload exceeds receive limit"
  Expired,                 // "signed packet expired before transport emission"
  TimedOut,                // the text of the wait that ran out
  CapacityExhausted,       // "batch sender capacity exhausted"
  StoppedBeforeDelivery,   // "batch sender stopped before delivery"
  AbortedAfterExpiration,  // "batch stream aborted after signed packet expiration"
  Connection,              // the connection's error
  Write,                   // the stream's write error
  ClosedStream,            // the finish was refused
  StreamBatch,             // the stream batch could not be encoded
  Emission,                // the emission reservation could not shrink or start
  PermitsClosed,           // the enqueue permits were closed
  PreWriteCheck,           // the caller's check refused the write (its text)
  Group,                   // a group's error passed on to one member: its text only
  PreEmission,             // "packet was not emitted: " and the source's text
  NotConnected,            // "Not connected": the client had no connection to send on
};

class SendError {
 public:
  static SendError of(SendErrorKind kind) { return SendError(kind, {}, {}); }
  // TimedOut, PreWriteCheck and Group carry their text.
  static SendError with_text(SendErrorKind kind, std::string text) { return SendError(kind, std::move(text), {}); }
  static SendError timed_out(std::string_view text) { return with_text(SendErrorKind::TimedOut, std::string(text)); }
  static SendError connection(veltra::ConnectionError error) {
    return SendError(SendErrorKind::Connection, {}, std::move(error));
  }
  static SendError write(veltra::WriteError error) { return SendError(SendErrorKind::Write, {}, std::move(error)); }
  static SendError stream_batch(stream_batch::StreamBatchError error) {
    return SendError(SendErrorKind::StreamBatch, {}, error);
  }
  static SendError emission(emission_gate::EmissionGateError error) {
    return SendError(SendErrorKind::Emission, {}, error);
  }
  // Wraps `source`: nothing of the packet reached a stream.
  static SendError pre_emission(SendError source);

  SendErrorKind kind() const { return kind_; }
  // The wrapped error of a PreEmission error; null otherwise.
  const SendError* source() const { return source_.get(); }
  const veltra::ConnectionError* connection_error() const { return std::get_if<veltra::ConnectionError>(&detail_); }
  const veltra::WriteError* write_error() const { return std::get_if<veltra::WriteError>(&detail_); }
  const emission_gate::EmissionGateError* emission_error() const {
    return std::get_if<emission_gate::EmissionGateError>(&detail_);
  }
  // This error or the first PreEmission error in its chain; null when there is none.
  const SendError* find_pre_emission() const;

  friend bool operator==(const SendError& a, const SendError& b);

 private:
  using Detail = std::variant<std::monostate, veltra::ConnectionError, veltra::WriteError,
                              stream_batch::StreamBatchError, emission_gate::EmissionGateError>;
  SendError(SendErrorKind kind, std::string text, Detail detail)
      : kind_(kind), text_(std::move(text)), detail_(std::move(detail)) {}

  friend std::string to_string(const SendError& error);
  friend std::string debug_string(const SendError& error);

  SendErrorKind kind_;
  std::string text_;
  Detail detail_;
  std::shared_ptr<const SendError> source_;
};

// The display text, e.g. "packet was not emitted: signed packet expired before transport emission".
std::string to_string(const SendError& error);
// The variant's name with its fields, e.g. "PreEmissionFailure { source: Expired }".
std::string debug_string(const SendError& error);
std::ostream& operator<<(std::ostream& out, const SendError& error);

}  // namespace relay_lib::transport::batched_uni_sender
