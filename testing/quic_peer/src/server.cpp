/*
 * Serves the test protocols over QUIC: serve accepts connections and gives each its own detached
 * serve_connection task, which chooses HTTP/3 or echo by the ALPN protocol the handshake settled
 * on. A connection then has two accept loops side by side, drain_uni for unidirectional streams
 * and serve_h3 or serve_echo for bidirectional ones, and each accepted stream is handled in a
 * further detached task. Nothing joins these tasks; they stop when their stream or connection ends
 * or fails. They share ownership of one ServerStats, so it outlives whichever task finishes last.
 */
#include "quic_peer/server.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "h3_probe/h3_probe.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic_peer/configs.hpp"
#include "quic_peer/pattern.hpp"

namespace quic_peer {

namespace server_detail {

using platform::runtime::Task;
using veltra::RecvStream;
using veltra::SendStream;

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t BODY_BLOCK = 64 * 1024;

// Reads in order because the bytes go straight back out. The end of the stream and a read error
// both finish the sending side after what was echoed so far, while a failed write returns without
// finishing it.
Task<void> echo(SendStream send, RecvStream recv, std::shared_ptr<ServerStats> stats) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(READ_CHUNK, /*ordered=*/true);
    if (!chunk || !*chunk) break;
    const platform::Bytes bytes = (*chunk)->bytes;
    auto written = co_await send.write_all(bytes.view());
    if (!written) co_return;
    // Counted after the write, so bytes whose write failed are left out.
    stats->echoed_bytes += bytes.size();
  }
  (void)send.finish();
}

// Only sizes are summed, so chunks may be taken in whatever order they arrive. A stream whose read
// fails keeps its bytes in sunk_bytes but is not counted in sink_streams.
Task<void> sink(RecvStream recv, std::shared_ptr<ServerStats> stats) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(READ_CHUNK, /*ordered=*/false);
    if (!chunk) co_return;
    if (!*chunk) break;
    stats->sunk_bytes += (*chunk)->bytes.size();
  }
  ++stats->sink_streams;
}

// An HTTP/3 client's unidirectional stream: read and dropped, but its control stream must
// stay open as long as the connection (RFC 9114 §6.2.1).
Task<void> h3_uni(veltra::Connection connection, RecvStream recv, std::shared_ptr<ServerStats> stats) {
  // Unset until the first non-empty chunk. Ordered reads make that chunk start at the stream's
  // first byte, which holds the type; later chunks must not be tested, as their first byte is
  // payload.
  std::optional<bool> control;
  for (;;) {
    auto chunk = co_await recv.read_chunk(READ_CHUNK, /*ordered=*/true);
    // A read that fails because the connection ended is no closed stream.
    if (!chunk && connection.close_reason()) co_return;
    if (!chunk || !*chunk) break;
    if (!control && !(*chunk)->bytes.empty()) control = (*chunk)->bytes.view()[0] == h3_probe::CONTROL_STREAM_TYPE;
  }
  // A stream that ended before its first byte counts as no control stream. The close reason is
  // asked again because the connection may have ended along with the stream, and a client that
  // closed properly must not be counted here.
  if (control.value_or(false) && !connection.close_reason()) {
    ++stats->control_streams_closed;
    connection.close(veltra::VarInt::constant(h3_probe::H3_CLOSED_CRITICAL_STREAM), {});
  }
}

// Peer-opened unidirectional streams (HTTP/3 control and QPACK streams, or sinks).
Task<void> drain_uni(veltra::Connection connection, bool h3, std::shared_ptr<ServerStats> stats) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    if (h3) {
      platform::runtime::spawn(h3_uni(connection, std::move(*stream), stats)).detach();
    } else {
      platform::runtime::spawn(sink(std::move(*stream), stats)).detach();
    }
  }
}

// "/12345": a body of that many bytes.
std::optional<std::uint64_t> body_length(const std::string& path) {
  // "/12345" gives 12345 and "/0" gives 0. "/" is too short, "/12a" stops before the end of the
  // path, "/-1" has no digit where one is needed, and a number beyond 64 bits is out of range; all
  // of these give nullopt.
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(path.data() + 1, path.data() + path.size(), length);
  if (error != std::errc() || end != path.data() + path.size()) return std::nullopt;
  return length;
}

// One shared block of zero bytes that every zero body is sliced from.
const platform::Bytes& zero_block() {
  // Built on first use; the language makes that initialisation safe when several worker threads
  // get here at once.
  static const platform::Bytes zeros = platform::Bytes::from_vector(std::vector<std::uint8_t>(BODY_BLOCK));
  return zeros;
}

// The pattern's bytes [at, at + n) in a buffer of their own, shared with the stream.
platform::Bytes pattern_chunk(std::uint64_t at, std::size_t n) {
  // The storage starts uninitialised, so fill_pattern must write all n bytes before it is shared.
  // Moving the pointer afterwards leaves the array where it is, and the view stays valid.
  std::shared_ptr<std::uint8_t[]> storage = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  const platform::MutableByteView bytes(storage.get(), n);
  fill_pattern(at, bytes);
  return platform::Bytes::share(std::move(storage), bytes);
}

