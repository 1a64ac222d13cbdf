// A client that changes address under our server: our client talks to our server through
// the impairment proxy, which moves it to a new source port between two exchanges, as a
// rebinding NAT does, with the old port left open or closed. The server must validate the
// new address (RFC 9000 §9.3) while sending it at most three times what came from it
// (§8), and carry on both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../support/quic_pair.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "quic_impair/impairment_proxy.hpp"
#include "quic_peer/pattern.hpp"
#include "test_support/co_assert.hpp"

namespace veltra {
namespace migration_test {

using namespace std::chrono_literals;
using platform::runtime::Task;
using quic_impair::OldPort;

// A stream that starts with 'D' and an 8-byte big-endian length asks for that many bytes of
// the pattern; any other stream is echoed.
constexpr std::uint8_t DOWNLOAD = 'D';

Task<void> answer_stream(SendStream send, RecvStream recv) {
  std::optional<bool> download;
  std::vector<std::uint8_t> request;
  for (;;) {
    auto chunk = co_await recv.read_chunk(64 * 1024, /*ordered=*/true);
    if (!chunk || !*chunk) break;
    const platform::Bytes bytes = (*chunk)->bytes;
    if (!download && !bytes.empty()) download = bytes.view()[0] == DOWNLOAD;
    if (download.value_or(false)) {
      request.insert(request.end(), bytes.view().begin(), bytes.view().end());
      continue;
    }
    const auto written = co_await send.write_all(bytes.view());
    if (!written) co_return;
  }
  if (download.value_or(false) && request.size() == 9) {
    std::uint64_t length = 0;
    for (std::size_t i = 1; i < 9; ++i) length = length << 8 | request[i];
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    quic_peer::fill_pattern(0, body);
    const auto written = co_await send.write_all(body);
    if (!written) co_return;
  }
  (void)send.finish();
}

// The server's side of every bidirectional stream.
Task<void> answer_streams(Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    platform::runtime::spawn(answer_stream(std::move(stream->first), std::move(stream->second))).detach();
  }
}

Task<bool> write_and_finish(SendStream stream, std::vector<std::uint8_t> bytes) {
  const auto written = co_await stream.write_all(bytes);
  co_return written.has_value() && stream.finish().has_value();
}

// Sends `request` on a new stream and answers whether `expected` came back.
Task<bool> exchange(Connection connection, std::vector<std::uint8_t> request, std::vector<std::uint8_t> expected) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return false;
  auto writer = platform::runtime::spawn(write_and_finish(std::move(stream->first), std::move(request)));
  auto back = co_await std::move(stream->second).read_to_end(expected.size());
  auto written = co_await std::move(writer);
  co_return back && back->to_vector() == expected && written && *written;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  quic_peer::fill_pattern(0, bytes);
  return bytes;
}

// `size` bytes sent and echoed back.
Task<bool> echo_round(Connection connection, std::size_t size) {
  std::vector<std::uint8_t> request = pattern_bytes(size);
  std::vector<std::uint8_t> expected = pattern_bytes(size);
  co_return co_await exchange(connection, std::move(request), std::move(expected));
}

// `size` bytes downloaded for a request of nine: the client sends only acknowledgements.
Task<bool> download_round(Connection connection, std::size_t size) {
  std::vector<std::uint8_t> request{DOWNLOAD};
  for (int shift = 56; shift >= 0; shift -= 8) request.push_back(static_cast<std::uint8_t>(size >> shift));
  std::vector<std::uint8_t> expected = pattern_bytes(size);
  co_return co_await exchange(connection, std::move(request), std::move(expected));
}

struct AfterMove {
  std::uint64_t sent = 0;      // to the new address before the path was certainly validated
  std::uint64_t received = 0;  // from it in that time
  std::uint64_t most_over_limit = 0;
};

// The server's traffic with `address` after `moved` (what its socket had sent and received
// when the client moved), up to the first full-size datagram from it (the padded
// PATH_RESPONSE, or anything else that lifts the limit far enough): the limit must hold at
// every send before it.
AfterMove traffic_before_validation(const testing::RecordingSocket& socket, std::pair<std::size_t, std::size_t> moved,
                                    const SocketAddress& address) {
  const auto sent = socket.sent();
  const auto received = socket.received();
  AfterMove traffic;
  std::size_t next_received = moved.second;
  bool validated = false;
  // Takes in what arrived before a send of `received_before`.
  auto receive_until = [&](std::size_t received_before) {
    for (; next_received < received_before && !validated; ++next_received) {
      const udp::RecvMeta& meta = received[next_received];
      if (!(meta.addr == address)) continue;
      // A coalesced message holds datagrams of `stride` bytes, the last one shorter.
      const std::size_t stride = meta.stride == 0 ? meta.len : meta.stride;
      for (std::size_t at = 0; at < meta.len && !validated; at += stride) {
        const std::size_t bytes = std::min(stride, meta.len - at);
        validated = bytes >= 1200;
        if (!validated) traffic.received += bytes;
      }
    }
  };
  for (std::size_t i = moved.first; i < sent.size(); ++i) {
    receive_until(sent[i].received_before);
    if (validated) break;
    if (!(sent[i].destination == address)) continue;
    traffic.sent += sent[i].bytes;
    if (traffic.sent > 3 * traffic.received) {
      traffic.most_over_limit = std::max(traffic.most_over_limit, traffic.sent - 3 * traffic.received);
    }
  }
  return traffic;
}

