#include "veltra_proto/transport_parameters.hpp"

#include <algorithm>
#include <numeric>

namespace veltra_proto {
namespace {

using Id = TransportParameterId;

// A uniformly distributed value in [0, bound), bound > 0.
std::uint64_t uniform_below(const std::function<std::uint64_t()>& next_u64, std::uint64_t bound) {
  std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t r = next_u64();
    if (r >= threshold) return r % bound;
  }
}

void write_param_header(std::vector<std::uint8_t>& out, Id id, std::size_t len) {
  put_var(out, static_cast<std::uint64_t>(id));
  put_var(out, len);
}

void write_integer(std::vector<std::uint8_t>& out, Id id, VarInt value) {
  write_param_header(out, id, value.size());
  value.encode(out);
}

void write_cid(std::vector<std::uint8_t>& out, Id id, const std::optional<ConnectionId>& cid) {
  if (!cid) return;
  write_param_header(out, id, cid->size());
  put_bytes(out, cid->view());
}

bool is_unspecified(std::span<const std::uint8_t> ip, std::uint16_t port) {
  return port == 0 && std::ranges::all_of(ip, [](std::uint8_t b) { return b == 0; });
}

// Reads the preferred address record from exactly the parameter's bytes.
std::expected<PreferredAddress, TransportParameterError> read_preferred_address(ByteView value) {
  auto malformed = std::unexpected(TransportParameterError::Malformed);
  Cursor c(value);
  PreferredAddress out;
  Ipv4SocketAddress v4;
  Ipv6SocketAddress v6;
  auto ip4 = c.take(4);
  if (!ip4) return malformed;
  std::ranges::copy(*ip4, v4.ip.begin());
  auto port4 = c.get_u16();
  if (!port4) return malformed;
  v4.port = *port4;
  auto ip6 = c.take(16);
  if (!ip6) return malformed;
  std::ranges::copy(*ip6, v6.ip.begin());
  auto port6 = c.get_u16();
  if (!port6) return malformed;
  v6.port = *port6;
  auto cid_len = c.get_u8();
  if (!cid_len || *cid_len > ConnectionId::MAX_SIZE || *cid_len > c.remaining()) return malformed;
  out.connection_id = ConnectionId::from_buf(c, *cid_len);
  auto token = c.take(16);
  if (!token) return malformed;
  std::ranges::copy(*token, out.stateless_reset_token.begin());
  if (c.has_remaining()) return malformed;
  if (!is_unspecified(v4.ip, v4.port)) out.address_v4 = v4;
  if (!is_unspecified(v6.ip, v6.port)) out.address_v6 = v6;
  if (!out.address_v4 && !out.address_v6) return std::unexpected(TransportParameterError::IllegalValue);
  return out;
}

// The integer-valued parameters and where each lives in the set.
template <class Params>
auto integer_field(Params& p, Id id) -> decltype(&p.max_idle_timeout) {
  switch (id) {
    case Id::MaxIdleTimeout: return &p.max_idle_timeout;
    case Id::MaxUdpPayloadSize: return &p.max_udp_payload_size;
    case Id::InitialMaxData: return &p.initial_max_data;
    case Id::InitialMaxStreamDataBidiLocal: return &p.initial_max_stream_data_bidi_local;
    case Id::InitialMaxStreamDataBidiRemote: return &p.initial_max_stream_data_bidi_remote;
    case Id::InitialMaxStreamDataUni: return &p.initial_max_stream_data_uni;
    case Id::InitialMaxStreamsBidi: return &p.initial_max_streams_bidi;
    case Id::InitialMaxStreamsUni: return &p.initial_max_streams_uni;
    case Id::AckDelayExponent: return &p.ack_delay_exponent;
    case Id::MaxAckDelay: return &p.max_ack_delay;
    case Id::ActiveConnectionIdLimit: return &p.active_connection_id_limit;
    default: return nullptr;
  }
}

VarInt integer_default(Id id) {
  static const TransportParameters defaults;
  return *integer_field(defaults, id);
}

template <class Params>
auto cid_field(Params& p, Id id) -> decltype(&p.original_dst_cid) {
  switch (id) {
    case Id::OriginalDestinationConnectionId: return &p.original_dst_cid;
    case Id::InitialSourceConnectionId: return &p.initial_src_cid;
    case Id::RetrySourceConnectionId: return &p.retry_src_cid;
    default: return nullptr;
  }
}

// A variable-length integer filling exactly the parameter's bytes.
std::optional<VarInt> read_exact_varint(ByteView value) {
  Cursor c(value);
  auto v = VarInt::decode(c);
  if (!v || c.has_remaining()) return std::nullopt;
  return *v;
}

}  // namespace

