#pragma once
// QUIC transport parameters (RFC 9000 §18, RFC 9221, RFC 9287, the ACK frequency
// extension): building the local set, writing it in a random order with a grease
// parameter, and reading and checking the peer's set.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "veltra_proto/coding.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto {

enum class TransportParameterId : std::uint64_t {
  OriginalDestinationConnectionId = 0x00,
  MaxIdleTimeout = 0x01,
  StatelessResetToken = 0x02,
  MaxUdpPayloadSize = 0x03,
  InitialMaxData = 0x04,
  InitialMaxStreamDataBidiLocal = 0x05,
  InitialMaxStreamDataBidiRemote = 0x06,
  InitialMaxStreamDataUni = 0x07,
  InitialMaxStreamsBidi = 0x08,
  InitialMaxStreamsUni = 0x09,
  AckDelayExponent = 0x0a,
  MaxAckDelay = 0x0b,
  DisableActiveMigration = 0x0c,
  PreferredAddress = 0x0d,
  ActiveConnectionIdLimit = 0x0e,
  InitialSourceConnectionId = 0x0f,
  RetrySourceConnectionId = 0x10,
  ReservedTransportParameter = 0x1b,
  MaxDatagramFrameSize = 0x20,
  GreaseQuicBit = 0x2ab2,
  MinAckDelayDraft07 = 0xff04de1b,
};

std::string_view debug_name(TransportParameterId id);

// The ids this side knows, in the default write order.
inline constexpr std::array<TransportParameterId, 21> SUPPORTED_TRANSPORT_PARAMETERS{
    TransportParameterId::MaxIdleTimeout,
    TransportParameterId::MaxUdpPayloadSize,
    TransportParameterId::InitialMaxData,
    TransportParameterId::InitialMaxStreamDataBidiLocal,
    TransportParameterId::InitialMaxStreamDataBidiRemote,
    TransportParameterId::InitialMaxStreamDataUni,
    TransportParameterId::InitialMaxStreamsBidi,
    TransportParameterId::InitialMaxStreamsUni,
    TransportParameterId::AckDelayExponent,
    TransportParameterId::MaxAckDelay,
    TransportParameterId::ActiveConnectionIdLimit,
    TransportParameterId::ReservedTransportParameter,
    TransportParameterId::StatelessResetToken,
    TransportParameterId::DisableActiveMigration,
    TransportParameterId::MaxDatagramFrameSize,
    TransportParameterId::PreferredAddress,
    TransportParameterId::OriginalDestinationConnectionId,
    TransportParameterId::InitialSourceConnectionId,
    TransportParameterId::RetrySourceConnectionId,
    TransportParameterId::GreaseQuicBit,
    TransportParameterId::MinAckDelayDraft07,
};

using ResetTokenBytes = std::array<std::uint8_t, 16>;

struct Ipv4SocketAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4SocketAddress&, const Ipv4SocketAddress&) = default;
};

struct Ipv6SocketAddress {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv6SocketAddress&, const Ipv6SocketAddress&) = default;
};

// A server's preferred address (RFC 9000 §18.2).
struct PreferredAddress {
  std::optional<Ipv4SocketAddress> address_v4;
  std::optional<Ipv6SocketAddress> address_v6;
  ConnectionId connection_id;
  ResetTokenBytes stateless_reset_token{};

