#pragma once
// Packet-path events of the senders: a sampled session envelope (one block in sixteen) is
// reported at each step on its way to a stream, and the stream that carries it at each
// buffer transition. Costs one flag test while packet-path tracing is off.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.hpp"
#include "veltra/connection.hpp"

namespace relay_lib::transport::batched_uni_sender::path_trace {

inline constexpr std::string_view QUEUE_INSERTION_STARTED = "transport_queue_insertion_started";
inline constexpr std::string_view OPEN_STARTED = "transport_open_started";
inline constexpr std::string_view STREAM_MEMBER = "transport_stream_member";
inline constexpr std::string_view WRITE_STARTED = "transport_write_started";
inline constexpr std::string_view WRITE_ACCEPTED = "transport_write_accepted";
inline constexpr std::string_view FIN_ACCEPTED = "transport_fin_accepted";
inline constexpr std::string_view WRITE_FAILED = "transport_write_failed";

// The packet's place on its open stream: the stream and its position among the stream's
// packets (0 for a stream of one).
struct StreamMember {
  std::uint64_t stream_id = 0;
  std::uint64_t member_index = 0;
};

// Reports the packet when it is a sampled session envelope and the record budget lasts;
// true when an event was written.
bool envelope(const veltra::Connection& connection, platform::ByteView bytes, std::string_view stage,
              std::optional<StreamMember> member);

// Reports a transition of a stream that carries a traced packet: `trace` is the
// connection's stable id then, none otherwise (nothing is written).
void stream(std::optional<std::uint64_t> trace, std::uint64_t stream_id, std::uint64_t encoded_bytes,
            std::string_view stage);

}  // namespace relay_lib::transport::batched_uni_sender::path_trace
