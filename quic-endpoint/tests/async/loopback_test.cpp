// Our client and our server on real loopback sockets: echo and sink streams (written from a
// borrowed buffer and from a shared chunk), ECN marks
// that arrive as they were sent, the same bytes with and without segmentation offload, and
// a reader that stops holding a writer back within flow control.

#include <gtest/gtest.h>

#include "test_support/co_assert.hpp"

#include <algorithm>
#include <vector>

#include "../support/quic_pair.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/h3_client.hpp"
#include "quic_peer/pattern.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;
using testing::PairOptions;
using testing::QuicPair;

Task<bool> write_and_finish(SendStream stream, std::vector<std::uint8_t> bytes) {
  const auto written = co_await stream.write_all(bytes);
  co_return written.has_value() && stream.finish().has_value();
}

// The first part handed over as a shared chunk, the rest copied.
Task<bool> write_chunk_and_finish(SendStream stream, std::vector<std::uint8_t> bytes) {
  const std::size_t half = bytes.size() / 2;
  const platform::Bytes shared = platform::Bytes::copy_from(platform::ByteView(bytes).first(half));
  const auto chunk = co_await stream.write_chunk(shared);
  if (!chunk) co_return false;
  const auto rest = co_await stream.write_all(platform::ByteView(bytes).subspan(half));
  co_return rest.has_value() && stream.finish().has_value();
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  quic_peer::fill_pattern(0, bytes);
  return bytes;
}

TEST(LoopbackTest, EchoAndSinkStreamsThenACleanClose) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 3, .thread_name = "loopback"});
  runtime.block_on([]() -> Task<void> {
    auto pair = testing::make_pair(PairOptions{});
    CO_ASSERT_TRUE(pair, pair.error());
    auto connection = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(connection, connection.error());

    // Several echo streams at once, each with its own content.
    std::vector<platform::runtime::JoinHandle<bool>> writers;
    std::vector<RecvStream> readers;
    for (std::size_t i = 0; i < 4; ++i) {
      auto stream = co_await connection->open_bi();
      CO_ASSERT_TRUE(stream);
      std::vector<std::uint8_t> bytes = pattern_bytes(300'000 + i * 1000);
      // The last one hands its first half over without a copy.
      writers.push_back(platform::runtime::spawn(i == 3 ? write_chunk_and_finish(std::move(stream->first), bytes)
                                                        : write_and_finish(std::move(stream->first), bytes)));
      readers.push_back(std::move(stream->second));
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      auto back = co_await std::move(readers[i]).read_to_end(1 << 20);
      CO_ASSERT_TRUE(back, to_string(back.error()));
      EXPECT_EQ(back->to_vector(), pattern_bytes(300'000 + i * 1000));
      auto written = co_await std::move(writers[i]);
      EXPECT_TRUE(written && *written);
    }

    auto sink = co_await connection->open_uni();
    CO_ASSERT_TRUE(sink);
    EXPECT_TRUE(co_await write_and_finish(std::move(*sink), pattern_bytes(2'000'000)));
    while (pair->stats->sink_streams.load() == 0) co_await platform::runtime::sleep(5ms);
    EXPECT_EQ(pair->stats->sunk_bytes.load(), 2'000'000U);

    connection->close(VarInt(), {});
    const ConnectionError reason = co_await connection->closed();
    EXPECT_EQ(reason.kind(), ConnectionError::Kind::LocallyClosed);
    co_await pair->client.wait_idle();
    while (pair->stats->closed_cleanly.load() == 0) co_await platform::runtime::sleep(5ms);
  }());
}

TEST(LoopbackTest, EcnMarksArriveAsSent) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "loopback"});
  runtime.block_on([]() -> Task<void> {
    auto client_socket = std::make_shared<std::shared_ptr<testing::RecordingSocket>>();
    auto server_socket = std::make_shared<std::shared_ptr<testing::RecordingSocket>>();
    PairOptions options;
    options.wrap_client = [client_socket](std::shared_ptr<AsyncUdpSocket> inner) {
      *client_socket = std::make_shared<testing::RecordingSocket>(std::move(inner));
      return std::shared_ptr<AsyncUdpSocket>(*client_socket);
    };
    options.wrap_server = [server_socket](std::shared_ptr<AsyncUdpSocket> inner) {
      *server_socket = std::make_shared<testing::RecordingSocket>(std::move(inner));
      return std::shared_ptr<AsyncUdpSocket>(*server_socket);
    };
    auto pair = testing::make_pair(options);
    CO_ASSERT_TRUE(pair, pair.error());
    auto connection = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(connection, connection.error());
    auto stream = co_await connection->open_bi();
    CO_ASSERT_TRUE(stream);
    auto writer = platform::runtime::spawn(write_and_finish(std::move(stream->first), pattern_bytes(500'000)));
    auto back = co_await std::move(stream->second).read_to_end(1 << 20);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*co_await std::move(writer));
    connection->close(VarInt(), {});
    co_await pair->client.wait_idle();

    // Every datagram went out marked ECT(0) and arrived with that mark: none stripped, none
    // changed. (Counts differ by what a busy receive buffer dropped, which on a loaded machine
    // can be more than a tenth; the kernel reports the ECN field per coalesced message.)
    for (const auto& [sender, receiver] : {std::pair(*client_socket, *server_socket),
                                           std::pair(*server_socket, *client_socket)}) {
      std::size_t sent_ect0 = 0;
      std::size_t sent_other = 0;
      for (const auto& sent : sender->sent()) {
        (sent.ecn == udp::EcnCodepoint::Ect0 ? sent_ect0 : sent_other) += sent.datagrams;
      }
      std::size_t received_ect0 = 0;
      std::size_t received_other = 0;
      for (const auto& meta : receiver->received()) {
        const std::size_t datagrams = meta.stride == 0 ? 1 : (meta.len + meta.stride - 1) / meta.stride;
        (meta.ecn == udp::EcnCodepoint::Ect0 ? received_ect0 : received_other) += datagrams;
      }
      EXPECT_GT(sent_ect0, 100U);
      EXPECT_EQ(sent_other, 0U);
      EXPECT_EQ(received_other, 0U);
      EXPECT_LE(received_ect0, sent_ect0);
      EXPECT_GT(received_ect0, 100U);
    }
  }());
}

// The same download with segmentation and receive offload on and off.
Task<quic_peer::Download> download_with(udp::Offload offload, std::uint64_t length, std::size_t* most_segments) {
  auto server_socket = std::make_shared<std::shared_ptr<testing::RecordingSocket>>();
  PairOptions options;
  options.offload = offload;
  options.alpn = {quic_peer::ALPN_H3};
  options.wrap_server = [server_socket](std::shared_ptr<AsyncUdpSocket> inner) {
    *server_socket = std::make_shared<testing::RecordingSocket>(std::move(inner));
    return std::shared_ptr<AsyncUdpSocket>(*server_socket);
  };
  auto pair = testing::make_pair(options);
  EXPECT_TRUE(pair);
  if (!pair) co_return quic_peer::Download{};
  auto connection = co_await testing::connect(*pair);
  EXPECT_TRUE(connection);
  if (!connection) co_return quic_peer::Download{};
  auto h3 = co_await quic_peer::H3Client::start(*connection);
  EXPECT_TRUE(h3) << (h3 ? "" : h3.error());
  if (!h3) co_return quic_peer::Download{};
  auto download = co_await h3->get("localhost", "/" + std::to_string(length));
  EXPECT_TRUE(download) << (download ? "" : download.error());
  h3->close();
  co_await pair->client.wait_idle();
  *most_segments = 0;
  for (const auto& sent : (*server_socket)->sent()) *most_segments = std::max(*most_segments, sent.datagrams);
  co_return download ? *download : quic_peer::Download{};
}

TEST(LoopbackTest, SegmentationOffloadOnAndOffDeliverTheSameBytes) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "loopback"});
  runtime.block_on([]() -> Task<void> {
    constexpr std::uint64_t LENGTH = 8'000'000;
    std::size_t segments_on = 0;
    std::size_t segments_off = 0;
    const auto on = co_await download_with(udp::Offload{}, LENGTH, &segments_on);
    const auto off = co_await download_with(udp::Offload{false, false}, LENGTH, &segments_off);
    EXPECT_EQ(on.status, 200U);
    EXPECT_EQ(on.bytes, LENGTH);
    EXPECT_EQ(on.digest, quic_peer::pattern_digest(LENGTH));
    EXPECT_EQ(off.digest, on.digest);
    EXPECT_GT(segments_on, 1U);  // batches went out with one system call
    EXPECT_LE(segments_on, 20U);  // at most a driver poll's budget
    EXPECT_EQ(segments_off, 1U);
  }());
}

