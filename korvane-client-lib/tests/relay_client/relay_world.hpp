#pragma once
// Local identities with their peer-session managers and pacing budgets, a circuit manager,
// and a test relay over loopback QUIC to attach them to.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane_client_lib/client/relay_client.hpp"
#include "korvane_client_lib/network/pool/dial.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/api/envelope.hpp"
#include "relay_lib/bandwidth/assignment.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/transport/quic/client_config.hpp"
#include "test_relay/network_config.hpp"
#include "test_relay/relay_messages.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace korvane_client_lib::client::testing {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using relay_lib::bandwidth::BandwidthAssignment;

inline std::shared_ptr<relay_lib::config::NetworkConfig> client_network_config() {
  auto config = test_relay::test_network_config();
  config->scaling.target_bps = 1'234'567.9;
  return config;
}

struct LocalIdentity {
  relay_lib::crypto::SigningKey key;
  std::string text;
  std::shared_ptr<PeerSessionManager> sessions;
  SharedBandwidthState bandwidth;

  // Inside a runtime: the budgets run on its clock.
  static LocalIdentity random() {
    auto key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    LocalIdentity identity{key, relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key()),
                           *PeerSessionManager::create(key, rt::clock()), fresh_budgets()};
    return identity;
  }
  static SharedBandwidthState fresh_budgets() {
    return {std::make_shared<DownloadPacingBudget>(rt::clock()), UploadPacingBudget::create()};
  }
};

// A valid assignment, as decoding normalises it; cooperative pacing with distinct upload
// and download rates.
inline BandwidthAssignment test_assignment(std::uint64_t generation, bool cooperative = true) {
  BandwidthAssignment assignment;
  assignment.difficulty = {1, 8, 1, 3, 32, 0, 0, relay_lib::pow::PowMode::Express};
  assignment.assigned_total_bytes_per_second = 3'000'000;
  assignment.assigned_upload_bytes_per_second = 1'000'000;
  assignment.assigned_download_bytes_per_second = 2'000'000;
  assignment.generation = generation;
  assignment.valid_for_milliseconds = 60'000;
  assignment.work_quantum_bytes = 16'384;
  assignment.cooperative_pacing = cooperative;
  return *relay_lib::bandwidth::decode_assignment(relay_lib::bandwidth::encode_assignment(assignment));
}

class RelayWorld {
 public:
  // Inside a runtime; false (with a test failure) when the relay does not start.
  bool start(std::optional<BandwidthAssignment> initial = std::nullopt) {
    test_relay::TestRelayOptions options;
    options.config = test_relay::random_relay_config();
    options.config->initial_bandwidth_assignment = std::move(initial);
    relay_key_.emplace(options.config->identity);
    auto started = test_relay::TestRelay::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      return false;
    }
    relay = std::move(*started);
    return true;
  }

  rt::Task<std::expected<QuicClient, std::string>> connected() const {
    auto client = QuicClient::new_with_client_config(relay_lib::transport::quic::make_client_config());
    if (!client) co_return std::unexpected(client.error().message);
    auto connected = co_await network::pool::connect(*client, "127.0.0.1:" + std::to_string(relay->address().port));
    if (!connected) co_return std::unexpected(network::pool::to_string(connected.error()));
    co_return std::move(*client);
  }

  rt::Task<std::expected<std::pair<RelayClient, std::shared_ptr<QuicClient>>, ClientError>> attach(
      const LocalIdentity& who) const {
    auto transport = co_await connected();
    if (!transport) co_return std::unexpected(ClientError::message(transport.error()));
    co_return co_await RelayClient::attach_with_bandwidth_state(std::move(*transport), "relay.test:443", who.bandwidth,
                                                                who.key, manager, who.sessions);
  }

  // A signed command-20 update from the relay (or `signer`) to `target`.
  std::vector<std::uint8_t> signed_update(
      const BandwidthAssignment& assignment, std::string_view target, platform::Duration age = 0s,
      std::uint16_t command = relay_lib::commands::BANDWIDTH_UPDATE,
      std::optional<relay_lib::crypto::SigningKey> signer = std::nullopt) const {
    const relay_lib::crypto::SigningKey& key = signer ? *signer : *relay_key_;
    const std::string text = relay_lib::crypto::AsymCrypt::verifying_key_to_string(key.verifying_key());
    auto bytes = test_relay::sign_relay_message({key, text, relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY, rt::clock()},
                                                relay_lib::bandwidth::encode_assignment(assignment), command, target, age);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  }

  // A block the relay authored, as a handshake answer carries one.
  relay_lib::block::Block relay_block() const {
    return relay_lib::block::Block::create(0, relay_lib::block::Bytes(32, 0), relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY,
                                           {}, {}, relay->identity(), rt::clock());
  }

  std::shared_ptr<CircuitManager> manager = CircuitManager::create(client_network_config());
  std::unique_ptr<test_relay::TestRelay> relay;

 private:
  std::optional<relay_lib::crypto::SigningKey> relay_key_;
};

namespace relay_world_detail {

template <typename Body>
rt::Task<void> run_attached(Body body, std::optional<BandwidthAssignment> initial) {
  RelayWorld world;
  CO_ASSERT_TRUE(world.start(std::move(initial)));
  const LocalIdentity host = LocalIdentity::random();
  auto attached = co_await world.attach(host);
  CO_ASSERT_TRUE(attached, attached.error().text());
  EXPECT_EQ(attached->first.transport(), attached->second);
  co_await body(world, host, attached->first);
}

}  // namespace relay_world_detail

// In a runtime of its own: a test relay (with `initial` as the assignment its handshake
// answers carry) and a new random identity attached to it, which must succeed and give the
// client the transport it was attached over; then `body(world, host, client)`, a coroutine.
template <typename Body>
void with_attached_host(Body body, std::optional<BandwidthAssignment> initial = std::nullopt) {
  test_support::run_current_thread(relay_world_detail::run_attached(std::move(body), std::move(initial)));
}

}  // namespace korvane_client_lib::client::testing
