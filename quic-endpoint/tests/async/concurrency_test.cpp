// Many tasks on one connection, on several threads (run under ThreadSanitizer too), and
// waits that are dropped while they wait: each leaves nothing behind, and what it waited
// for is still there for the next wait.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "../support/quic_pair.hpp"
#include "../support/state_access.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "quic_peer/pattern.hpp"
#include "test_support/co_assert.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using connection::ConnectionTestAccess;
using platform::runtime::Task;

enum class WriterEnd : std::uint8_t { Finished, ConnectionLost, Other };

Task<WriterEnd> write_until_closed(Connection connection) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return WriterEnd::ConnectionLost;
  std::vector<std::uint8_t> block(8 * 1024);
  quic_peer::fill_pattern(0, block);
  for (int i = 0; i < 400; ++i) {
    const auto written = co_await stream->write_all(block);
    if (!written) {
      co_return written.error().kind() == WriteError::Kind::ConnectionLost ? WriterEnd::ConnectionLost
                                                                            : WriterEnd::Other;
    }
  }
  co_return stream->finish() ? WriterEnd::Finished : WriterEnd::Other;
}

TEST(ConcurrencyTest, ManyWritersOnManyStreamsWhileTheConnectionIsClosedUnderThem) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 4, .thread_name = "writers"});
  runtime.block_on([]() -> Task<void> {
    auto pair = testing::make_pair(testing::PairOptions{});
    CO_ASSERT_TRUE(pair, pair.error());
    auto connection = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(connection, connection.error());
    std::vector<platform::runtime::JoinHandle<WriterEnd>> writers;
    for (int i = 0; i < 32; ++i) writers.push_back(platform::runtime::spawn(write_until_closed(*connection)));
    co_await platform::runtime::sleep(30ms);
    connection->close(VarInt::from_u32(7), platform::as_bytes("enough"));

    std::size_t lost = 0;
    for (auto& writer : writers) {
      auto ended = co_await platform::runtime::timeout(60s, std::move(writer));
      CO_ASSERT_TRUE(ended, "a writer hung after the close");
      CO_ASSERT_TRUE(*ended);
      EXPECT_NE(**ended, WriterEnd::Other);
      if (**ended == WriterEnd::ConnectionLost) ++lost;
    }
    EXPECT_GT(lost, 0U);  // the close came while writers were still writing
    const auto leftovers = ConnectionTestAccess::leftovers(*connection);
    EXPECT_EQ(leftovers.write_registrations, 0U);
    const ConnectionError reason = co_await connection->closed();
    EXPECT_EQ(reason.kind(), ConnectionError::Kind::LocallyClosed);
    co_await pair->client.wait_idle();
  }());
}

// Keeps the admission budget spent: writes `blocks` megabytes, then finishes.
Task<void> write_bulk(SendStream stream, int blocks) {
  std::vector<std::uint8_t> block(1 << 20);
  quic_peer::fill_pattern(0, block);
  for (int i = 0; i < blocks; ++i) {
    if (!co_await stream.write_all(block)) co_return;
  }
  (void)stream.finish();
}

Task<void> write_small_and_record(SendStream stream, int index, std::shared_ptr<std::vector<int>> completed) {
  const std::vector<std::uint8_t> bytes(100, static_cast<std::uint8_t>(index));
  if (co_await stream.write_all(bytes)) completed->push_back(index);
  (void)stream.finish();
}

// One try on a fresh connection: six writers block behind a bulk writer that keeps the
// admission budget spent, and `order` is the order they finish in. It stays empty when a
// writer found budget at once: on a loaded machine a pacing timer can free some between the
// steps, and while the writer it wakes has not yet run, whoever writes first may take it.
Task<void> release_order(std::optional<std::vector<int>>& order) {
  auto pair = testing::make_pair(testing::PairOptions{});
  CO_ASSERT_TRUE(pair, pair.error());
  auto connection = co_await testing::connect(*pair);
  CO_ASSERT_TRUE(connection, connection.error());
  CO_ASSERT_TRUE(connection->enable_pacing_stream_admission());

  auto bulk = co_await connection->open_uni();
  CO_ASSERT_TRUE(bulk);
  const StreamId bulk_id = bulk->id();
  auto bulk_writer = platform::runtime::spawn(write_bulk(std::move(*bulk), 64));
  for (int i = 0; i < 60000 && !ConnectionTestAccess::writer_registered(*connection, bulk_id); ++i) {
    co_await platform::runtime::sleep(1ms);
  }
  CO_ASSERT_TRUE(ConnectionTestAccess::writer_registered(*connection, bulk_id));

  // Spawned together, they first run in this order on the one thread, and each blocks
  // behind the bulk writer. They block in the reverse order of their stream ids, so that
  // a release by stream id would show.
  constexpr int WRITERS = 6;
  auto completed = std::make_shared<std::vector<int>>();
  std::vector<SendStream> streams;
  for (int i = 0; i < WRITERS; ++i) {
    auto stream = co_await connection->open_uni();
    CO_ASSERT_TRUE(stream);
    streams.push_back(std::move(*stream));
  }
  std::vector<StreamId> ids;
  std::vector<platform::runtime::JoinHandle<void>> writers;
  for (int i = 0; i < WRITERS; ++i) {
    SendStream& stream = streams[WRITERS - 1 - i];
    ids.push_back(stream.id());
    writers.push_back(platform::runtime::spawn(write_small_and_record(std::move(stream), i, completed)));
  }
  co_await platform::runtime::yield_now();
  bool all_blocked = true;
  for (const StreamId id : ids) all_blocked &= ConnectionTestAccess::writer_registered(*connection, id);
  for (auto& writer : writers) {
    auto ended = co_await platform::runtime::timeout(60s, std::move(writer));
    CO_ASSERT_TRUE(ended && *ended, "a writer was never released");
  }
  if (all_blocked) order = *completed;
  bulk_writer.abort();
  connection->close(VarInt(), {});
  co_await pair->client.wait_idle();
}

