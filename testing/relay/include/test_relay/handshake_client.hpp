#pragma once
// The client's side of the channel handshake, for tests that need one before the relay
// client exists: the command-1 request built from the handshake record, mined and signed,
// and the checks of the relay's answer in the client's order, with the client's texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/pow/difficulty.hpp"
#include "relay_lib/transport/channel_handshake.hpp"

namespace test_relay {

namespace channel_handshake = relay_lib::transport::channel_handshake;

struct HandshakeRequest {
  std::vector<std::uint8_t> bytes;  // the signed envelope, command 1
  channel_handshake::Challenge challenge;
};

struct HandshakeOutcome {
  std::string relay_identity;
  std::optional<channel_handshake::RelayAnnouncement> announcement;
  std::optional<relay_lib::bandwidth::BandwidthAssignment> assignment;
};

class HandshakeClient {
 public:
  explicit HandshakeClient(relay_lib::crypto::SigningKey key, const platform::Clock& clock = platform::system_clock());

  const std::string& identity() const { return identity_; }

  // A request with a fresh challenge, bound to the connection's exporter value and mined at
  // the difficulty given.
  std::expected<HandshakeRequest, std::string> request(
      const channel_handshake::ExporterBinding& binding,
      const relay_lib::pow::Difficulty& difficulty = relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
      std::optional<std::uint64_t> client_max_bytes_per_second = std::nullopt) const;

  // The relay's answer, checked against this side's binding of the connection and the
  // request's challenge.
  std::expected<HandshakeOutcome, std::string> check_answer(
      platform::ByteView answer,
      const std::expected<channel_handshake::ExporterBinding, channel_handshake::ChannelHandshakeError>& binding,
      const channel_handshake::Challenge& challenge) const;

 private:
  relay_lib::crypto::SigningKey key_;
  const platform::Clock& clock_;
  std::string identity_;
};

}  // namespace test_relay
