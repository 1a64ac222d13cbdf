#pragma once
// A received live-session packet in two steps: verification decides everything that can be
// decided at once, cheapest checks first, and decrypts the record without committing it;
// the commit then waits for the identity's download budget before the packet's deadline
// and only then enters the record into the session's replay window.
//
//   auto verified = client.verify_session_envelope(envelope, access, wire_size);   // never waits
//   auto received = co_await VerifiedSessionPacket::commit_with_deadline(std::move(*verified));

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane_client_lib/client/error.hpp"
#include "korvane_client_lib/download_pacing/budget.hpp"
#include "korvane_client_lib/live_payload.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/crypto/session/receive_session.hpp"
#include "relay_lib/telemetry/packet_path.hpp"

namespace korvane_client_lib::client::session {

using live_payload::AuthenticatedEndpoint;
using live_payload::LivePayload;

inline constexpr std::string_view RECEIVE_TRACE_MODULE = "korvane_client_lib::client::session::receive";

class VerifiedSessionPacket {
 public:
  VerifiedSessionPacket(std::string sender, std::string identity,
                        relay_lib::crypto::session::OwnedDecryptedAuthenticatedRecord record,
                        AuthenticatedEndpoint endpoint, std::shared_ptr<download_pacing::DownloadPacingBudget> download,
                        std::uint64_t received_size, std::uint64_t signed_timestamp_ns,
                        std::optional<relay_lib::telemetry::packet_path::Fingerprint> trace)
      : sender_(std::move(sender)),
        identity_(std::move(identity)),
        record_(std::move(record)),
        endpoint_(endpoint),
        download_(std::move(download)),
        received_size_(received_size),
        signed_timestamp_ns_(signed_timestamp_ns),
        trace_(trace) {}

  // Waits until the download budget admits the packet's size, before the earlier of the
  // signed deadline and the session's expiry, then commits the record. The committed
  // payload and that delivery deadline. Dropping it leaves the replay window unchanged.
  static platform::runtime::Task<std::expected<std::pair<LivePayload, platform::Instant>, ClientError>>
  commit_with_deadline(VerifiedSessionPacket packet);

  const std::string& sender() const { return sender_; }
  // The receiving local identity: the one the packet was verified for.
  const std::string& identity() const { return identity_; }
  const AuthenticatedEndpoint& endpoint() const { return endpoint_; }
  std::uint64_t received_size() const { return received_size_; }
  std::uint64_t signed_timestamp_ns() const { return signed_timestamp_ns_; }
  // The record's number in its session: the order the sender sealed it in.
  std::uint64_t sequence() const { return record_.sequence(); }
  const std::vector<std::uint8_t>& plaintext() const { return record_.plaintext(); }
  // The packet-path trace follows it.
  bool traced() const { return trace_.has_value(); }

 private:
  std::string sender_;
  std::string identity_;
  relay_lib::crypto::session::OwnedDecryptedAuthenticatedRecord record_;
  AuthenticatedEndpoint endpoint_;
  std::shared_ptr<download_pacing::DownloadPacingBudget> download_;
  std::uint64_t received_size_;
  std::uint64_t signed_timestamp_ns_;
  std::optional<relay_lib::telemetry::packet_path::Fingerprint> trace_;  // the block digest
};

}  // namespace korvane_client_lib::client::session