TEST(AdmissionOrderTest, WritersBlockedOnAdmissionAreReleasedInTheOrderTheyBlocked) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // One thread: woken writers run in the order they were woken.
  auto runtime = platform::runtime::Runtime::current_thread();
  runtime.block_on([]() -> Task<void> {
    std::optional<std::vector<int>> order;
    constexpr int TRIES = 10;
    for (int attempt = 0; attempt < TRIES && !order && !::testing::Test::HasFailure(); ++attempt) {
      co_await release_order(order);
    }
    CO_ASSERT_TRUE(order, "in none of the tries did every writer block");
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }());
}

// A server connection that accepts one unidirectional stream and holds it unread until
// `release` is notified; then it reads it to the end.
Task<void> hold_then_read(Endpoint server, platform::runtime::Notify release,
                          std::shared_ptr<std::atomic<std::uint64_t>> read) {
  auto connecting = co_await server.accept();
  if (!connecting) co_return;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return;
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return;
  co_await release.notified();
  for (;;) {
    auto chunk = co_await stream->read_chunk(1 << 16, false);
    if (!chunk || !*chunk) break;
    read->fetch_add((*chunk)->bytes.size());
  }
  co_await connection->closed();
}

TEST(DropWhileWaitingTest, ABlockedWriteDroppedLeavesNoRegistrationAndTheStreamWritesOn) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "drops"});
  runtime.block_on([]() -> Task<void> {
    auto transport = std::make_shared<veltra_proto::TransportConfig>();
    transport->stream_receive_window(VarInt::from_u32(100'000));
    testing::PairOptions options;
    options.server_transport = transport;
    options.serve = false;
    auto pair = testing::make_pair(options);
    CO_ASSERT_TRUE(pair, pair.error());
    platform::runtime::Notify release;
    auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
    platform::runtime::spawn(hold_then_read(pair->server, release, read)).detach();
    auto connection = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(connection, connection.error());
    auto stream = co_await connection->open_uni();
    CO_ASSERT_TRUE(stream);

    std::vector<std::uint8_t> big(400'000);
    quic_peer::fill_pattern(0, big);
    const auto blocked = co_await platform::runtime::timeout(300ms, stream->write_all(big));
    CO_ASSERT_TRUE(!blocked);  // dropped while it waited for flow control credit
    EXPECT_EQ(ConnectionTestAccess::leftovers(*connection).write_registrations, 0U);

    release.notify_one();
    const std::vector<std::uint8_t> rest(10'000, 1);
    const auto written = co_await platform::runtime::timeout(60s, stream->write_all(rest));
    CO_ASSERT_TRUE(written && *written);
    CO_ASSERT_TRUE(stream->finish());
    connection->close(VarInt(), {});
    co_await pair->client.wait_idle();
  }());
}

TEST(DropWhileWaitingTest, DroppedReadsAcceptsOpensAndStoppedChecksLoseNothing) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "drops"});
  runtime.block_on([]() -> Task<void> {
    auto transport = std::make_shared<veltra_proto::TransportConfig>();
    transport->max_concurrent_uni_streams(VarInt::from_u32(1));
    testing::PairOptions options;
    options.server_transport = transport;
    options.client_transport = transport;
    options.serve = false;
    auto pair = testing::make_pair(options);
    CO_ASSERT_TRUE(pair, pair.error());
    auto gave_up = std::make_shared<platform::runtime::Notify>();
    auto server_side = platform::runtime::spawn([](Endpoint server, std::shared_ptr<platform::runtime::Notify> gave_up)
                                                    -> Task<std::optional<Connection>> {
      // An accept dropped while it waits: the connection comes to the next one.
      auto dropped = co_await platform::runtime::timeout(20ms, server.accept());
      EXPECT_FALSE(dropped);
      gave_up->notify_one();
      auto connecting = co_await server.accept();
      if (!connecting) co_return std::nullopt;
      auto connection = co_await std::move(*connecting);
      if (!connection) co_return std::nullopt;
      co_return std::move(*connection);
    }(pair->server, gave_up));
    // The client connects once the first accept has given up.
    auto first_accept_ended = gave_up->notified();
    CO_ASSERT_TRUE(co_await platform::runtime::timeout(60s, std::move(first_accept_ended)));
    auto client = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(client, client.error());
    auto server = co_await std::move(server_side);
    CO_ASSERT_TRUE(server && *server);
    Connection& served = **server;

    // Accepting: a dropped accept loses no stream.
    CO_ASSERT_TRUE(!co_await platform::runtime::timeout(20ms, served.accept_uni()));
    auto sent = co_await client->open_uni();
    CO_ASSERT_TRUE(sent);
    const std::uint8_t hello[] = {'h', 'i'};
    CO_ASSERT_TRUE(co_await sent->write_all(hello));
    auto incoming = co_await platform::runtime::timeout(60s, served.accept_uni());
    CO_ASSERT_TRUE(incoming && *incoming);
    RecvStream& received = **incoming;

    // Reading: a dropped read leaves no reader behind and loses no byte.
    auto first = co_await received.read_chunk(1, true);
    CO_ASSERT_TRUE(first && *first);
    auto second = co_await received.read_chunk(1, true);
    CO_ASSERT_TRUE(second && *second);
    CO_ASSERT_TRUE(!co_await platform::runtime::timeout(20ms, received.read_chunk(16, true)));
    EXPECT_EQ(ConnectionTestAccess::leftovers(served).blocked_readers, 0U);
    CO_ASSERT_TRUE(co_await sent->write_all(hello));
    auto third = co_await platform::runtime::timeout(60s, received.read_chunk(16, true));
    CO_ASSERT_TRUE(third && *third && **third);
    EXPECT_EQ((**third)->bytes.size(), 2U);

    // Opening: the peer allows one stream at a time; a dropped open takes nothing.
    CO_ASSERT_TRUE(!co_await platform::runtime::timeout(20ms, client->open_uni()));
    CO_ASSERT_TRUE(sent->finish());
    auto drained = co_await received.read_chunk(16, true);
    CO_ASSERT_TRUE(drained && !*drained);  // the end of the stream: the peer may open another
    auto next = co_await platform::runtime::timeout(60s, client->open_uni());
    CO_ASSERT_TRUE(next && *next);

    // The stopped check: dropped, it leaves no notifier.
    CO_ASSERT_TRUE(!co_await platform::runtime::timeout(20ms, (*next)->stopped()));
    EXPECT_EQ(ConnectionTestAccess::leftovers(*client).stopped_notifiers, 0U);

    // Waiting for the end: dropped, then awaited again.
    CO_ASSERT_TRUE(!co_await platform::runtime::timeout(20ms, client->closed()));
    client->close(VarInt(), {});
    const auto ended = co_await platform::runtime::timeout(60s, served.closed());
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind(), ConnectionError::Kind::ApplicationClosed);
    co_await pair->client.wait_idle();
  }());
}

