// Interoperability with an independent QUIC implementation, Debian's example programs
// gtlsserver and gtlsclient (binaries only), over HTTP/3 on loopback: our client
// downloading from their server (directly and through the impairment proxy), their client
// downloading from our server. Each run checks the handshake, a key update, the bytes
// (BLAKE3) and a clean close.

#include <gtest/gtest.h>

#include <string>

#include "../support/quic_pair.hpp"
#include "../support/state_access.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quic_impair/impairment_proxy.hpp"
#include "h3_probe/frames.hpp"
#include "quic_peer/h3_client.hpp"
#include "quic_peer/ngtcp2_peer.hpp"
#include "quic_peer/pattern.hpp"
#include "test_support/co_assert.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Task;

#define NEEDS_INDEPENDENT_PEER()                                                    \
  TEST_NEEDS_PRIVATE_NETWORK();                                                   \
  if (!quic_peer::ngtcp2_examples_available()) GTEST_SKIP() << "gtlsserver/gtlsclient missing"

constexpr std::uint64_t DOWNLOAD = 20'000'000;

struct ServedFile {
  test_support::TemporaryFolder root;
  std::string name;
};

std::optional<ServedFile> served_pattern(std::uint64_t length) {
  auto root = test_support::TemporaryFolder::create("interop-www-");
  if (!root) return std::nullopt;
  if (!quic_peer::write_pattern_file(root->path() / "file", length)) return std::nullopt;
  return ServedFile{std::move(*root), "file"};
}

// Our client's download through `via` (the server, or a proxy in front of it), with one
// key update of ours once the first megabyte has arrived.
Task<std::expected<quic_peer::Download, std::string>> download(SocketAddress via, std::string path) {
  auto fd = quic_peer::bind_udp({testing::ip("127.0.0.1"), 0});
  if (!fd) co_return std::unexpected(fd.error().message());
  auto endpoint = Endpoint::create(testing::endpoint_config(), nullptr, *fd, default_runtime());
  if (!endpoint) co_return std::unexpected(endpoint.error().message());
  auto config = quic_peer::client_config({quic_peer::ALPN_H3});
  if (!config) co_return std::unexpected(config.error());
  endpoint->set_default_client_config(*config);
  auto connecting = endpoint->connect(via, "localhost");
  if (!connecting) co_return std::unexpected(veltra_proto::to_string(connecting.error()));
  auto connection = co_await std::move(*connecting);
  if (!connection) co_return std::unexpected("handshake: " + veltra_proto::connection::to_string(connection.error()));
  bool updated = false;
  auto update_keys_once = [&](std::uint64_t received) {
    if (updated || received < 1'000'000) return;
    updated = true;
    connection::ConnectionTestAccess::force_key_update(*connection);
  };
  auto h3 = co_await quic_peer::H3Client::start(*connection);
  if (!h3) co_return std::unexpected(h3.error());
  auto fetched = co_await h3->get("localhost", std::move(path), true, update_keys_once);
  h3->close();  // with the control stream still open
  co_await endpoint->wait_idle();
  co_return fetched;
}

TEST(InteropTest, OurClientDownloadsFromTheirServerWithAKeyUpdateAndCloses) {
  NEEDS_INDEPENDENT_PEER();
  auto file = served_pattern(DOWNLOAD);
  ASSERT_TRUE(file);
  auto server = quic_peer::Ngtcp2Server::start(file->root.path(), testing::ip("127.0.0.1"),
                                               {"--no-quic-dump", "--no-http-dump"}, /*quiet=*/false);
  ASSERT_TRUE(server) << server.error();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "interop"});
  const auto fetched = runtime.block_on(download(server->address(), "/file"));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->status, 200U);
  EXPECT_EQ(fetched->bytes, DOWNLOAD);
  EXPECT_EQ(fetched->digest, quic_peer::pattern_digest(DOWNLOAD));
  server->stop();
  const std::string log = server->output();
  EXPECT_NE(log.find("rotate keys"), std::string::npos) << "their server saw no key update";
  EXPECT_NE(log.find("CONNECTION_CLOSE"), std::string::npos) << "no close reached their server";
}

