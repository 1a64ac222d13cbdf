/*
 * Builds, compares and prints the errors of the batched sender. A SendError has a kind and may
 * carry a text, a typed detail or a source error; the kind decides which of these to_string and
 * debug_string read, so the parts must match it. pre_emission wraps one error in another, and the
 * resulting chain is followed by find_pre_emission, operator== and both printers. to_string gives
 * a readable message, while debug_string, which the stream operator uses, shows the kind name and
 * its contents.
 */
#include "relay_lib/transport/batched_uni_sender/error.hpp"

#include <ostream>

namespace relay_lib::transport::batched_uni_sender {

namespace send_error_detail {

// PreEmission prints as PreEmissionFailure, the one name here that differs from its enumerator.
// The switch has no default label, so a compiler that checks enum switches can point at a kind
// left out; a value outside the listed cases yields Unknown.
std::string_view kind_name(SendErrorKind kind) {
  switch (kind) {
    case SendErrorKind::EmptyPayload: return "EmptyPayload";
    case SendErrorKind::PayloadExceedsLimit: return "PayloadExceedsLimit";
    case SendErrorKind::Expired: return "Expired";
    case SendErrorKind::TimedOut: return "TimedOut";
    case SendErrorKind::CapacityExhausted: return "CapacityExhausted";
    case SendErrorKind::StoppedBeforeDelivery: return "StoppedBeforeDelivery";
    case SendErrorKind::AbortedAfterExpiration: return "AbortedAfterExpiration";
    case SendErrorKind::Connection: return "Connection";
    case SendErrorKind::Write: return "Write";
    case SendErrorKind::ClosedStream: return "ClosedStream";
    case SendErrorKind::StreamBatch: return "StreamBatch";
    case SendErrorKind::Emission: return "Emission";
    case SendErrorKind::PermitsClosed: return "PermitsClosed";
    case SendErrorKind::PreWriteCheck: return "PreWriteCheck";
    case SendErrorKind::Group: return "Group";
    case SendErrorKind::PreEmission: return "PreEmissionFailure";
    case SendErrorKind::NotConnected: return "NotConnected";
  }
  return "Unknown";
}

}  // namespace send_error_detail

// The wrapped error is stored as a shared constant. source_ must be set before the error leaves,
// because both printers dereference it for PreEmission.
SendError SendError::pre_emission(SendError source) {
  SendError error(SendErrorKind::PreEmission, {}, {});
  error.source_ = std::make_shared<const SendError>(std::move(source));
  return error;
}

// The search starts at this error itself and returns the outermost match. The pointer leads into
// this error's chain, so it is valid only while that chain lives.
const SendError* SendError::find_pre_emission() const {
  for (const SendError* error = this; error != nullptr; error = error->source()) {
    if (error->kind_ == SendErrorKind::PreEmission) return error;
  }
  return nullptr;
}

bool operator==(const SendError& a, const SendError& b) {
  if (a.kind_ != b.kind_ || a.text_ != b.text_ || a.detail_ != b.detail_) return false;
  // If either source is null the pointers are compared, which is true only when both are null;
  // otherwise the chains are compared level by level through this same operator.
  if (!a.source_ || !b.source_) return a.source_ == b.source_;
  return *a.source_ == *b.source_;
}

std::string to_string(const SendError& error) {
  switch (error.kind_) {
    case SendErrorKind::EmptyPayload: return "empty batch sender payload";
    case SendErrorKind::PayloadExceedsLimit: return "batch sender payload exceeds receive limit";
    case SendErrorKind::Expired: return "signed packet expired before transport emission";
    case SendErrorKind::CapacityExhausted: return "batch sender capacity exhausted";
    case SendErrorKind::StoppedBeforeDelivery: return "batch sender stopped before delivery";
    case SendErrorKind::AbortedAfterExpiration: return "batch stream aborted after signed packet expiration";
    case SendErrorKind::Connection: return veltra_proto::connection::to_string(*error.connection_error());
    case SendErrorKind::Write: return veltra::to_string(*error.write_error());
    case SendErrorKind::ClosedStream: return "closed stream";
    case SendErrorKind::StreamBatch:
      return stream_batch::to_string(std::get<stream_batch::StreamBatchError>(error.detail_));
    case SendErrorKind::Emission: return std::string(emission_gate::to_string(*error.emission_error()));
    case SendErrorKind::PermitsClosed: return "semaphore closed";
    case SendErrorKind::NotConnected: return "Not connected";
    case SendErrorKind::TimedOut:
    case SendErrorKind::PreWriteCheck:
    case SendErrorKind::Group: return error.text_;
    // Recurses down the chain: NotConnected wrapped once reads "packet was not emitted: Not
    // connected".
    case SendErrorKind::PreEmission: return "packet was not emitted: " + to_string(*error.source_);
  }
  return {};
}

std::string debug_string(const SendError& error) {
  const std::string name(send_error_detail::kind_name(error.kind_));
  switch (error.kind_) {
    case SendErrorKind::Connection:
      return name + "(" + veltra_proto::connection::debug_string(*error.connection_error()) + ")";
    case SendErrorKind::Write: return name + "(" + veltra::debug_string(*error.write_error()) + ")";
    case SendErrorKind::StreamBatch:
      return name + "(" + stream_batch::debug_string(std::get<stream_batch::StreamBatchError>(error.detail_)) + ")";
    case SendErrorKind::Emission: return name + "(" + std::string(emission_gate::debug_string(*error.emission_error())) + ")";
    case SendErrorKind::TimedOut:
    case SendErrorKind::PreWriteCheck:
    case SendErrorKind::Group: return name + "(\"" + error.text_ + "\")";
    // Recurses like to_string: a wrapped NotConnected prints as PreEmissionFailure { source:
    // NotConnected }.
    case SendErrorKind::PreEmission: return name + " { source: " + debug_string(*error.source_) + " }";
    default: return name;
  }
}

std::ostream& operator<<(std::ostream& out, const SendError& error) { return out << debug_string(error); }

}  // namespace relay_lib::transport::batched_uni_sender
