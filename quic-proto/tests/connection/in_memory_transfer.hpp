#pragma once
// Bulk transfers from a pair's client to its server over a zero-delay link of unlimited
// rate: every datagram one side sends is handed to the other at once, and virtual time jumps
// to the next timer when both sides fall silent. The in-memory bulk benchmark runs on it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "connection_pair.hpp"

namespace veltra_proto::connection::test::in_memory_transfer {

constexpr std::size_t WRITE_CHUNK = 256 * 1024;
constexpr std::size_t MAX_DATAGRAMS = 10;

// Hands one datagram to a connection as its endpoint would. Both sides announce
// grease_quic_bit, so either may clear the fixed bit.
inline void deliver(ConnectionPair& pair, Connection& to, ByteView datagram) {
  const std::uint32_t versions[] = {crypto::QUIC_VERSION_1};
  auto decoded = PartialDecode::decode(BytesMut::copy_from(datagram),
                                       packet::FixedLengthConnectionIdParser{8}, versions, true);
  if (!decoded) std::abort();
  const SocketAddress& from = &to == pair.server.get() ? pair.client_address : pair.server_address;
  to.handle_event(ConnectionEvent{DatagramConnectionEvent{
      pair.now, from, std::nullopt, std::move(decoded->packet), std::move(decoded->rest)}});
}

// Moves every datagram a connection has to send to its peer; the number moved.
inline std::size_t pump(ConnectionPair& pair, Connection& from, Connection& to,
                        std::vector<std::uint8_t>& buf, std::uint64_t& wire_bytes) {
  std::size_t moved = 0;
  for (;;) {
    buf.clear();
    const auto transmit = from.poll_transmit(pair.now, MAX_DATAGRAMS, buf);
    if (!transmit) return moved;
    const std::size_t stride = transmit->segment_size.value_or(transmit->size);
    for (std::size_t at = 0; at < transmit->size; at += stride) {
      const std::size_t len = std::min(stride, transmit->size - at);
      deliver(pair, to, ByteView(buf).subspan(at, len));
      wire_bytes += len;
      ++moved;
    }
  }
}

// Runs both sides until neither sends; then lets virtual time reach the next timer. False
// when nothing was sent and no timer is armed: the connections stalled.
inline bool settle(ConnectionPair& pair, std::vector<std::uint8_t>& buf, std::uint64_t& wire_bytes) {
  const std::size_t moved = pump(pair, *pair.client, *pair.server, buf, wire_bytes) +
                            pump(pair, *pair.server, *pair.client, buf, wire_bytes);
  if (moved != 0) return true;
  std::optional<Instant> next = pair.client->poll_timeout();
  if (auto server = pair.server->poll_timeout(); server && (!next || *server < *next)) next = server;
  if (!next) return false;
  pair.now = std::max(pair.now, *next);
  pair.client->handle_timeout(pair.now);
  pair.server->handle_timeout(pair.now);
  return true;
}

// Settles until both sides are established; false when they are not after 100 rounds.
inline bool establish(ConnectionPair& pair, std::vector<std::uint8_t>& buf) {
  std::uint64_t wire_bytes = 0;
  for (int round = 0; round < 100; ++round) {
    if (pair.client->state().is_established() && pair.server->state().is_established()) return true;
    if (!settle(pair, buf, wire_bytes)) return false;
  }
  return false;
}

// One stream of `bytes`, written as fast as the client takes it, finished, and read to its
// end. The bytes it took on the wire; nothing when the client could open no stream, the
// connections stalled or the server read another length.
inline std::optional<std::uint64_t> transfer(ConnectionPair& pair, std::vector<std::uint8_t>& buf,
                                             std::size_t bytes) {
  const std::vector<std::uint8_t> chunk(WRITE_CHUNK, 0x5a);
  std::uint64_t wire_bytes = 0;
  // Each transfer takes a new stream of the server's limit; the streams of earlier transfers
  // gave their places back as they ended.
  const std::optional<StreamId> id = pair.client->streams().open(Dir::Uni);
  if (!id) return std::nullopt;
  std::optional<StreamId> peer;
  std::size_t written = 0;
  std::size_t received = 0;
  bool ended = false;
  while (!ended) {
    if (written < bytes) {
      const std::size_t want = std::min(WRITE_CHUNK, bytes - written);
      if (auto wrote = pair.client->send_stream(*id).write(ByteView(chunk).first(want)))
        written += wrote->bytes;
      if (written == bytes && !pair.client->send_stream(*id).finish()) return std::nullopt;
    }
    if (!settle(pair, buf, wire_bytes)) return std::nullopt;
    if (!peer) peer = pair.server->streams().accept(Dir::Uni);
    if (peer) {
      auto chunks = pair.server->recv_stream(*peer).read(true);
      if (chunks) {
        while (auto next = chunks->next(1 << 20)) {
          if (!*next) {
            ended = true;
            break;
          }
          received += (*next)->bytes.size();
        }
        chunks->finalize();
      }
    }
  }
  if (received != bytes) return std::nullopt;
  return wire_bytes;
}

}  // namespace veltra_proto::connection::test::in_memory_transfer
