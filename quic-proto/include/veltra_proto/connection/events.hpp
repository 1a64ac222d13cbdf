#pragma once
// What a connection exchanges with its endpoint (ConnectionEvent in, EndpointEvent out) and
// what it reports to the application (Event).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "veltra_proto/bytes_mut.hpp"
#include "veltra_proto/connection/cid_state/issued_cid.hpp"
#include "veltra_proto/connection/connection_error.hpp"
#include "veltra_proto/connection/streams/state.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/ecn_codepoint.hpp"
#include "veltra_proto/packet/partial_decode.hpp"
#include "veltra_proto/token/reset_token.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace veltra_proto::connection {

using platform::Instant;

// A datagram routed to the connection: its first packet partly decoded, and the bytes of the
// packets coalesced behind it.
struct DatagramConnectionEvent {
  Instant now;
  SocketAddress remote;
  std::optional<EcnCodepoint> ecn;
  PartialDecode first_decode;
  std::optional<BytesMut> remaining;
};
// A copy with buffers of its own.
inline DatagramConnectionEvent deep_copy(const DatagramConnectionEvent& event) {
  return {event.now, event.remote, event.ecn, deep_copy(event.first_decode), deep_copy(event.remaining)};
}

// Local identifiers the endpoint issued for the connection.
struct NewIdentifiersEvent {
  std::vector<cid_state::IssuedCid> ids;
  Instant now;
};

struct ConnectionEvent {
  std::variant<DatagramConnectionEvent, NewIdentifiersEvent> value;
};

namespace endpoint_event {

// The connection is finished and may be forgotten.
struct Drained {};
// The peer's reset token for the remote identifier now in use.
struct ResetToken {
  SocketAddress remote;
  veltra_proto::ResetToken token;
};
struct IdentifiersWanted {
  Instant now;
  std::uint64_t count = 0;
};
// The peer retired one of our identifiers.
struct RetireConnectionId {
  Instant now;
  std::uint64_t sequence = 0;
  // A replacement may be issued.
  bool allow_more_cids = false;
};

}  // namespace endpoint_event

using EndpointEventInner = std::variant<endpoint_event::Drained, endpoint_event::ResetToken,
                                        endpoint_event::IdentifiersWanted, endpoint_event::RetireConnectionId>;

struct EndpointEvent {
  EndpointEventInner inner;
  bool is_drained() const { return std::holds_alternative<endpoint_event::Drained>(inner); }
};

struct Event {
  enum class Kind : std::uint8_t {
    HandshakeDataAvailable,
    Connected,
    ConnectionLost,
    Stream,
    DatagramArrived,
    DatagramSendReady,
  };

  Kind kind = Kind::Connected;
  std::optional<ConnectionError> error;        // ConnectionLost
  std::optional<streams::StreamEvent> stream;  // Stream

  static Event handshake_data_available() { return {Kind::HandshakeDataAvailable, {}, {}}; }
  static Event connected() { return {Kind::Connected, {}, {}}; }
  static Event connection_lost(ConnectionError reason) { return {Kind::ConnectionLost, std::move(reason), {}}; }
  static Event stream_event(streams::StreamEvent event) { return {Kind::Stream, {}, event}; }
  static Event datagram_arrived() { return {Kind::DatagramArrived, {}, {}}; }
  static Event datagram_send_ready() { return {Kind::DatagramSendReady, {}, {}}; }

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace veltra_proto::connection
