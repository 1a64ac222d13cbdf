// quic-test-client: a QUIC client on our own endpoint for manual runs against a test
// server (ours, or the independent implementation's gtlsserver).
//
//   quic-test-client 127.0.0.1:4433 --echo 1000000      # send, read back, compare
//   quic-test-client 127.0.0.1:4433 --sink 100000000    # upload on a unidirectional stream
//   quic-test-client 127.0.0.1:4433 --get /20000000     # HTTP/3 download, BLAKE3 of the body
//   quic-test-client 127.0.0.1:4433 --get /20000000 --discard --aes128   # counted only
//
// Prints what it did, the time it took and the throughput.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/h3_client.hpp"
#include "quic_peer/pattern.hpp"
#include "quic_peer/sockets.hpp"
#include "veltra/endpoint.hpp"

namespace quic_test_client_tool {

using platform::runtime::Task;

// A zero echo or sink length means that transfer is not run. A non-empty get selects HTTP/3 for
// the whole connection.
struct Options {
  quic_peer::SocketAddress server;
  std::string server_name = "localhost";
  // Whether --server-name was given: it is then the request's authority too.
  bool server_name_given = false;
  std::uint64_t echo = 0;
  std::uint64_t sink = 0;
  std::string get;
  // Count the HTTP/3 body without hashing it (throughput measurements).
  bool discard = false;
  bool aes128 = false;
};

// Gigabits are decimal: 1000000 bytes in 0.5 s print as 0.016 Gbit/s. An elapsed time of zero
// prints a rate of 0 rather than dividing by it.
void report(const char* what, std::uint64_t bytes, std::chrono::steady_clock::time_point started) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s: %llu bytes in %.3f s, %.3f Gbit/s\n", what, static_cast<unsigned long long>(bytes), seconds,
              seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e9 : 0.0);
}

// Takes the stream and the bytes by value because it runs as a spawned task and must own what it
// uses across its suspensions. True means that both the write and the finish succeeded.
Task<bool> write_and_finish(veltra::SendStream stream, std::vector<std::uint8_t> bytes) {
  const auto written = co_await stream.write_all(bytes);
  co_return written.has_value() && stream.finish().has_value();
}

Task<int> echo(veltra::Connection connection, std::uint64_t length) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return 1;
  std::vector<std::uint8_t> data(length);
  quic_peer::fill_pattern(0, data);
  const auto started = std::chrono::steady_clock::now();
  // Writing runs beside the reading below. The server sends back while it receives, so with a
  // large length and nobody reading, flow control would stop its writes, then its reads, and at
  // last this writer. The task gets a copy of data, as the original is needed for the comparison.
  auto writer = platform::runtime::spawn(write_and_finish(std::move(stream->first), data));
  auto back = co_await std::move(stream->second).read_to_end(length);
  // Awaited before either result is looked at, so the writer has ended even when reading back
  // failed.
  const auto written = co_await std::move(writer);
  if (!back || !written || !*written) {
    std::fprintf(stderr, "quic-test-client: echo failed\n");
    co_return 1;
  }
  // The sizes are compared first because std::equal takes as many bytes from back as data holds.
  const bool same = back->size() == data.size() && std::equal(data.begin(), data.end(), back->view().begin());
  report(same ? "echo" : "echo (MISMATCH)", length, started);
  co_return same ? 0 : 1;
}

Task<int> sink(veltra::Connection connection, std::uint64_t length) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return 1;
  std::vector<std::uint8_t> block(1 << 16);
  const auto started = std::chrono::steady_clock::now();
  // Sends the pattern in blocks of 65536 bytes, so memory use doesn't grow with the length.
  // Passing the offset makes the blocks join into one unbroken pattern: 70000 bytes go out as
  // 65536 from offset 0 and 4464 from offset 65536.
  for (std::uint64_t at = 0; at < length; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - at));
    quic_peer::fill_pattern(at, platform::MutableByteView(block).first(n));
    if (!co_await stream->write_all(platform::ByteView(block).first(n))) co_return 1;
  }
  (void)stream->finish();
  report("sink", length, started);
  co_return 0;
}