// Reads the whole request before answering. A failed read or a malformed message ends the task
// without a response; a request that can't be understood or whose path is no length gets a 404,
// which is not counted in h3_requests.
Task<void> answer_h3(SendStream send, RecvStream recv, std::shared_ptr<ServerStats> stats, ServerOptions options) {
  h3_probe::MessageReader reader;
  for (;;) {
    auto chunk = co_await recv.read_chunk(READ_CHUNK, /*ordered=*/true);
    if (!chunk) co_return;
    if (!*chunk) break;
    if (!reader.feed((*chunk)->bytes.view())) co_return;
  }
  if (!reader.finish() || !reader.headers()) co_return;
  const auto request = h3_probe::request_of(*reader.headers());
  if (request) stats->add_authority(request->authority);
  const auto length = request ? body_length(request->path) : std::nullopt;
  if (!length) {
    const h3_probe::Bytes head = h3_probe::response_head(404, 0);
    (void)co_await send.write_all(head);
    (void)send.finish();
    co_return;
  }
  const h3_probe::Bytes head = h3_probe::response_head(200, *length);
  if (!co_await send.write_all(head)) co_return;
  // Zero bodies are sliced from the shared block; a copied pattern reuses one buffer.
  std::vector<std::uint8_t> block(options.copy_bodies && !options.zero_bodies ? BODY_BLOCK : 0);
  // Each block goes out as a DATA frame of its own. For a length of 100000 the first round sends
  // 65536 bytes from offset 0 and the second 34464 from offset 65536; a length of 0 sends the head
  // alone.
  for (std::uint64_t at = 0; at < *length; at += BODY_BLOCK) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BODY_BLOCK, *length - at));
    const h3_probe::Bytes frame = h3_probe::data_frame_header(n);
    if (!co_await send.write_all(frame)) co_return;
    if (options.zero_bodies) {
      // The slice can't fail because n is at most BODY_BLOCK. This branch comes first, so
      // zero_bodies wins when copy_bodies is set too.
      const platform::Bytes zeros = *zero_block().slice(0, n);
      const auto written = co_await send.write_chunk(zeros);
      if (!written) co_return;
      continue;
    }
    if (options.copy_bodies) {
      // The next round overwrites the same block, so the write has to be awaited before the loop
      // goes on.
      fill_pattern(at, platform::MutableByteView(block).first(n));
      if (!co_await send.write_all(platform::ByteView(block).first(n))) co_return;
      continue;
    }
    const platform::Bytes chunk = pattern_chunk(at, n);
    const auto written = co_await send.write_chunk(chunk);
    if (!written) co_return;
  }
  if (send.finish()) ++stats->h3_requests;
}

// Clean means closed with a code that reports no error, by the application or by the transport. An
// end without a close code, such as a timeout, is not clean.
bool is_clean_close(const veltra::ConnectionError& error) {
  if (const auto* close = error.application_close()) {
    const auto code = close->error_code.into_inner();
    return code == 0 || code == h3_probe::H3_NO_ERROR;
  }
  if (const auto* close = error.connection_close()) return close->error_code.value() == 0;
  return false;
}

Task<void> serve_h3(veltra::Connection connection, std::shared_ptr<ServerStats> stats, ServerOptions options) {
  // The control stream stays open for the connection's life (RFC 9114 §6.2.1).
  auto control = co_await connection.open_uni();
  if (!control) co_return;
  const h3_probe::Bytes preamble = h3_probe::control_stream_preamble();
  if (!co_await control->write_all(preamble)) co_return;
  for (;;) {
    auto request = co_await connection.accept_bi();
    if (!request) break;
    // A task per request lets the loop accept the next one while a long body is still being sent.
    platform::runtime::spawn(answer_h3(std::move(request->first), std::move(request->second), stats, options)).detach();
  }
}

Task<void> serve_echo(veltra::Connection connection, std::shared_ptr<ServerStats> stats) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    platform::runtime::spawn(echo(std::move(stream->first), std::move(stream->second), stats)).detach();
  }
}

}  // namespace server_detail

// Returns a copy made under the lock, so the caller can go through it while requests still add
// names.
std::vector<std::string> ServerStats::authorities() const {
  std::lock_guard lock(mutex_);
  return authorities_;
}

void ServerStats::add_authority(std::string authority) {
  std::lock_guard lock(mutex_);
  authorities_.push_back(std::move(authority));
}

platform::runtime::Task<void> serve_connection(veltra::Connecting connecting, std::shared_ptr<ServerStats> stats,
                                               ServerOptions options) {
  auto connection = co_await std::move(connecting);
  if (!connection) co_return;
  ++stats->connections;
  const auto handshake = connection->handshake_data();
  // A connection without a negotiated protocol is served as echo.
  const bool h3 = handshake && handshake->protocol &&
                  std::string(handshake->protocol->begin(), handshake->protocol->end()) == ALPN_H3;
  // Started before the bidirectional loop, which doesn't return until the connection ends or its
  // setup fails; streams of both kinds have to be accepted meanwhile.
  platform::runtime::spawn(server_detail::drain_uni(*connection, h3, stats)).detach();
  if (h3) {
    co_await server_detail::serve_h3(*connection, stats, options);
  } else {
    co_await server_detail::serve_echo(*connection, stats);
  }
  // The reason is asked for here because the loops above drop the errors that ended them.
  const veltra::ConnectionError ended = co_await connection->closed();
  if (server_detail::is_clean_close(ended)) ++stats->closed_cleanly;
}

platform::runtime::Task<void> serve(veltra::Endpoint endpoint, std::shared_ptr<ServerStats> stats,
                                    ServerOptions options) {
  for (;;) {
    auto connecting = co_await endpoint.accept();
    if (!connecting) co_return;
    platform::runtime::spawn(serve_connection(std::move(*connecting), stats, options)).detach();
  }
}

}  // namespace quic_peer
