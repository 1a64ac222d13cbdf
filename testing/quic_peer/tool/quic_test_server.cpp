// quic-test-server: our QUIC test server for manual runs. It accepts every connection with
// a fresh self-signed certificate and serves "quic-echo" (bidirectional streams echo,
// unidirectional ones are dropped) and "h3" ("/<n>" answers n bytes of the test pattern).
//
//   quic-test-server --listen 127.0.0.1:4433
//
// Prints "listening on <address>" once ready and runs until killed. --aes128 allows
// TLS_AES_128_GCM_SHA256 only; --zero-bodies answers HTTP/3 with zero bytes handed over as
// shared chunks, as the independent server generates its bodies; --copy-bodies writes the
// pattern from one buffer of the server's own (the stream copies it) instead of handing
// each block over in a buffer of its own.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/log.hpp"
#include "platform/net/ip.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/server.hpp"
#include "quic_peer/sockets.hpp"
#include "veltra/endpoint.hpp"

namespace quic_test_server_tool {

platform::runtime::Task<int> run(quic_peer::SocketAddress listen, std::string tls_priority,
                                 quic_peer::ServerOptions options) {
  auto certificate = quic_peer::self_signed_certificate("localhost");
  if (!certificate) {
    std::fprintf(stderr, "quic-test-server: certificate: %s\n", certificate.error().c_str());
    co_return 1;
  }
  auto config = quic_peer::server_config(*certificate, {quic_peer::ALPN_ECHO, quic_peer::ALPN_H3}, nullptr,
                                         std::move(tls_priority));
  if (!config) {
    std::fprintf(stderr, "quic-test-server: TLS: %s\n", config.error().c_str());
    co_return 1;
  }
  auto fd = quic_peer::bind_udp(listen);
  if (!fd) {
    std::fprintf(stderr, "quic-test-server: cannot bind %s: %s\n", veltra_proto::to_string(listen).c_str(),
                 fd.error().message().c_str());
    co_return 1;
  }
  auto endpoint = veltra::Endpoint::create(std::make_shared<veltra_proto::EndpointConfig>(veltra_proto::EndpointConfig::make_default()), *config, *fd,
                                           veltra::default_runtime());
  if (!endpoint) {
    std::fprintf(stderr, "quic-test-server: %s\n", endpoint.error().message().c_str());
    co_return 1;
  }
  const auto local = endpoint->local_addr();
  std::printf("listening on %s\n", local ? veltra_proto::to_string(*local).c_str() : "?");
  std::fflush(stdout);
  co_await quic_peer::serve(*endpoint, std::make_shared<quic_peer::ServerStats>(), options);
  co_return 0;
}

}  // namespace quic_test_server_tool

int main(int argc, char** argv) {
  CLI::App app("QUIC test server: echo, sink and HTTP/3 on our own endpoint");
  std::string listen = "127.0.0.1:4433";
  app.add_option("--listen", listen, "address and port to serve on");
  bool aes128 = false;
  app.add_flag("--aes128", aes128, "allow TLS_AES_128_GCM_SHA256 only");
  quic_peer::ServerOptions options;
  app.add_flag("--zero-bodies", options.zero_bodies, "answer HTTP/3 requests with zero bytes, handed over uncopied");
  app.add_flag("--copy-bodies", options.copy_bodies,
               "write the pattern from one buffer of the server's own, which the stream copies");
  std::size_t threads = 2;
  app.add_option("--threads", threads, "worker threads of the runtime")->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);
  (void)platform::log::init_from_env();
  const auto address = platform::net::parse_socket_addr_padded_port(listen);
  if (!address) {
    std::fprintf(stderr, "quic-test-server: bad address %s\n", listen.c_str());
    return 2;
  }
  auto runtime = platform::runtime::Runtime::multi_thread({.worker_threads = threads, .thread_name = "quic-server"});
  return runtime.block_on(quic_test_server_tool::run(*address, aes128 ? quic_peer::TLS_PRIORITY_AES_128_GCM : "", options));
}