// A server that accepts a stream and never reads it.
Task<void> accept_and_hold(Endpoint server, std::shared_ptr<std::optional<RecvStream>> held) {
  auto connecting = co_await server.accept();
  if (!connecting) co_return;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return;
  auto stream = co_await connection->accept_uni();
  if (stream) held->emplace(std::move(*stream));
  co_await connection->closed();
}

TEST(LoopbackTest, AReaderThatStopsReadingHoldsTheWriterWithinFlowControl) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "loopback"});
  runtime.block_on([]() -> Task<void> {
    constexpr std::uint64_t WINDOW = 200'000;
    auto transport = std::make_shared<veltra_proto::TransportConfig>();
    transport->stream_receive_window(VarInt::from_u32(WINDOW));
    PairOptions options;
    options.server_transport = transport;
    options.serve = false;
    auto pair = testing::make_pair(options);
    CO_ASSERT_TRUE(pair, pair.error());
    auto held = std::make_shared<std::optional<RecvStream>>();
    platform::runtime::spawn(accept_and_hold(pair->server, held)).detach();
    auto connection = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(connection);
    auto stream = co_await connection->open_uni();
    CO_ASSERT_TRUE(stream);

    // Write 64 KiB at a time until a write stays blocked: the peer's window is full.
    const std::vector<std::uint8_t> block = pattern_bytes(64 * 1024);
    std::uint64_t accepted = 0;
    for (;;) {
      auto written = co_await platform::runtime::timeout(300ms, stream->write_all(block));
      if (!written) break;
      CO_ASSERT_TRUE(*written);
      accepted += block.size();
      CO_ASSERT_TRUE(accepted <= 100 * WINDOW, "the writer was never held back");
    }
    // What the stream took is what the peer allowed, not what the writer offered.
    EXPECT_LE(accepted, WINDOW);
    const auto stats = connection->stats();
    EXPECT_LE(stats.udp_sent.bytes, 2 * WINDOW + 100'000);
    connection->close(VarInt(), {});
    co_await pair->client.wait_idle();
  }());
}

}  // namespace
}  // namespace veltra
