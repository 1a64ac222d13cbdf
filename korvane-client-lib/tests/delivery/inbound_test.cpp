// Received chat messages end to end through the delivery path: every drop with its line and
// whether it is dealt with for good, delivery once with the duplicate ledger, and the
// acknowledgement that follows a kept message.

#include <gtest/gtest.h>

#include <chrono>

#include "delivery/inbound.hpp"
#include "delivery/preview.hpp"
#include "delivery_host_fake.hpp"
#include "test_support/co_assert.hpp"

namespace korvane_client_lib::delivery::testing {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using runtime::Runtime;
using runtime::Task;

// A well-formed token. The table sends it without a request for an acknowledgement, where it
// causes the drop, and a later test sends it with one, where it is accepted.
const std::string TOKEN = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// One row of the drop table. The ciphertext is a function, not stored bytes, because each FakeHost
// makes fresh keys and the message can only be sealed once the host exists.
struct DropCase {
  std::string name;
  std::function<std::vector<std::uint8_t>(const FakeHost&)> ciphertext;
  bool live_only;
  // Addresses the message to the peer's own identity instead of the local one, so that the host
  // finds no key for it.
  bool to_unknown;
  std::string line;  // with {from} and {to} for the sender's and recipient's previews
  // The expected result of handle_chat_message. Rows that differ only in their token fields still
  // differ here, so it has to be stated for each row.
  bool for_good;
};

class Drops : public ::testing::TestWithParam<DropCase> {};

TEST_P(Drops, AreLoggedAndAnsweredForGoodOrNot) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    const DropCase& scenario = GetParam();
    auto host = std::make_shared<FakeHost>();
    host->live_only_flag = scenario.live_only;
    const std::string recipient = scenario.to_unknown ? host->peer.text : host->local.text;
    const bool for_good =
        co_await inbound::handle_chat_message(host, host->peer.text, recipient, scenario.ciphertext(*host), 0, false);
    EXPECT_EQ(for_good, scenario.for_good);
    // Listener calls are queued on the dispatcher. Without this step the lines read below could
    // still be missing.
    co_await host->settle();
    std::string line = scenario.line;
    for (auto [mark, value] : {std::pair{std::string("{from}"), std::string(preview(host->peer.text))},
                               std::pair{std::string("{to}"), std::string(preview(recipient))}}) {
      // Replaces the first occurrence only, which is enough because no row repeats a mark. A row
      // without {to}, such as "LiveOnly", passes through unchanged for that mark.
      if (auto at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), value);
    }
    // The verifier's own texts are not pinned: a line must start with the expected one.
    const auto lines = host->listener->lines();
    // This has to end the coroutine on failure, since the next check indexes lines[0]. It also
    // proves that a drop logs exactly one line.
    CO_ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, line.size()), line);
    // A drop must not reach the application, whichever stage refused the message.
    EXPECT_TRUE(host->listener->chats().empty());
  }());
}

// A valid chat record sealed for the local identity. Rows built on it are dropped because of the
// host's flag, the recipient or the token fields, not because of the record itself.
std::vector<std::uint8_t> with_record(const FakeHost& host, bool rack, std::optional<std::string> ack) {
  return sealed_for(host.local, chat_record("m1", "hi"), rack, std::move(ack));
}

// The order of checks shows in the rows: "LiveOnly" and "NoKey" carry a ciphertext that would open
// for the local identity, yet are refused. The row's name becomes part of the test's name, so it
// must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Drops,
    ::testing::Values(
        DropCase{"LiveOnly", [](const FakeHost& h) { return with_record(h, false, std::nullopt); }, true, false,
                 "CHAT DROP: live-only engine does not accept chat from={from}", true},
        DropCase{"NoKey", [](const FakeHost& h) { return with_record(h, false, std::nullopt); }, false, true,
                 "CHAT DROP: no decrypt key for target={to} from={from}", false},
        DropCase{"Undecryptable", [](const FakeHost&) { return std::vector<std::uint8_t>(20, 7); }, false, false,
                 "CHAT DROP: E2E decrypt failed for target={to} from={from} len=20: Payload too short", true},
        DropCase{"NotAPayload",
                 [](const FakeHost& h) {
                   // Encrypts three raw bytes with the right key, so decryption succeeds and the
                   // failure comes from parsing the payload.
                   auto key = relay_lib::crypto::AsymCrypt::verifying_key_from_string(h.local.text);
                   return relay_lib::crypto::AsymCrypt::encrypt_e2e(*key, std::vector<std::uint8_t>{1, 2, 3}).value();
                 },
                 false, false, "CHAT DROP: MessagePayload parse failed from={from}: ", true},
        DropCase{"AckWithoutToken", [](const FakeHost& h) { return sealed_for(h.local, std::nullopt, false, "nope"); },
                 false, false, "ACK DROP: receipt token is missing or invalid", true},
        DropCase{"RequestWithoutToken", [](const FakeHost& h) { return with_record(h, true, "not-a-uuid"); }, false,
                 false, "CHAT DROP: acknowledgement token is missing or invalid", false},
        DropCase{"UnrequestedToken", [](const FakeHost& h) { return with_record(h, false, TOKEN); }, false, false,
                 "CHAT DROP: unrequested acknowledgement token", false},
        DropCase{"MalformedRecord",
                 [](const FakeHost& h) { return sealed_for(h.local, std::vector<std::uint8_t>{9, 9, 9}, false, std::nullopt); },
                 false, false, "CHAT DROP: malformed chat message from={from}: FlatBuffer ChatMessage error: ", true}),
    [](const auto& info) { return info.param.name; });

