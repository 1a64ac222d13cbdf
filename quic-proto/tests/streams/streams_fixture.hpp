#pragma once
// A stream set as a client with ample peer limits, the Data space's owed frames, and the
// steps a connection takes around it: writes, packets, acknowledgements and losses.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "veltra_proto/connection/streams/handles.hpp"
#include "veltra_proto/connection/streams/state.hpp"

namespace veltra_proto::connection::streams::testing {

inline VarInt var(std::uint64_t value) {
  return *VarInt::from_u64(value);
}

struct PeerLimits {
  std::uint64_t max_data = 1'000'000;
  std::uint64_t stream_data = 100'000;
  std::uint64_t bi_streams = 16;
  std::uint64_t uni_streams = 16;
};

inline TransportParameters peer_parameters(const PeerLimits& limits) {
  TransportParameters params;
  params.initial_max_data = var(limits.max_data);
  params.initial_max_stream_data_bidi_local = var(limits.stream_data);
  params.initial_max_stream_data_bidi_remote = var(limits.stream_data);
  params.initial_max_stream_data_uni = var(limits.stream_data);
  params.initial_max_streams_bidi = var(limits.bi_streams);
  params.initial_max_streams_uni = var(limits.uni_streams);
  return params;
}

inline StreamsConfig client_config(std::uint64_t send_window = 10'000'000,
                                   std::uint64_t receive_window = 800'000,
                                   std::uint64_t stream_receive_window = 80'000,
                                   std::uint64_t remote_streams = 4) {
  return {Side::Client, var(remote_streams), var(remote_streams),
          send_window,  var(receive_window), var(stream_receive_window)};
}

inline std::vector<std::uint8_t> counting_bytes(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), static_cast<std::uint8_t>(from));
  return out;
}

struct StreamsFixture {
  explicit StreamsFixture(const StreamsConfig& config = client_config(), const PeerLimits& limits = {})
      : state(config) {
    state.set_params(peer_parameters(limits));
  }

  SendStream send(StreamId id) { return SendStream(id, state, pending, closed); }
  RecvStream recv(StreamId id) { return RecvStream(id, state, pending); }

  StreamId open(Dir dir = Dir::Uni) {
    auto id = state.open(dir, closed);
    EXPECT_TRUE(id.has_value());
    return id.value_or(StreamId());
  }

  std::expected<WriteOutcome, StreamWriteError> write(StreamId id, std::size_t n) {
    const auto data = counting_bytes(n);
    return send(id).write(data);
  }

  // One packet's STREAM frames.
  std::vector<frame::StreamMeta> packet(std::size_t max_size = 1'200, bool fair = true) {
    std::vector<std::uint8_t> buffer;
    const auto frames = state.write_stream_frames(buffer, max_size, fair);
    return {frames.begin(), frames.end()};
  }

  void ack(const std::vector<frame::StreamMeta>& frames) {
    for (const auto& f : frames) state.received_ack_of(f);
  }
  void lose(const std::vector<frame::StreamMeta>& frames) {
    for (const auto& f : frames) state.retransmit(f);
  }

  // A STREAM frame from the peer carried in a packet of payload_length bytes.
  std::expected<TransmitHint, TransportError> receive(StreamId id, std::uint64_t offset, std::size_t length,
                                                      bool fin = false, std::size_t payload_length = 0) {
    frame::Stream f{id, offset, fin, platform::Bytes::from_vector(counting_bytes(length, offset))};
    return state.received(f, payload_length == 0 ? length + 10 : payload_length);
  }

  // Reads what is readable; returns the bytes read and the finalize hint.
  std::pair<std::size_t, TransmitHint> read_all(StreamId id, bool ordered = true) {
    auto chunks = recv(id).read(ordered);
    EXPECT_TRUE(chunks.has_value());
    if (!chunks) return {0, false};
    std::size_t total = 0;
    for (;;) {
      auto next = chunks->next(SIZE_MAX);
      if (!next || !*next) break;
      total += (*next)->bytes.size();
    }
    return {total, chunks->finalize()};
  }

  std::vector<StreamEvent> events(bool include_writable = false) {
    std::vector<StreamEvent> out;
    while (auto event = state.poll_events(include_writable)) out.push_back(*event);
    return out;
  }

  StreamsState state;
  spaces::Retransmits pending;
  bool closed = false;
};

}  // namespace veltra_proto::connection::streams::testing