std::string_view debug_name(TransportParameterId id) {
  switch (id) {
    case Id::OriginalDestinationConnectionId: return "OriginalDestinationConnectionId";
    case Id::MaxIdleTimeout: return "MaxIdleTimeout";
    case Id::StatelessResetToken: return "StatelessResetToken";
    case Id::MaxUdpPayloadSize: return "MaxUdpPayloadSize";
    case Id::InitialMaxData: return "InitialMaxData";
    case Id::InitialMaxStreamDataBidiLocal: return "InitialMaxStreamDataBidiLocal";
    case Id::InitialMaxStreamDataBidiRemote: return "InitialMaxStreamDataBidiRemote";
    case Id::InitialMaxStreamDataUni: return "InitialMaxStreamDataUni";
    case Id::InitialMaxStreamsBidi: return "InitialMaxStreamsBidi";
    case Id::InitialMaxStreamsUni: return "InitialMaxStreamsUni";
    case Id::AckDelayExponent: return "AckDelayExponent";
    case Id::MaxAckDelay: return "MaxAckDelay";
    case Id::DisableActiveMigration: return "DisableActiveMigration";
    case Id::PreferredAddress: return "PreferredAddress";
    case Id::ActiveConnectionIdLimit: return "ActiveConnectionIdLimit";
    case Id::InitialSourceConnectionId: return "InitialSourceConnectionId";
    case Id::RetrySourceConnectionId: return "RetrySourceConnectionId";
    case Id::ReservedTransportParameter: return "ReservedTransportParameter";
    case Id::MaxDatagramFrameSize: return "MaxDatagramFrameSize";
    case Id::GreaseQuicBit: return "GreaseQuicBit";
    case Id::MinAckDelayDraft07: return "MinAckDelayDraft07";
  }
  return "Unknown";
}

std::string_view to_string(TransportParameterError error) {
  return error == TransportParameterError::Malformed ? "malformed" : "illegal value";
}

std::ostream& operator<<(std::ostream& out, TransportParameterError error) { return out << to_string(error); }

TransportError to_transport_error(TransportParameterError error) {
  return TransportError::TRANSPORT_PARAMETER_ERROR(std::string(to_string(error)));
}

void PreferredAddress::write(std::vector<std::uint8_t>& out) const {
  Ipv4SocketAddress v4 = address_v4.value_or(Ipv4SocketAddress{});
  Ipv6SocketAddress v6 = address_v6.value_or(Ipv6SocketAddress{});
  put_bytes(out, v4.ip);
  put_u16(out, v4.port);
  put_bytes(out, v6.ip);
  put_u16(out, v6.port);
  put_u8(out, static_cast<std::uint8_t>(connection_id.size()));
  put_bytes(out, connection_id.view());
  put_bytes(out, stateless_reset_token);
}

ReservedTransportParameter ReservedTransportParameter::random(const std::function<std::uint64_t()>& next_u64) {
  ReservedTransportParameter out;
  std::uint64_t r = uniform_below(next_u64, VarInt::MAX + 1 - 27);
  out.id = VarInt::from_u64(31 * (r / 31) + 27).value_or(VarInt::constant(27));
  out.payload_len = static_cast<std::size_t>(uniform_below(next_u64, MAX_PAYLOAD_LEN + 1));
  for (std::size_t i = 0; i < out.payload_len; ++i) out.payload[i] = static_cast<std::uint8_t>(next_u64());
  return out;
}

void ReservedTransportParameter::write(std::vector<std::uint8_t>& out) const {
  id.encode(out);
  put_var(out, payload_len);
  put_bytes(out, ByteView(payload.data(), payload_len));
}