// Their example client gives up on the connection when it cannot start its timed key update
// because ours (drawn after 10 to 999 packets) is still unconfirmed: both sides updating at
// once is legal, so such a run is repeated on a fresh connection.
bool their_key_update_collided_with_ours(const std::string& client_output) {
  return client_output.find("initiate_key_update: ERR_INVALID_STATE") != std::string::npos;
}

TEST(InteropTest, TheirClientDownloadsFromOurServerWithAKeyUpdate) {
  NEEDS_INDEPENDENT_PEER();
  constexpr std::uint64_t LENGTH = 5'000'000;
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "interop"});
  testing::PairOptions options;
  options.alpn = {quic_peer::ALPN_H3};
  for (int attempt = 1;; ++attempt) {
    auto pair = runtime.block_on([](testing::PairOptions chosen) -> Task<std::expected<testing::QuicPair, std::string>> {
      co_return testing::make_pair(chosen);
    }(options));
    ASSERT_TRUE(pair) << pair.error();
    auto downloads = test_support::TemporaryFolder::create("interop-dl-");
    ASSERT_TRUE(downloads);
    const auto run = quic_peer::run_gtlsclient(
        pair->server_address, "/" + std::to_string(LENGTH),
        {"--key-update=10ms", "--download=" + downloads->path().string()}, 30s);
    ASSERT_TRUE(run) << run.error();
    if (attempt < 3 && their_key_update_collided_with_ours(run->output)) continue;
    EXPECT_TRUE(run->exit_status) << "gtlsclient did not finish:\n" << run->output;
    const auto digest = quic_peer::file_digest(downloads->path() / std::to_string(LENGTH));
    ASSERT_TRUE(digest) << run->output;
    EXPECT_EQ(*digest, quic_peer::pattern_digest(LENGTH));
    EXPECT_NE(run->output.find("key update confirmed"), std::string::npos) << run->output;
    EXPECT_EQ(pair->stats->h3_requests.load(), 1U);
    // Their client closes with H3_NO_ERROR once the response is complete.
    for (int i = 0; i < 6000 && pair->stats->closed_cleanly.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pair->stats->closed_cleanly.load(), 1U);
    return;
  }
}

Task<std::expected<quic_peer::Download, std::string>> download_through_proxy(SocketAddress target) {
  quic_impair::ProxyConfig config;
  config.listen = {testing::ip("127.0.0.1"), 0};
  config.target = target;
  for (auto* link : {&config.toward_target, &config.toward_client}) {
    link->loss = 0.01;
    link->reorder = 0.02;
    link->reorder_delay = 2ms;
    link->delay = 1ms;
  }
  auto proxy = quic_impair::ImpairmentProxy::bind(config);
  if (!proxy) co_return std::unexpected("proxy: " + proxy.error().message());
  auto forwarding = platform::runtime::spawn(proxy->run());
  auto fetched = co_await download(proxy->local_addr(), "/file");
  const auto stats = proxy->stats();
  forwarding.abort();
  if (fetched && (stats.toward_client.lost == 0 || stats.toward_client.reordered == 0)) {
    co_return std::unexpected(std::string("the proxy impaired nothing"));
  }
  co_return fetched;
}

TEST(InteropTest, ADownloadThroughLossAndReorderingArrivesIntact) {
  NEEDS_INDEPENDENT_PEER();
  auto file = served_pattern(DOWNLOAD);
  ASSERT_TRUE(file);
  auto server = quic_peer::Ngtcp2Server::start(file->root.path(), testing::ip("127.0.0.1"));
  ASSERT_TRUE(server) << server.error();
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = 2, .thread_name = "interop"});
  const auto fetched = runtime.block_on(download_through_proxy(server->address()));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->bytes, DOWNLOAD);
  EXPECT_EQ(fetched->digest, quic_peer::pattern_digest(DOWNLOAD));
}

}  // namespace
}  // namespace veltra
