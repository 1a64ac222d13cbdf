// Classification of one frame's messages, called directly on a host attached to a test
// relay: immediate control and its trust checks, what stays a legacy message, the payload
// cipher's fallback, and the frame handed to the live dispatch.

#include <gtest/gtest.h>

#include <array>

#include "receive_host.hpp"
#include "relay_lib/api/packager.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/aes_cipher.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::network::receiver::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Refuses everything, so every message is classified as it came.
struct RefusingCipher final : relay_lib::crypto::SymmetricCipher {
  // Counts the attempt before refusing it, which lets the test prove that the cipher was offered
  // each message. The counter is mutable because decrypt is const.
  std::expected<Bytes, relay_lib::crypto::CryptoError> decrypt(platform::ByteView) const override {
    ++tries;
    return std::unexpected(relay_lib::crypto::CryptoError::Kind::CiphertextTooShort);
  }
  mutable int tries = 0;
};

// Sends messages one at a time through the classifier and reads the outcome in two places: the
// legacy messages it returns and the lines the engine records. Handled or refused control gives
// one line and no legacy message; a legacy message gives no line. A second pass repeats chosen
// messages under a stricter access policy.
TEST(ClassificationTest, ImmediateControlAndItsTrustChecks) {
  auto runtime = rt::Runtime::current_thread({});
  runtime.block_on([]() -> rt::Task<void> {
    // The relay is started with a key made here, so the test can sign messages as the relay
    // itself.
    const auto relay_key = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    test_relay::TestRelayOptions options;
    options.config.emplace(relay_key);
    auto world = co_await ReceiveWorld::start(std::move(options));
    CO_ASSERT_TRUE(world);
    const std::string host = world->host->identity();
    const auto& device = world->device->signing_key();
    // Belongs to neither attached stack, so its text serves as a target that the host doesn't
    // receive for.
    const auto stranger = relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first;
    const std::string stranger_text =
        relay_lib::crypto::AsymCrypt::verifying_key_to_string(stranger.verifying_key());

    auto [stop, stop_signal] = rt::watch::channel(false);
    std::shared_ptr<ReceiveHost> engine = world->engine;
    auto dispatch = live::start_live_dispatch(engine, stop_signal);
    auto cipher = std::make_shared<RefusingCipher>();
    ReceiveConnection connection = world->connection();
    connection.payload_cipher = cipher;

    struct Case {
      const char* what;
      Bytes message;
      std::string line;  // the line it gives; empty when it stays a legacy message
    };
    // Describes an envelope still to be packed. Packing must be awaited, so the finished bytes go
    // into a separate Case; the signer pointers refer to keys that outlive the loop.
    struct Spec {
      const char* what;
      const relay_lib::crypto::SigningKey* signer;
      std::optional<std::string> target;
      std::uint16_t cmd;
      std::optional<std::uint32_t> ttl;
      std::string line;
    };
    // The first three rows each break one condition for a bandwidth update: no time to live, the
    // relay's signature, a target received here. The fourth meets all three and fails only on its
    // payload. Later checks pick rows 4, 5 and 8 by position, so inserting a row before them means
    // changing those indexes.
    const std::vector<Spec> specs = {
        {"bandwidth update with a time to live", &relay_key, host, relay_lib::commands::BANDWIDTH_UPDATE, 60,
         "SECURITY: invalid relay bandwidth update origin or target"},
        {"bandwidth update from another signer", &device, host, relay_lib::commands::BANDWIDTH_UPDATE,
         std::nullopt, "SECURITY: invalid relay bandwidth update origin or target"},
        {"bandwidth update for an identity not received here", &relay_key, stranger_text,
         relay_lib::commands::BANDWIDTH_UPDATE, std::nullopt,
         "SECURITY: invalid relay bandwidth update origin or target"},
        {"malformed bandwidth update from the relay", &relay_key, host, relay_lib::commands::BANDWIDTH_UPDATE,
         std::nullopt, "SECURITY: rejected relay bandwidth update: "},
        {"verification answer without proof", &device, host, relay_lib::commands::CIRCUIT_SETUP, std::nullopt,
         "SECURITY: rejected circuit verification response"},
        {"control without target", &device, std::nullopt, relay_lib::commands::PEER_SESSION_CONTROL, 60,
         "SESSION DROP: control target is missing"},
        {"control for an identity not received here", &device, stranger_text,
         relay_lib::commands::PEER_SESSION_CONTROL, 60, "SESSION DROP: control target is not registered"},
        {"malformed control", &device, host, relay_lib::commands::PEER_SESSION_CONTROL, 60,
         "SESSION DROP: control rejected: "},
        {"relay event", &relay_key, host, relay_lib::commands::PEER_LEFT, std::nullopt, "(relay event 26)"},
        {"stored message", &relay_key, host, relay_lib::commands::STORED_MESSAGE, std::nullopt, ""},
    };
    std::vector<Case> cases;
    for (const Spec& spec : specs) {
      // Awaited into a local: no temporary lives across the suspension.
      auto packing = plain_envelope(*spec.signer, spec.target, Bytes(8, 1), spec.cmd, spec.ttl);
      auto message = co_await std::move(packing);
      cases.push_back(Case{spec.what, std::move(message), spec.line});
    }
    // Fails before any command can be read, and only the start of the line is checked because the
    // rest is the parser's detail.
    cases.push_back({"not an envelope", Bytes(50, 7), "SESSION DROP: "});

    for (const auto& c : cases) {
      // Lines pile up over the whole test, so each case is judged by what it adds.
      const auto before = world->engine->lines().size();
      // A named local, because the span passed below points at this view and needs it alive during
      // the call.
      const platform::ByteView message(c.message);
      auto legacy = classify_received_messages(std::span(&message, 1), *engine, connection, FrameDispatch{}, nullptr,
                                               dispatch);
      const auto lines = world->engine->lines();
      // The stored message is signed by the relay and addressed to the host, yet it isn't
      // immediate control: it comes back to the caller and records nothing.
      if (c.line.empty()) {
        EXPECT_EQ(legacy.size(), 1u) << c.what;
        EXPECT_EQ(lines.size(), before) << c.what;
        continue;
      }
      EXPECT_TRUE(legacy.empty()) << c.what;
      // Exactly one line, and the check must stop the test on failure so that the next one doesn't
      // read a line from an earlier case.
      CO_ASSERT_EQ(lines.size(), before + 1);
      EXPECT_TRUE(lines.back().starts_with(c.line)) << c.what << ": " << lines.back();
    }
    // Ten packed envelopes and the one that isn't an envelope make eleven attempts, one per
    // message, including those refused later. This must stay ahead of the second pass, which
    // classifies some of them again.
    EXPECT_EQ(cipher->tries, static_cast<int>(cases.size()));

    // With the allow list enabled and empty, immediate control is refused by the engine's
    // lists; peer-session control is judged by the identity's own.
    relay_lib::config::AccessControlConfig deny_all;
    deny_all.pub_key_whitelist_enabled = true;
    world->engine->set_access(deny_all);
    // The verification answer signed by the device and the event signed by the relay. Both gave
    // other lines in the first pass, so the access check now comes before those outcomes, and the
    // relay's own signature is no exemption.
    const std::array<std::size_t, 2> refused = {4, 8};
    for (const std::size_t index : refused) {
      const Case& c = cases[index];
      const platform::ByteView message(c.message);
      (void)classify_received_messages(std::span(&message, 1), *engine, connection, FrameDispatch{}, nullptr, dispatch);
      EXPECT_EQ(world->engine->lines().back(), "SECURITY: sender denied by access policy") << c.what;
    }
    {
      // The control without a target gives the same line as in the first pass, so the engine's
      // empty allow list didn't decide it.
      const platform::ByteView message(cases[5].message);
      (void)classify_received_messages(std::span(&message, 1), *engine, connection, FrameDispatch{}, nullptr, dispatch);
      EXPECT_EQ(world->engine->lines().back(), "SESSION DROP: control target is missing");
    }
    co_await world->stop();
  }());
}

}  // namespace
}  // namespace korvane_client_lib::network::receiver::testing