// The download's error is looked at only after h3 is closed, so success and failure take the same
// way out of the connection. The digest and the throughput are printed only for a download that
// completed, whatever its status code.
Task<int> get(veltra::Connection connection, std::string authority, std::string path, bool hash_body) {
  auto h3 = co_await quic_peer::H3Client::start(connection);
  if (!h3) {
    std::fprintf(stderr, "quic-test-client: %s\n", h3.error().c_str());
    co_return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  auto download = co_await h3->get(std::move(authority), std::move(path), hash_body);
  // Closed here, while the control stream is still open.
  h3->close();
  if (!download) {
    std::fprintf(stderr, "quic-test-client: %s\n", download.error().c_str());
    co_return 1;
  }
  std::printf("status %u, BLAKE3 %s\n", download->status, platform::hex_encode(download->digest).c_str());
  report("download", download->bytes, started);
  co_return 0;
}

// Sets up TLS, the socket and the endpoint, connects, runs the chosen transfers one after another
// and closes. The result is the process's exit code: 0 when everything worked, otherwise 1.
Task<int> run(Options options) {
  const bool h3 = !options.get.empty();
  auto client = quic_peer::client_config({h3 ? quic_peer::ALPN_H3 : quic_peer::ALPN_ECHO}, nullptr,
                                         options.aes128 ? quic_peer::TLS_PRIORITY_AES_128_GCM : "");
  if (!client) {
    std::fprintf(stderr, "quic-test-client: TLS: %s\n", client.error().c_str());
    co_return 1;
  }
  // The local wildcard must be of the server's address family, as the socket is opened for that
  // family. Port 0 leaves the choice of the local port to the kernel.
  const quic_peer::IpAddress any =
      options.server.ip.is_v4() ? quic_peer::IpAddress::v4({0, 0, 0, 0}) : quic_peer::IpAddress::v6({});
  auto fd = quic_peer::bind_udp({any, 0});
  if (!fd) co_return 1;
  auto config = std::make_shared<veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default());
  // The null argument stands where a server configuration would go: this endpoint only opens
  // connections. The client configuration set next is what connect uses, so it has to be in place
  // before that call.
  auto endpoint = veltra::Endpoint::create(std::move(config), nullptr, *fd, veltra::default_runtime());
  if (!endpoint) co_return 1;
  endpoint->set_default_client_config(*client);
  auto connecting = endpoint->connect(options.server, options.server_name);
  // Errors found before anything is sent show up here; those of the handshake show up when
  // connecting is awaited below.
  if (!connecting) {
    std::fprintf(stderr, "quic-test-client: %s\n", veltra_proto::to_string(connecting.error()).c_str());
    co_return 1;
  }
  auto connection = co_await std::move(*connecting);
  if (!connection) {
    std::fprintf(stderr, "quic-test-client: handshake: %s\n",
                 veltra_proto::connection::to_string(connection.error()).c_str());
    co_return 1;
  }
  int status = 0;
  // The results are or-ed, so a failed echo still lets the sink run, and a later success can't
  // hide the failure.
  if (options.echo > 0) status |= co_await echo(*connection, options.echo);
  if (options.sink > 0) status |= co_await sink(*connection, options.sink);
  if (h3) {
    const std::string authority = options.server_name_given
                                      ? options.server_name + ":" + std::to_string(options.server.port)
                                      : veltra_proto::to_string(options.server);
    status |= co_await get(*connection, authority, options.get, !options.discard);
  }
  // HTTP/3 closes with H3_NO_ERROR; the echo protocol with 0.
  connection->close(veltra::VarInt::from_u32(h3 ? 0x100 : 0), {});
  // Gives the endpoint time to finish closing; returning at once would end the runtime, and
  // perhaps the process, before the server was told.
  co_await endpoint->wait_idle();
  co_return status;
}

}  // namespace quic_test_client_tool

int main(int argc, char** argv) {
  CLI::App app("QUIC test client on our own endpoint");
  std::string server;
  quic_test_client_tool::Options options;
  app.add_option("server", server, "server address and port")->required();
  // The option's handle is kept because the value alone can't tell a name that was given from the
  // default: --server-name localhost counts as given.
  auto* server_name = app.add_option("--server-name", options.server_name, "name to ask the server for (TLS and :authority)");
  auto* echo = app.add_option("--echo", options.echo, "bytes to send on a bidirectional stream and read back");
  auto* sink = app.add_option("--sink", options.sink, "bytes to send on a unidirectional stream");
  // HTTP/3 and the echo protocol are chosen by ALPN: one connection speaks one of them.
  app.add_option("--get", options.get, "HTTP/3 path to download")->excludes(echo)->excludes(sink);
  app.add_flag("--discard", options.discard, "count the downloaded body without hashing it");
  app.add_flag("--aes128", options.aes128, "offer TLS_AES_128_GCM_SHA256 only");
  std::size_t threads = 2;
  app.add_option("--threads", threads, "worker threads of the runtime")->check(CLI::Range(1, 64));
  // Returns from main by itself on a parse error or --help, so the code below sees only valid
  // options.
  CLI11_PARSE(app, argc, argv);
  (void)platform::log::init_from_env();
  const auto address = platform::net::parse_socket_addr_padded_port(server);
  if (!address) {
    std::fprintf(stderr, "quic-test-client: bad address %s\n", server.c_str());
    // Differs from the 1 of a failed run, so a script can tell a bad address from a failed
    // transfer.
    return 2;
  }
  options.server = *address;
  options.server_name_given = server_name->count() > 0;
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = threads, .thread_name = "quic-client"});
  return runtime.block_on(quic_test_client_tool::run(std::move(options)));
}