TransportParameters TransportParameters::new_local(const LocalTransportSettings& settings,
                                                   const std::function<std::uint64_t()>& next_u64) {
  TransportParameters p;
  p.initial_src_cid = settings.initial_source_connection_id;
  p.initial_max_streams_bidi = settings.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = settings.max_concurrent_uni_streams;
  p.initial_max_data = settings.receive_window;
  p.initial_max_stream_data_bidi_local = settings.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = settings.stream_receive_window;
  p.initial_max_stream_data_uni = settings.stream_receive_window;
  p.max_udp_payload_size = settings.max_udp_payload_size;
  p.max_idle_timeout = settings.max_idle_timeout.value_or(VarInt::constant(0));
  p.active_connection_id_limit = settings.local_cid_len > 0 ? VarInt::constant(5) : VarInt::constant(2);
  if (settings.datagram_receive_limit) {
    p.max_datagram_frame_size = VarInt::from_u32(
        static_cast<std::uint32_t>(std::min<std::size_t>(*settings.datagram_receive_limit, 65535)));
  }
  p.grease_quic_bit = settings.grease_quic_bit;
  p.min_ack_delay = VarInt::constant(1000);
  if (const auto& server = settings.server) {
    p.original_dst_cid = server->original_destination_connection_id;
    p.retry_src_cid = server->retry_source_connection_id;
    p.stateless_reset_token = server->stateless_reset_token;
    p.disable_active_migration = !server->migration;
    p.preferred_address = server->preferred_address;
  }
  p.grease_transport_parameter = ReservedTransportParameter::random(next_u64);
  std::array<std::uint8_t, SUPPORTED_TRANSPORT_PARAMETERS.size()> order;
  std::iota(order.begin(), order.end(), 0);
  for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[uniform_below(next_u64, i + 1)]);
  p.write_order = order;
  return p;
}

void TransportParameters::write(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = 0; i < SUPPORTED_TRANSPORT_PARAMETERS.size(); ++i) {
    Id id = SUPPORTED_TRANSPORT_PARAMETERS[write_order ? (*write_order)[i] : i];
    if (const VarInt* value = integer_field(*this, id)) {
      if (*value != integer_default(id)) write_integer(out, id, *value);
      continue;
    }
    if (auto* cid = cid_field(*this, id)) {
      write_cid(out, id, *cid);
      continue;
    }
    switch (id) {
      case Id::ReservedTransportParameter:
        if (grease_transport_parameter) grease_transport_parameter->write(out);
        break;
      case Id::StatelessResetToken:
        if (stateless_reset_token) {
          write_param_header(out, id, stateless_reset_token->size());
          put_bytes(out, *stateless_reset_token);
        }
        break;
      case Id::DisableActiveMigration:
        if (disable_active_migration) write_param_header(out, id, 0);
        break;
      case Id::MaxDatagramFrameSize:
        if (max_datagram_frame_size) write_integer(out, id, *max_datagram_frame_size);
        break;
      case Id::PreferredAddress:
        if (preferred_address) {
          write_param_header(out, id, preferred_address->wire_size());
          preferred_address->write(out);
        }
        break;
      case Id::GreaseQuicBit:
        if (grease_quic_bit) write_param_header(out, id, 0);
        break;
      case Id::MinAckDelayDraft07:
        if (min_ack_delay) write_integer(out, id, *min_ack_delay);
        break;
      default: break;
    }
  }
}

