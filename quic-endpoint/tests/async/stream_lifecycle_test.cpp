// Many short streams on one connection, ended in the ways applications end them (read to
// the end, dropped unread, reset, answered on a bidirectional stream), leave both ends'
// stream tables as they were after the handshake and keep only a few receive records.

#include <gtest/gtest.h>

#include "test_support/co_assert.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include "../support/quic_pair.hpp"
#include "../support/state_access.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using connection::ConnectionTestAccess;
using platform::runtime::Task;

constexpr std::size_t UNI_STREAMS = 400;
constexpr std::size_t BI_STREAMS = 100;
constexpr std::size_t STREAM_BYTES = 2'000;

struct Served {
  std::atomic<std::size_t> ended{0};
};

// Every fourth stream is dropped unread; the others are read to their end.
Task<void> read_or_drop(RecvStream stream, bool drop, std::shared_ptr<Served> served) {
  if (!drop) (void)co_await std::move(stream).read_to_end(1 << 20);
  served->ended.fetch_add(1);
}

Task<void> answer(SendStream send, RecvStream recv, std::shared_ptr<Served> served) {
  auto request = co_await std::move(recv).read_to_end(1 << 20);
  if (request) {
    (void)co_await send.write_all(request->view());
    (void)send.finish();
  }
  served->ended.fetch_add(1);
}

Task<void> accept_uni(Connection connection, std::shared_ptr<Served> served) {
  for (std::size_t i = 0;; ++i) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    platform::runtime::spawn(read_or_drop(std::move(*stream), i % 4 == 3, served)).detach();
  }
}

Task<void> accept_bi(Connection connection, std::shared_ptr<Served> served) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    platform::runtime::spawn(answer(std::move(stream->first), std::move(stream->second), served)).detach();
  }
}

Task<void> serve(Endpoint server, platform::runtime::oneshot::Sender<std::shared_ptr<Connection>> accepted,
                 std::shared_ptr<Served> served) {
  auto connecting = co_await server.accept();
  if (!connecting) co_return;
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return;
  platform::runtime::spawn(accept_uni(*connection, served)).detach();
  platform::runtime::spawn(accept_bi(*connection, served)).detach();
  (void)std::move(accepted).send(std::make_shared<Connection>(*connection));
  co_await connection->closed();
}

Task<bool> request(const Connection& connection, std::vector<std::uint8_t> bytes) {
  auto stream = co_await connection.open_bi();
  if (!stream || !co_await stream->first.write_all(bytes) || !stream->first.finish()) co_return false;
  auto back = co_await std::move(stream->second).read_to_end(1 << 20);
  co_return back && back->size() == bytes.size();
}

TEST(StreamLifecycleTest, ManyShortStreamsLeaveBothEndsAsTheyWere) {
  TEST_NEEDS_PRIVATE_NETWORK();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 3, .thread_name = "lifecycle"});
  runtime.block_on([]() -> Task<void> {
    auto transport = std::make_shared<veltra_proto::TransportConfig>();
    transport->max_concurrent_uni_streams(VarInt::from_u32(1'025));
    testing::PairOptions options;
    options.server_transport = transport;
    options.serve = false;
    auto pair = testing::make_pair(options);
    CO_ASSERT_TRUE(pair, pair.error());
    auto served = std::make_shared<Served>();
    auto [accepted_tx, accepted] = platform::runtime::oneshot::channel<std::shared_ptr<Connection>>();
    platform::runtime::spawn(serve(pair->server, std::move(accepted_tx), served)).detach();
    auto client = co_await testing::connect(*pair);
    CO_ASSERT_TRUE(client, client.error());
    auto accepted_server = co_await accepted;
    CO_ASSERT_TRUE(accepted_server);
    const std::shared_ptr<Connection> server = *accepted_server;
    const auto client_before = ConnectionTestAccess::streams_held(*client);
    const auto server_before = ConnectionTestAccess::streams_held(*server);

    const std::vector<std::uint8_t> bytes(STREAM_BYTES, 0x3c);
    std::vector<platform::runtime::JoinHandle<bool>> requests;
    for (std::size_t i = 0; i < UNI_STREAMS; ++i) {
      auto stream = co_await client->open_uni();
      CO_ASSERT_TRUE(stream);
      CO_ASSERT_TRUE(co_await stream->write_all(bytes));
      // Some writers give up: the stream is reset instead of finished.
      if (i % 10 == 9) {
        CO_ASSERT_TRUE(stream->reset(VarInt::from_u32(1)));
      } else {
        CO_ASSERT_TRUE(stream->finish());
      }
      if (i % 4 == 0) requests.push_back(platform::runtime::spawn(request(*client, bytes)));
    }
    for (auto& one : requests) {
      auto answered = co_await std::move(one);
      EXPECT_TRUE(answered && *answered);
    }
    CO_ASSERT_EQ(requests.size(), BI_STREAMS);

    // The last acknowledgements and STOP_SENDING answers may still be on their way.
    auto settled = [&] {
      return served->ended.load() == UNI_STREAMS + BI_STREAMS &&
             ConnectionTestAccess::streams_held(*client).send_entries == client_before.send_entries &&
             ConnectionTestAccess::streams_held(*server).recv_entries == server_before.recv_entries &&
             ConnectionTestAccess::streams_held(*server).send_entries == server_before.send_entries;
    };
    const auto limit = platform::runtime::now() + 30s;
    while (!settled() && platform::runtime::now() < limit) co_await platform::runtime::sleep(5ms);
    CO_ASSERT_TRUE(settled());

    const std::size_t spares = veltra_proto::connection::streams::StreamsState::MAX_SPARE_RECEIVE_RECORDS;
    for (const Connection* end : {&*client, server.get()}) {
      const auto held = ConnectionTestAccess::streams_held(*end);
      const auto& before = end == &*client ? client_before : server_before;
      EXPECT_EQ(held.send_entries, before.send_entries);
      EXPECT_EQ(held.recv_entries, before.recv_entries);
      EXPECT_LE(held.receive_records, spares);
      const auto leftovers = ConnectionTestAccess::leftovers(*end);
      EXPECT_EQ(leftovers.write_registrations + leftovers.blocked_readers + leftovers.stopped_notifiers, 0U);
    }
    client->close(VarInt(), {});
    co_await pair->client.wait_idle();
  }());
}

}  // namespace
}  // namespace veltra