Task<void> follow_a_moving_client(OldPort old_port) {
  std::shared_ptr<testing::RecordingSocket> recording;
  testing::PairOptions options;
  options.serve = false;
  // No MTU probes from the client: a full-size datagram from its new port would lift the
  // server's limit before the moment the test looks at.
  auto client_transport = std::make_shared<veltra_proto::TransportConfig>();
  client_transport->mtu_search(std::nullopt);
  options.client_transport = client_transport;
  options.wrap_server = [&recording](std::shared_ptr<AsyncUdpSocket> socket) {
    recording = std::make_shared<testing::RecordingSocket>(std::move(socket));
    return recording;
  };
  auto pair = testing::make_pair(options);
  CO_ASSERT_TRUE(pair, pair.error());
  auto proxy = quic_impair::ImpairmentProxy::bind({.listen = {testing::ip("127.0.0.1"), 0}, .target = pair->server_address});
  CO_ASSERT_TRUE(proxy, proxy.error().message());
  auto forwarding = platform::runtime::spawn(proxy->run());

  auto connecting = pair->client.connect(proxy->local_addr(), "localhost");
  CO_ASSERT_TRUE(connecting);
  auto accepting = co_await pair->server.accept();
  CO_ASSERT_TRUE(accepting);
  auto client = co_await std::move(*connecting);
  CO_ASSERT_TRUE(client, veltra_proto::connection::to_string(client.error()));
  auto server = co_await std::move(*accepting);
  CO_ASSERT_TRUE(server, veltra_proto::connection::to_string(server.error()));
  auto answering = platform::runtime::spawn(answer_streams(*server));

  EXPECT_TRUE(co_await echo_round(*client, 100'000));
  const SocketAddress before = server->remote_address();
  const std::uint64_t challenges_before = server->stats().frames_sent.path_challenge;
  const std::pair<std::size_t, std::size_t> moved{recording->sent().size(), recording->received().size()};
  proxy->rebind(old_port);

  // A download first: from the new port come only a short request and acknowledgements, so
  // the server can afford only a short challenge. Then a transfer both ways.
  const auto download = co_await platform::runtime::timeout(60s, download_round(*client, 2'000'000));
  EXPECT_TRUE(download && *download) << "the server lost the client that moved";
  const auto echo = co_await platform::runtime::timeout(60s, echo_round(*client, 2'000'000));
  EXPECT_TRUE(echo && *echo);

  const auto ports = proxy->upstream_ports();
  CO_ASSERT_EQ(ports.size(), 1u);
  const SocketAddress moved_to{testing::ip("127.0.0.1"), ports[0]};
  EXPECT_NE(moved_to.port, before.port);
  EXPECT_EQ(server->remote_address(), moved_to);
  EXPECT_FALSE(client->close_reason());
  EXPECT_FALSE(server->close_reason());
  // One move, one validation (two challenges: the new address and the old), not a cycle of
  // failed ones through the client's identifiers, which makes hundreds; a loaded machine
  // may let a few validations time out.
  EXPECT_LE(server->stats().frames_sent.path_challenge - challenges_before, 40u);

  const AfterMove traffic = traffic_before_validation(*recording, moved, moved_to);
  EXPECT_GT(traffic.sent, 0u) << "the challenge goes out before the path is validated";
  EXPECT_EQ(traffic.most_over_limit, 0u) << "beyond the anti-amplification limit: " << traffic.sent << " sent for "
                                         << traffic.received << " received";

  client->close(VarInt(), {});
  co_await pair->client.wait_idle();
  answering.abort();
  forwarding.abort();
  co_await forwarding;
}

TEST(MigrationTest, OurServerFollowsAClientWhosePortChangesWithTheOldPortOpen) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "migration"});
  runtime.block_on(follow_a_moving_client(OldPort::Open));
}

TEST(MigrationTest, OurServerFollowsAClientWhosePortChangesWithTheOldPortClosed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "migration"});
  runtime.block_on(follow_a_moving_client(OldPort::Closed));
}

}  // namespace migration_test
}  // namespace veltra