  std::size_t wire_size() const { return 41 + connection_id.size(); }
  void write(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// A grease parameter (RFC 9000 §18.1): an id of the form 31 * N + 27 and 0 to 15 random
// bytes, so that peers keep ignoring ids they do not know.
struct ReservedTransportParameter {
  static constexpr std::size_t MAX_PAYLOAD_LEN = 15;

  VarInt id;
  std::array<std::uint8_t, 16> payload{};
  std::size_t payload_len = 0;

  static ReservedTransportParameter random(const std::function<std::uint64_t()>& next_u64);
  void write(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const ReservedTransportParameter&, const ReservedTransportParameter&) = default;
};

enum class TransportParameterError { Malformed, IllegalValue };

// "malformed" or "illegal value".
std::string_view to_string(TransportParameterError error);
std::ostream& operator<<(std::ostream& out, TransportParameterError error);
// TRANSPORT_PARAMETER_ERROR with the error's text as reason.
TransportError to_transport_error(TransportParameterError error);

// What a server adds to its own parameters.
struct ServerTransportSettings {
  // The destination id of the client's first Initial.
  ConnectionId original_destination_connection_id{};
  // The source id of a Retry this server sent, if any.
  std::optional<ConnectionId> retry_source_connection_id = std::nullopt;
  // The reset token of the id the server chose in its first packets; absent with empty ids.
  std::optional<ResetTokenBytes> stateless_reset_token = std::nullopt;
  bool migration = true;
  std::optional<PreferredAddress> preferred_address = std::nullopt;
};

// The configuration values the local set is built from.
struct LocalTransportSettings {
  VarInt max_concurrent_bidi_streams;
  VarInt max_concurrent_uni_streams;
  VarInt receive_window;
  VarInt stream_receive_window;
  // Milliseconds; absent or 0 means no idle timeout.
  std::optional<VarInt> max_idle_timeout;
  VarInt max_udp_payload_size;
  // Bytes; absent means DATAGRAM frames are not accepted.
  std::optional<std::size_t> datagram_receive_limit;
  bool grease_quic_bit = false;
  // Length of the ids the local connection id generator issues.
  std::size_t local_cid_len = 0;
  ConnectionId initial_source_connection_id;
  std::optional<ServerTransportSettings> server;
};

struct TransportParameters {
  VarInt max_idle_timeout = VarInt::constant(0);
  VarInt max_udp_payload_size = VarInt::constant(65527);
  VarInt initial_max_data = VarInt::constant(0);
  VarInt initial_max_stream_data_bidi_local = VarInt::constant(0);
  VarInt initial_max_stream_data_bidi_remote = VarInt::constant(0);
  VarInt initial_max_stream_data_uni = VarInt::constant(0);
  VarInt initial_max_streams_bidi = VarInt::constant(0);
  VarInt initial_max_streams_uni = VarInt::constant(0);
  VarInt ack_delay_exponent = VarInt::constant(3);
  VarInt max_ack_delay = VarInt::constant(25);
  VarInt active_connection_id_limit = VarInt::constant(2);
  bool disable_active_migration = false;
  std::optional<VarInt> max_datagram_frame_size;
  std::optional<ConnectionId> original_dst_cid;
  std::optional<ConnectionId> initial_src_cid;
  std::optional<ConnectionId> retry_src_cid;
  std::optional<ResetTokenBytes> stateless_reset_token;
  std::optional<PreferredAddress> preferred_address;
  std::optional<ReservedTransportParameter> grease_transport_parameter;
  bool grease_quic_bit = false;
  // Microseconds.
  std::optional<VarInt> min_ack_delay;
  // A permutation of the positions of SUPPORTED_TRANSPORT_PARAMETERS; absent for a peer's set.
  std::optional<std::array<std::uint8_t, SUPPORTED_TRANSPORT_PARAMETERS.size()>> write_order;

  // The local set: values from the settings, a fresh grease parameter and a random order.
  static TransportParameters new_local(const LocalTransportSettings& settings,
                                       const std::function<std::uint64_t()>& next_u64);

  // Appends the set; a value equal to its default is never written.
  void write(std::vector<std::uint8_t>& out) const;

  // Parses and checks the set the peer sent; side is this end's role.
  static std::expected<TransportParameters, TransportParameterError> read(Side side, ByteView input);

  // Checks a server's new set against the set remembered for 0-RTT.
  std::expected<void, TransportError> validate_resumption_from(const TransportParameters& cached) const;

  friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

}  // namespace veltra_proto