TEST(DropWhileWaitingTest, ADroppedConnectingClosesTheAttemptAndTheEndpointGoesIdle) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::current_thread({.virtual_time = true});
  runtime.block_on([]() -> Task<void> {
    // A peer that never answers.
    auto silent = quic_peer::bind_udp({testing::ip("127.0.0.1"), 0});
    CO_ASSERT_TRUE(silent);
    auto fd = quic_peer::bind_udp({testing::ip("127.0.0.1"), 0});
    CO_ASSERT_TRUE(fd);
    auto endpoint = Endpoint::create(testing::endpoint_config(), nullptr, *fd, default_runtime());
    CO_ASSERT_TRUE(endpoint);
    auto config = quic_peer::client_config({quic_peer::ALPN_ECHO});
    CO_ASSERT_TRUE(config);
    endpoint->set_default_client_config(*config);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(*silent, reinterpret_cast<sockaddr*>(&bound), &length);
    auto connecting = endpoint->connect({testing::ip("127.0.0.1"), ntohs(bound.sin_port)}, "localhost");
    CO_ASSERT_TRUE(connecting);
    auto handshake = co_await platform::runtime::timeout(2s, std::move(*connecting));
    CO_ASSERT_TRUE(!handshake);
    // The attempt was closed when its last handle went; it drains and the endpoint idles.
    auto idle = co_await platform::runtime::timeout(120s, endpoint->wait_idle());
    EXPECT_TRUE(idle);
    ::close(*silent);
  }());
}

}  // namespace
}  // namespace veltra
