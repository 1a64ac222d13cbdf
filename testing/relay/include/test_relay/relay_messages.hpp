#pragma once
// The messages a relay signs itself: a block it authors, mined and packed into an envelope
// with a command and its command signature. Topology notices (commands 25 to 27), signed
// bandwidth updates (20) and relay errors (31), and a reader for the receiving side of
// tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace test_relay {

// What the relay mines and signs one message with.
struct RelaySigner {
  const relay_lib::crypto::SigningKey& key;
  std::string_view identity;  // the key's text
  const relay_lib::pow::Difficulty& difficulty;
  const platform::Clock& clock;
  // False: the block claims the difficulty with nonce 0, without any work done.
  bool mine = true;
};

// A block authored by the relay carrying `data`, stamped `age` before the clock's time,
// mined and packed with the command (and the target, when given). The packager's text on
// failure.
std::expected<std::vector<std::uint8_t>, std::string> sign_relay_message(
    const RelaySigner& signer, std::vector<std::uint8_t> data, std::uint16_t command,
    std::optional<std::string_view> target = std::nullopt, platform::Duration age = platform::Duration{0});

// The peer topology event table (no file identifier): a client node, its address when
// known, its home relay and a fresh random event id.
struct TopologyNotice {
  std::string pub_key;
  std::optional<std::string> address;
  std::optional<std::string> home_relay;
  std::uint8_t node_type = 0;
};
std::vector<std::uint8_t> encode_topology_notice(const TopologyNotice& notice);

// A received relay message with its signature, command signature and proof checked.
struct RelayMessage {
  std::string signer;
  std::optional<std::uint16_t> command;
  std::optional<std::string> target;
  std::vector<std::uint8_t> block_data;
};
std::expected<RelayMessage, std::string> read_relay_message(platform::ByteView bytes);

}  // namespace test_relay
