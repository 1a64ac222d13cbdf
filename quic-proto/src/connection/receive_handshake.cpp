// Packets that arrive while the handshake runs: Retry, Version Negotiation, Initial and
// Handshake packets, and the handshake's completion.

#include "congestion/arith.hpp"
#include "platform/log.hpp"
#include "veltra_proto/connection/connection.hpp"

namespace veltra_proto::connection {

namespace receive_handshake_detail {

// Retry packets end in a 16-byte integrity tag (RFC 9001 §5.8).
constexpr std::size_t RETRY_TAG_LEN = 16;

}  // namespace receive_handshake_detail

std::expected<void, ConnectionError> Connection::process_handshake_packet(Instant now, const SocketAddress& remote,
                                                                          std::optional<std::uint64_t> number,
                                                                          packet::Packet packet) {
  if (packet.header.get_if<packet::RetryHeader>() != nullptr) return handle_retry(now, packet);
  if (packet.header.get_if<packet::VersionNegotiateHeader>() != nullptr) {
    return handle_version_negotiation(packet.payload.view());
  }
  if (const auto* initial = packet.header.get_if<packet::InitialHeader>()) {
    const ConnectionId src_cid = initial->src_cid;
    return handle_initial_packet(now, src_cid, std::move(packet.payload).freeze());
  }
  if (const auto* long_header = packet.header.get_if<packet::LongHeader>()) {
    if (long_header->ty == packet::LongHeaderType::ZeroRtt) {
      auto processed = process_payload(now, remote, *number, true, std::move(packet.payload).freeze());
      if (!processed) return std::unexpected(ConnectionError::transport(std::move(processed.error())));
      return {};
    }
    if (long_header->src_cid != rem_handshake_cid_) {
      VLOG_DEBUG(LOG_TARGET, "discarding packet with mismatched remote CID: " + to_string(rem_handshake_cid_) +
                                 " != " + to_string(long_header->src_cid));
      return {};
    }
    return handle_handshake_long_packet(now, std::move(packet.payload).freeze());
  }
  // Short headers are dropped before this point while the handshake runs.
  return {};
}

std::expected<void, ConnectionError> Connection::handle_handshake_long_packet(Instant now, platform::Bytes payload) {
  on_path_validated();
  if (auto processed = process_early_payload(now, SpaceId::Handshake, std::move(payload)); !processed) {
    return std::unexpected(ConnectionError::transport(std::move(processed.error())));
  }
  if (state_.is_closed()) return {};
  if (crypto_->is_handshaking()) {
    VLOG_TRACE(LOG_TARGET, "handshake ongoing");
    return {};
  }
  if (is_client()) {
    if (auto completed = client_handshake_complete(now); !completed) return completed;
  } else {
    space_mut(SpaceId::Data).pending.handshake_done = true;
    discard_space(now, SpaceId::Handshake);
  }
  events_.push_back(Event::connected());
  state_.value = state::Established{};
  VLOG_TRACE(LOG_TARGET, "established");
  return {};
}

std::expected<void, ConnectionError> Connection::client_handshake_complete(Instant now) {
  auto params = take_peer_params();
  if (!params) return std::unexpected(ConnectionError::transport(std::move(params.error())));
  if (zero_rtt_enabled_) {
    if (!crypto_->early_data_accepted().value_or(false)) {
      VLOG_DEBUG(LOG_TARGET, "0-RTT rejected");
      zero_rtt_accepted_ = false;
      streams_.zero_rtt_rejected();
      space_mut(SpaceId::Data).pending = spaces::Retransmits{};
      forget_sent_packets(SpaceId::Data, false);
    } else {
      zero_rtt_accepted_ = true;
      if (auto compatible = params->validate_resumption_from(peer_params_); !compatible) {
        return std::unexpected(ConnectionError::transport(std::move(compatible.error())));
      }
    }
  }
  if (params->stateless_reset_token) {
    queue_endpoint_event(endpoint_event::ResetToken{path_.remote, ResetToken(*params->stateless_reset_token)});
  }
  if (auto handled = handle_peer_params(*params); !handled) {
    return std::unexpected(ConnectionError::transport(std::move(handled.error())));
  }
  issue_first_cids(now);
  return {};
}

std::expected<void, ConnectionError> Connection::handle_initial_packet(Instant now, const ConnectionId& src_cid,
                                                                       platform::Bytes payload) {
  auto& handshake = std::get<state::Handshake>(state_.value);
  if (!handshake.remote_cid_set) {
    VLOG_TRACE(LOG_TARGET, "switching remote CID to " + to_string(src_cid));
    rem_cids_.replace_initial(src_cid);
    rem_handshake_cid_ = src_cid;
    orig_rem_cid_ = src_cid;
    handshake.remote_cid_set = true;
  } else if (src_cid != rem_handshake_cid_) {
    VLOG_DEBUG(LOG_TARGET, "discarding packet with mismatched remote CID: " + to_string(rem_handshake_cid_) +
                               " != " + to_string(src_cid));
    return {};
  }

  const SpaceId starting_space = highest_space_;
  if (auto processed = process_early_payload(now, SpaceId::Initial, std::move(payload)); !processed) {
    return std::unexpected(ConnectionError::transport(std::move(processed.error())));
  }
  if (!is_client() && starting_space == SpaceId::Initial && highest_space_ != SpaceId::Initial) {
    auto params = take_peer_params();
    if (!params) return std::unexpected(ConnectionError::transport(std::move(params.error())));
    if (auto handled = handle_peer_params(*params); !handled) {
      return std::unexpected(ConnectionError::transport(std::move(handled.error())));
    }
    issue_first_cids(now);
    init_0rtt();
  }
  return {};
}

std::expected<void, ConnectionError> Connection::handle_retry(Instant now, const packet::Packet& packet) {
  // Only servers send Retry, and nothing authenticates one to a server: one that reaches a
  // server's connection is forged (its identifiers are no secret on the path) and is dropped
  // like any packet that cannot be processed, instead of ending the connection.
  if (!is_client()) {
    VLOG_TRACE(LOG_TARGET, "discarding invalid Retry");
    return {};
  }
  const platform::ByteView payload = packet.payload.view();
  const bool genuine = payload.size() > receive_handshake_detail::RETRY_TAG_LEN &&
                       crypto_->is_valid_retry(rem_cids_.active(), packet.header_data.view(), payload);
  // A client takes one Retry, and none once it has processed a packet from the server. Only
  // processed packets count: a Retry whose tag fails or a Version Negotiation the client
  // discards must not block the real Retry.
  if (!genuine || total_authed_packets_ > 0) {
    VLOG_TRACE(LOG_TARGET, "discarding invalid Retry");
    return {};
  }
  total_authed_packets_ = congestion::sat_add(total_authed_packets_, 1);
  reset_idle_timeout(now, SpaceId::Initial);
  permit_idle_reset_ = true;
  const ConnectionId src_cid = packet.header.get_if<packet::RetryHeader>()->src_cid;
  VLOG_TRACE(LOG_TARGET, "retrying with CID " + to_string(src_cid));
  retry_src_cid_ = src_cid;
  rem_cids_.replace_initial(src_cid);
  rem_handshake_cid_ = src_cid;

  auto& initial = space_mut(SpaceId::Initial);
  if (auto first = initial.take(0)) on_packet_acked(now, SpaceId::Initial, 0, std::move(*first));
  const std::uint64_t next_packet_number = initial.next_packet_number;
  auto adaptive_loss = std::move(initial.adaptive_loss);
  discard_space(now, SpaceId::Initial);

  const auto& handshake = std::get<state::Handshake>(state_.value);
  const platform::Bytes client_hello = handshake.client_hello.value_or(platform::Bytes{});
  spaces::PacketSpace fresh(now);
  fresh.next_packet_number = next_packet_number;
  fresh.adaptive_loss = std::move(adaptive_loss);
  fresh.crypto = crypto_->initial_keys(src_cid, Side::Client);
  fresh.crypto_offset = client_hello.size();
  fresh.pending.crypto.push_back(frame::Crypto{0, client_hello});
  space_mut(SpaceId::Initial) = std::move(fresh);

  forget_sent_packets(SpaceId::Data, true);
  streams_.retransmit_all_for_0rtt();

  std::get<ClientSide>(side_).token =
      platform::Bytes::copy_from(payload.first(payload.size() - receive_handshake_detail::RETRY_TAG_LEN));
  state_.value = state::Handshake{};
  return {};
}

std::expected<void, ConnectionError> Connection::handle_version_negotiation(platform::ByteView payload) {
  // Only servers send Version Negotiation: one that reaches a server's connection is forged
  // and must not end it. A client heeds it only before it processed any packet from the
  // server; one it ignores changes nothing (it is not counted as received).
  if (!is_client() || total_authed_packets_ > 0) return {};
  for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) {
    const std::uint32_t offered = static_cast<std::uint32_t>(payload[at]) << 24 |
                                  static_cast<std::uint32_t>(payload[at + 1]) << 16 |
                                  static_cast<std::uint32_t>(payload[at + 2]) << 8 | payload[at + 3];
    if (offered == version_) return {};
  }
  VLOG_DEBUG(LOG_TARGET, "remote doesn't support our version");
  return std::unexpected(ConnectionError::version_mismatch());
}

}  // namespace veltra_proto::connection