TEST(Inbound, AKeptMessageIsAcknowledgedAndItsDuplicateAcknowledgedAgain) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    // The fake's route lookup answers with this value. It uses a circuit verified for the local
    // identity, so the acknowledgement has a way out.
    host->route = VerifiedRoute{host->usable_circuit(), nullptr};
    const auto message = with_record(*host, true, TOKEN);
    EXPECT_TRUE(co_await inbound::handle_chat_message(host, host->peer.text, host->local.text, message, 5, false));
    co_await host->settle();  // the acknowledgement task runs
    // The identical ciphertext again, as a redelivery would bring it. It is still answered true,
    // because a duplicate of a kept message needs no further delivery.
    EXPECT_TRUE(co_await inbound::handle_chat_message(host, host->peer.text, host->local.text, message, 5, false));
    co_await host->settle();
    const std::string subject = "m1 from " + std::string(preview(host->peer.text));
    const std::string sent = "ACK sent for msg m1 to " + std::string(preview(host->peer.text));
    // The order is part of the check. The second pass logs the duplicate in place of the request
    // line, then sends again, which covers a sender that missed the first acknowledgement.
    EXPECT_EQ(host->listener->lines(),
              (std::vector<std::string>{"RX: ACK requested for msg " + subject, sent,
                                        "RX DEDUP: already seen msg " + subject, sent}));
    // Two deliveries, but the application sees the message once.
    EXPECT_EQ(host->listener->chats(), std::vector<std::string>{"m1"});
    EXPECT_EQ(host->blocks->sent.size(), 2u);
    EXPECT_EQ(host->acknowledged_payload_peers, (std::vector<std::string>{host->peer.text, host->peer.text}));
  }());
}

TEST(Inbound, AMessageTheApplicationDidNotKeepComesAgainAndIsNotAcknowledged) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    // The listener now refuses what it is given, standing for an application that failed to store
    // the message.
    host->listener->keep(false);
    const auto message = with_record(*host, true, TOKEN);
    EXPECT_FALSE(co_await inbound::handle_chat_message(host, host->peer.text, host->local.text, message, 0, false));
    // The first call already holds the listener's answer when it returns, so this change affects
    // only the second delivery.
    host->listener->keep(true);
    EXPECT_TRUE(co_await inbound::handle_chat_message(host, host->peer.text, host->local.text, message, 0, false));
    co_await host->settle();
    // The refused offer is recorded too, hence two entries. The second one shows that the refusal
    // left no trace in the duplicate ledger, or the message would have been suppressed.
    EXPECT_EQ(host->listener->chats(), (std::vector<std::string>{"m1", "m1"}));
    // Only the first line is compared, because the second, kept delivery logs lines of its own
    // after it.
    EXPECT_EQ(host->listener->lines().front(),
              "RX HOLD: application did not persist msg m1 from " + std::string(preview(host->peer.text)) +
                  "; awaiting redelivery");
  }());
}

TEST(Inbound, WithoutAnAcknowledgementRequestOnlyStoredMessagesAreDeduplicated) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    const auto message = with_record(*host, false, std::nullopt);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await inbound::handle_chat_message(host, host->peer.text, host->local.text, message, 0, false));
    }
    // The first pair bypassed the ledger. Had it left an entry, both messages of the next pair
    // would count as duplicates.
    EXPECT_EQ(host->seen.size(), 0u);
    // The same message with the last argument true, which marks it as stored: the first is
    // delivered and enters the ledger, the second is suppressed.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await inbound::handle_chat_message(host, host->peer.text, host->local.text, message, 0, true));
    }
    co_await host->settle();
    // Two from the first pair and one from the second: 2 + 1 = 3.
    EXPECT_EQ(host->listener->chats().size(), 3u);
    EXPECT_EQ(host->listener->lines(),
              std::vector<std::string>{"RX DEDUP: already seen msg m1 from " + std::string(preview(host->peer.text))});
    // No acknowledgement was requested, so none goes out, not even for the duplicate.
    EXPECT_TRUE(host->blocks->sent.empty());
  }());
}

TEST(Inbound, DataGoesToTheRecipientOrIsDroppedWithALine) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto host = std::make_shared<FakeHost>();
    // The recording listener ignores data, so the returned value is the only sign that the
    // recipient was found.
    EXPECT_TRUE(inbound::deliver_data_to_app(*host, host->local.text, "peer", {1, 2}, 0));
    EXPECT_FALSE(inbound::deliver_data_to_app(*host, "nobody-known", "peer", {1, 2}, 0));
    co_await host->settle();
    // The line shows just the first eight characters of the target: "nobody-known" becomes
    // "nobody-k".
    EXPECT_EQ(host->listener->lines(), std::vector<std::string>{"RX: data callback dropped for target nobody-k"});
  }());
}

}  // namespace
}  // namespace korvane_client_lib::delivery::testing
