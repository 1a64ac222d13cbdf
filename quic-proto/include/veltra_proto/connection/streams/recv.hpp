#pragma once
// The receiving half of one stream (RFC 9000 §3.2, §4): checks every STREAM and
// RESET_STREAM frame against the final size and the stream and connection credit, and
// buffers the data for the reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "veltra_proto/connection/streams/assembler.hpp"
#include "veltra_proto/connection/streams/errors.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection::streams {

inline constexpr std::string_view RECV_LOG_TARGET = "veltra_proto::connection::streams::recv";

inline constexpr std::string_view REASON_OFFSET_TOO_LARGE = "maximum stream offset too large";
inline constexpr std::string_view REASON_TOO_MANY_GAPS = "too many gaps in stream buffer";
inline constexpr std::string_view REASON_RESET_INCONSISTENT = "inconsistent value";
inline constexpr std::string_view REASON_RESET_BELOW_HIGH_WATER = "lower than high water mark";

struct RecvState {
  enum class Kind : std::uint8_t { Recv, ResetRecvd };
  Kind kind = Kind::Recv;
  // Recv: the final size once a FIN told it. ResetRecvd: always present.
  std::optional<std::uint64_t> final_size;
  VarInt error_code;  // ResetRecvd
  friend bool operator==(const RecvState&, const RecvState&) = default;
};

struct IngestOutcome {
  std::uint64_t new_bytes = 0;  // bytes beyond the highest offset seen before
  bool closed = false;          // a stopped stream saw its FIN
  friend bool operator==(const IngestOutcome&, const IngestOutcome&) = default;
};

struct StopOutcome {
  std::uint64_t read_credits = 0;  // received bytes that will never be read
  bool send_stop_sending = false;
  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};

class Recv {
 public:
  explicit Recv(std::uint64_t stream_receive_window) : announced_stream_data_(stream_receive_window) {}

  // A STREAM frame; received and max_data are the connection's bytes received and the
  // connection credit it granted. payload_length is what the frame's bytes keep alive.
  std::expected<IngestOutcome, TransportError> ingest(const frame::Stream& frame, std::size_t payload_length,
                                                      std::uint64_t received, std::uint64_t max_data);
  // A RESET_STREAM; true when it changed the state (a repeated reset does not).
  std::expected<bool, TransportError> reset(VarInt error_code, std::uint64_t final_size,
                                            std::uint64_t received, std::uint64_t max_data);
  // The application will not read any more.
  std::expected<StopOutcome, ClosedStream> stop();

  // The stream credit to offer now, and whether it is worth a MAX_STREAM_DATA.
  std::uint64_t max_stream_data(std::uint64_t stream_receive_window) const {
    return assembler_.bytes_consumed() + stream_receive_window;
  }
  bool should_announce_stream_data(std::uint64_t stream_receive_window) const;
  void record_sent_max_stream_data(std::uint64_t sent);

  // Stream credit may only be sent while the final size is unknown and reading goes on.
  bool can_send_flow_control() const { return receiving() && !state_.final_size && !stopped_; }
  bool receiving() const { return state_.kind == RecvState::Kind::Recv; }
  std::optional<std::uint64_t> final_size() const { return state_.final_size; }

  // Back to a fresh record, keeping the assembler's storage.
  void reinitialize(std::uint64_t stream_receive_window);

  const RecvState& state() const { return state_; }
  Assembler& assembler() { return assembler_; }
  const Assembler& assembler() const { return assembler_; }
  std::uint64_t announced_stream_data() const { return announced_stream_data_; }
  std::uint64_t end() const { return end_; }
  bool stopped() const { return stopped_; }

 private:
  // New bytes up to offset, or FLOW_CONTROL_ERROR when they exceed either credit.
  std::expected<std::uint64_t, TransportError> credit_check(std::uint64_t offset, std::uint64_t received,
                                                            std::uint64_t max_data) const;

  RecvState state_;
  Assembler assembler_;
  std::uint64_t announced_stream_data_;
  std::uint64_t end_ = 0;
  bool stopped_ = false;
};

}  // namespace veltra_proto::connection::streams