std::expected<TransportParameters, TransportParameterError> TransportParameters::read(Side side, ByteView input) {
  const auto malformed = std::unexpected(TransportParameterError::Malformed);
  const auto illegal = std::unexpected(TransportParameterError::IllegalValue);
  TransportParameters p;
  // One bit per parameter id below 0x40 that has been seen.
  std::uint64_t seen = 0;
  auto first_time = [&seen](Id id) {
    std::uint64_t bit = std::uint64_t{1} << static_cast<std::uint64_t>(id);
    bool first = (seen & bit) == 0;
    seen |= bit;
    return first;
  };

  Cursor c(input);
  while (c.has_remaining()) {
    auto raw_id = c.get_var();
    if (!raw_id) return malformed;
    auto len = c.get_var();
    if (!len || *len > c.remaining()) return malformed;
    ByteView value = *c.take(static_cast<std::size_t>(*len));
    Id id = static_cast<Id>(*raw_id);

    if (VarInt* field = *raw_id < 0x40 ? integer_field(p, id) : nullptr) {
      Cursor v(value);
      auto parsed = VarInt::decode(v);
      if (!parsed || parsed->size() != value.size() || !first_time(id)) return malformed;
      *field = *parsed;
      continue;
    }
    if (auto* cid = *raw_id < 0x40 ? cid_field(p, id) : nullptr) {
      if (value.size() > ConnectionId::MAX_SIZE || !first_time(id)) return malformed;
      *cid = ConnectionId(value);
      continue;
    }
    switch (*raw_id) {
      case static_cast<std::uint64_t>(Id::StatelessResetToken): {
        if (value.size() != 16 || !first_time(id)) return malformed;
        ResetTokenBytes token;
        std::ranges::copy(value, token.begin());
        p.stateless_reset_token = token;
        break;
      }
      case static_cast<std::uint64_t>(Id::DisableActiveMigration):
        if (!value.empty() || !first_time(id)) return malformed;
        p.disable_active_migration = true;
        break;
      case static_cast<std::uint64_t>(Id::PreferredAddress): {
        if (!first_time(id)) return malformed;
        auto address = read_preferred_address(value);
        if (!address) return std::unexpected(address.error());
        p.preferred_address = *address;
        break;
      }
      case static_cast<std::uint64_t>(Id::MaxDatagramFrameSize): {
        if (value.size() > 8 || !first_time(id)) return malformed;
        auto parsed = read_exact_varint(value);
        if (!parsed) return malformed;
        p.max_datagram_frame_size = *parsed;
        break;
      }
      case static_cast<std::uint64_t>(Id::GreaseQuicBit):
        if (!value.empty()) return malformed;
        p.grease_quic_bit = true;
        break;
      case static_cast<std::uint64_t>(Id::MinAckDelayDraft07): {
        auto parsed = read_exact_varint(value);
        if (!parsed) return malformed;
        p.min_ack_delay = *parsed;
        break;
      }
      default:
        // Unknown, reserved and grease ids are skipped by their length.
        break;
    }
  }

  if (p.ack_delay_exponent.into_inner() > 20 || p.max_ack_delay.into_inner() >= (1u << 14) ||
      p.active_connection_id_limit.into_inner() < 2 || p.max_udp_payload_size.into_inner() < 1200 ||
      p.initial_max_streams_bidi.into_inner() > (std::uint64_t{1} << 60) ||
      p.initial_max_streams_uni.into_inner() > (std::uint64_t{1} << 60)) {
    return illegal;
  }
  if (p.min_ack_delay && p.min_ack_delay->into_inner() > p.max_ack_delay.into_inner() * 1000) return illegal;
  if (side == Side::Server && (p.original_dst_cid || p.preferred_address || p.retry_src_cid ||
                               p.stateless_reset_token)) {
    return illegal;
  }
  if (p.preferred_address && p.preferred_address->connection_id.empty()) return illegal;
  return p;
}

std::expected<void, TransportError> TransportParameters::validate_resumption_from(
    const TransportParameters& cached) const {
  bool compatible = active_connection_id_limit >= cached.active_connection_id_limit &&
                    initial_max_data >= cached.initial_max_data &&
                    initial_max_stream_data_bidi_local >= cached.initial_max_stream_data_bidi_local &&
                    initial_max_stream_data_bidi_remote >= cached.initial_max_stream_data_bidi_remote &&
                    initial_max_stream_data_uni >= cached.initial_max_stream_data_uni &&
                    initial_max_streams_bidi >= cached.initial_max_streams_bidi &&
                    initial_max_streams_uni >= cached.initial_max_streams_uni;
  if (cached.max_datagram_frame_size &&
      (!max_datagram_frame_size || *max_datagram_frame_size < *cached.max_datagram_frame_size)) {
    compatible = false;
  }
  if (cached.grease_quic_bit && !grease_quic_bit) compatible = false;
  if (!compatible) {
    return std::unexpected(
        TransportError::PROTOCOL_VIOLATION("0-RTT accepted with incompatible transport parameters"));
  }
  return {};
}

}  // namespace veltra_proto
