// The client's deadlines on the runtime's virtual clock: a relay that grants no
// unidirectional stream, and one that never answers a request.

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "relay_lib/transport/quic_client.hpp"
#include "relay_session.hpp"
#include "test_support/co_assert.hpp"

namespace relay_lib::transport::quic_client {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Runtime;
using platform::runtime::Task;
using test_relay::RelayCore;
using test_relay::TestRelay;

// A send must open a stream before it can write, so without a grant it waits in the open step
// until the client's own deadline ends it. The test checks the error, the elapsed virtual time,
// the phase counters and that the connection outlives the failure.
TEST(QuicClientDeadlineTest, NoStreamGrantEndsTheSendAfterFiveSeconds) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    test_relay::TestRelayOptions options;
    // In QUIC the receiving side limits how many streams its peer may open, so zero leaves
    // send_message with nothing to write on.
    options.uni_streams = 0;
    options.alpn = test_relay::AlpnChoice::SessionV2;  // no batched sender: the client's own steps
    auto relay = TestRelay::start(std::move(options));
    CO_ASSERT_TRUE(relay, relay.error());
    metrics::RelayMetrics metrics;
    auto client = co_await testing::connected_client((*relay)->address(), metrics);
    CO_ASSERT_TRUE(client, client.error());
    const platform::Instant started = platform::runtime::now();
    const std::vector<std::uint8_t> message(1'200, 1);
    auto sent = co_await client->send_message(message);
    CO_ASSERT_TRUE(!sent);
    EXPECT_EQ(sent.error(), (QuicClientError{QuicClientErrorKind::SendTimedOut, "send_message (uni) timed out after 5s"}));
    // The lower bound shows that the deadline was waited out in full, the upper one that less than
    // a second was added to it.
    EXPECT_GE(platform::runtime::now() - started, 5s);
    EXPECT_LT(platform::runtime::now() - started, 6s);
    // Within the direct transport's scope the send must show up as one cancelled open, and no
    // write may have ended, whether well or badly.
    for (const auto& snapshot : metrics.send_phase_snapshot()) {
      if (snapshot.scope != metrics::SendPhaseScope::UnmanagedDirectTransport) continue;
      if (snapshot.phase == metrics::SendPhase::QuicOpen) {
        EXPECT_EQ(snapshot.cancelled, 1U);
      } else if (snapshot.phase == metrics::SendPhase::QuicWrite) {
        EXPECT_EQ(snapshot.succeeded + snapshot.failed, 0U);
      }
    }
    EXPECT_EQ(metrics.bytes_sent(), 0U);
    // The timeout gives up one send and leaves the connection usable.
    EXPECT_TRUE(client->is_connected());
  }());
}

TEST(QuicClientDeadlineTest, AnUnansweredRequestTimesOutInWholeSeconds) {
  auto runtime = Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    auto relay = TestRelay::start({});
    CO_ASSERT_TRUE(relay, relay.error());
    (*relay)->with_core([](RelayCore& core) { core.faults().answer = test_relay::AnswerFault::NoAnswer; });
    auto client = co_await testing::connected_client((*relay)->address());
    CO_ASSERT_TRUE(client, client.error());
    const platform::Instant started = platform::runtime::now();
    const std::vector<std::uint8_t> request(100, 1);
    auto answer = co_await client->send_message_with_response(request, 2'500ms);
    CO_ASSERT_TRUE(!answer);
    // The message states the limit in whole seconds, rounded down, so 2'500 ms reads as 2s. The
    // wait itself is not shortened: the check below still requires the full 2'500 ms.
    EXPECT_EQ(answer.error(), (QuicClientError{QuicClientErrorKind::ResponseTimedOut,
                                               "application response timed out after 2s"}));
    EXPECT_GE(platform::runtime::now() - started, 2'500ms);
  }());
}

}  // namespace
}  // namespace relay_lib::transport::quic_client
