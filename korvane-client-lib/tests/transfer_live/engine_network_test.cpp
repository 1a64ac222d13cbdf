// The file-transfer engine's network on the network engine: what it answers for an
// identity the engine holds or not, the rate its relays assigned, and an engine that is gone.

#include <gtest/gtest.h>

#include "file_transfer/engine_network.hpp"
#include "korvane_client_lib/events/identity_events.hpp"
#include "korvane_client_lib/network/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::file_transfer::testing {
namespace {

namespace rt = platform::runtime;

struct QuietEvents final : events::IdentityEvents {
  bool inbound_chat(const events::InboundChat&) override { return false; }
  void inbound_data(const events::InboundData&) override {}
  void status(const events::EngineStatus&) override {}
  void log(const std::string&) override {}
  void delivery(const std::string&, events::DeliveryState) override {}
  void ready() override {}
};

std::shared_ptr<network::NetworkEngine> engine_without_relays() {
  network::EngineConfig config;
  config.network = std::make_shared<relay_lib::config::NetworkConfig>();
  return network::NetworkEngine::create(std::move(config), rt::current());
}

std::string new_identity_text() {
  return relay_lib::crypto::AsymCrypt::verifying_key_to_string(
      relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first.verifying_key());
}

TEST(EngineTransferNetwork, SendsAsTheEngineSaysAndReadsTheAssignedRate) {
  auto runtime = rt::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> rt::Task<void> {
    auto engine = engine_without_relays();
    auto key = std::make_shared<const relay_lib::crypto::SigningKey>(
        relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
    const std::string own = engine->register_identity(key, std::make_shared<QuietEvents>());
    EngineTransferNetwork network(engine);

    // An identity the engine does not hold sends nothing and has no rate.
    const std::string stranger = new_identity_text();
    std::vector<std::uint8_t> payload(3, 7);
    auto refused = co_await network.send_live_session(stranger, own, payload);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().kind, NetworkSendError::Kind::Send);
    EXPECT_NE(to_string(refused.error()).find("live session identity is not registered"), std::string::npos)
        << to_string(refused.error());
    EXPECT_EQ(network.assigned_upload_rate(stranger), std::nullopt);

    // The registered identity: unpaced until a relay assigns a rate, then the smallest one.
    EXPECT_EQ(network.assigned_upload_rate(own), std::nullopt);
    auto slot = engine->identity_slot(own);
    CO_ASSERT_TRUE(slot != nullptr);
    slot->upload_pacing->update_relay(1, client::upload_pacing::ManagedUploadRate{4'000'000, 65'536});
    slot->upload_pacing->update_relay(2, client::upload_pacing::ManagedUploadRate{1'500'000, 65'536});
    EXPECT_EQ(network.assigned_upload_rate(own), std::optional<std::uint64_t>(1'500'000));

    // The adapter never keeps the engine alive: once its owner let it go, sends fail.
    co_await engine->shutdown();
    slot.reset();
    engine.reset();
    const std::string peer = new_identity_text();
    auto stopped = co_await network.send_live_session(own, peer, payload);
    CO_ASSERT_TRUE(!stopped.has_value());
    EXPECT_EQ(stopped.error().kind, NetworkSendError::Kind::NetworkStopped);
    EXPECT_EQ(to_string(stopped.error()), "network manager stopped");
    EXPECT_EQ(network.assigned_upload_rate(own), std::nullopt);
  }());
}

}  // namespace
}  // namespace korvane_client_lib::file_transfer::testing
