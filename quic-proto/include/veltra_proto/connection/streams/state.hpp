#pragma once
// Every stream of one connection: the send and receive halves, stream-id allocation and the
// stream-count limits of both sides (RFC 9000 §2.1, §4.6), connection-level flow control
// and the local send window (§4.1, §4.2), the handlers of received stream frames, the
// events for the application, the scheduling of stream frames, the write-blocked list,
// pacing-based write admission and the observation of one stream's transmission.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "veltra_proto/connection/spaces/retransmits.hpp"
#include "veltra_proto/connection/spaces/sent_packet.hpp"
#include "veltra_proto/connection/streams/pending_streams_queue.hpp"
#include "veltra_proto/connection/streams/recv.hpp"
#include "veltra_proto/connection/streams/send.hpp"
#include "veltra_proto/connection/transmission_observation/transmission_observation.hpp"
#include "veltra_proto/connection/unsent_admission/blocked_streams.hpp"
#include "veltra_proto/connection/unsent_admission/unsent_admission.hpp"
#include "veltra_proto/deep_copy.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/seeded_hash.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/transport_parameters.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection {
class Connection;
}  // namespace veltra_proto::connection

namespace veltra_proto::connection::streams {

inline constexpr std::string_view STATE_LOG_TARGET = "veltra_proto::connection::streams::state";

inline constexpr std::string_view REASON_SEND_ONLY = "illegal operation on send-only stream";
inline constexpr std::string_view REASON_UNOPENED = "operation on unopened stream";
inline constexpr std::string_view REASON_MAX_STREAM_DATA_RECV_ONLY = "MAX_STREAM_DATA on recv-only stream";
inline constexpr std::string_view REASON_MAX_STREAM_DATA_UNOPENED = "MAX_STREAM_DATA on unopened stream";

// Frames were queued; the connection should try to send.
using TransmitHint = bool;

struct StreamEvent {
  enum class Kind : std::uint8_t {
    Opened,     // dir: the peer opened new streams
    Readable,   // id
    Writable,   // id
    Finished,   // id: all data and the FIN acknowledged
    Stopped,    // id, error_code: STOP_SENDING received
    Available,  // dir: the peer raised the limit for our streams
  };
  Kind kind = Kind::Opened;
  Dir dir = Dir::Bi;
  StreamId id;
  VarInt error_code;

  static StreamEvent opened(Dir dir) { return {Kind::Opened, dir, {}, {}}; }
  static StreamEvent readable(StreamId id) { return {Kind::Readable, id.dir(), id, {}}; }
  static StreamEvent writable(StreamId id) { return {Kind::Writable, id.dir(), id, {}}; }
  static StreamEvent finished(StreamId id) { return {Kind::Finished, id.dir(), id, {}}; }
  static StreamEvent stopped(StreamId id, VarInt code) { return {Kind::Stopped, id.dir(), id, code}; }
  static StreamEvent available(Dir dir) { return {Kind::Available, dir, {}, {}}; }
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// "Opened(Bi)", "Readable(StreamId(4))", "Stopped(StreamId(4), 9)", ...
std::string debug_string(const StreamEvent& event);
std::ostream& operator<<(std::ostream& out, const StreamEvent& event);

// The control frames one packet got, for the connection's frame statistics.
struct ControlFramesWritten {
  std::uint64_t reset_stream = 0;
  std::uint64_t stop_sending = 0;
  std::uint64_t max_data = 0;
  std::uint64_t max_stream_data = 0;
  std::array<std::uint64_t, 2> max_streams{};  // indexed by Dir
  friend bool operator==(const ControlFramesWritten&, const ControlFramesWritten&) = default;
};

struct StreamsConfig {
  Side side = Side::Client;
  VarInt max_remote_uni_streams;
  VarInt max_remote_bi_streams;
  std::uint64_t send_window = 0;
  VarInt receive_window;
  VarInt stream_receive_window;
};

class SendStream;
class RecvStream;
class Chunks;

class StreamsState {
 public:
  // Size bounds of the frames the writers start (see frame.hpp).
  static constexpr std::size_t STREAM_FRAME_SIZE_BOUND = 1 + 8 + 8 + 8;
  // Freed receive records kept for the next streams; more are released.
  static constexpr std::size_t MAX_SPARE_RECEIVE_RECORDS = 32;

  explicit StreamsState(const StreamsConfig& config);
  StreamsState& operator=(const StreamsState&) = delete;

  // ---- Stream ids and limits ----
  // A new local stream, or none when the peer's limit is reached or the connection closed.
  std::optional<StreamId> open(Dir dir, bool connection_closed);
  // The next stream the peer opened, for the application.
  std::optional<StreamId> accept(Dir dir);
  // The peer's transport parameters: initial credits and stream limits.
  void set_params(const TransportParameters& params);
  // MAX_DATA.
  void received_max_data(VarInt value) { max_data_ = std::max(max_data_, value.into_inner()); }
  // MAX_STREAMS not above 2^60: a higher count raises the limit and queues Available.
  void received_max_streams(Dir dir, std::uint64_t count);

  // ---- Received frames ----
  std::expected<void, TransportError> validate_receive_id(StreamId id) const;
  std::expected<TransmitHint, TransportError> received(const frame::Stream& frame,
                                                       std::size_t payload_length);
  std::expected<TransmitHint, TransportError> received_reset(const frame::ResetStream& frame);
  void received_stop_sending(StreamId id, VarInt error_code);
  std::expected<void, TransportError> received_max_stream_data(StreamId id, std::uint64_t offset);
  // A STREAM frame of ours was acknowledged.
  void received_ack_of(const frame::StreamMeta& frame);
  // A STREAM frame of ours was declared lost.
  void retransmit(const frame::StreamMeta& frame);
  // Our RESET_STREAM was acknowledged.
  void reset_acked(StreamId id);
  // The stream has an open receive record that may still send credit.
  bool can_send_flow_control(StreamId id) const;
  // Connection credit for bytes the application consumed or will never read.
  TransmitHint return_read_credit(std::uint64_t credits);

  // ---- Events ----
  std::optional<StreamEvent> poll_events(bool include_writable);

  // ---- 0-RTT ----
  void zero_rtt_rejected();
  void retransmit_all_for_0rtt();

  // ---- Flow control ----
  // min(max_data − data_sent, send_window − unacknowledged).
  std::uint64_t write_limit() const;
  // The write limit capped by the admission allowance while admission is on.
  std::uint64_t admitted_write_limit() const;

  // ---- Frame writers ----
  // STREAM frames into buffer up to max_size, stream by stream as the scheduler picks them;
  // fair puts a stream behind the others of its priority after each frame.
  spaces::StreamFrames write_stream_frames(std::vector<std::uint8_t>& buffer, std::size_t max_size, bool fair);
  // RESET_STREAM, STOP_SENDING, MAX_DATA, MAX_STREAM_DATA and MAX_STREAMS owed in pending,
  // recorded in the packet's record.
  ControlFramesWritten write_control_frames(std::vector<std::uint8_t>& buffer, spaces::Retransmits& pending,
                                            spaces::ThinRetransmits& record, std::size_t max_size);

  // ---- Pacing-based write admission ----
  // quantum is the pacing quantum now; connection_closed refuses.
  std::expected<void, unsent_admission::PacingStreamAdmissionError> enable_admission(std::uint64_t quantum,
                                                                                     bool connection_closed);
  bool admission_enabled() const { return admission_.has_value(); }
  // Stores the quantum. Returns the error to end the connection with when the accounting
  // failed (only while the connection is open).
  std::optional<TransportError> refresh_admission(std::uint64_t quantum, bool connection_open);
  std::optional<unsent_admission::UnsentAdmissionStats> unsent_admission_stats(std::uint64_t quantum) const;
  // The next blocked writer to wake, oldest first, one at a time.
  std::optional<StreamId> poll_admission_writer();
  bool admission_wake_pending() const;
  // A paced write of id begins: a writer that waits for credit rather than pacing budget
  // leaves the blocked list (it is about to try again).
  void prepare_paced_write(StreamId id);
  // A paced write of id was abandoned: with admission on, the writer is no longer waiting.
  void cancel_paced_write(StreamId id);
  // The connection closed: unsent accepted data is discarded and the writers forgotten.
  void close_admission();
  const std::optional<unsent_admission::UnsentAdmission>& admission() const { return admission_; }

  // ---- Transmission observation ----
  std::expected<std::uint64_t, transmission_observation::TransmissionObservationError> observe_transmission(
      StreamId id, const transmission_observation::ObservationContext& context);
  // The result of generation, if that registration is still the current one.
  std::optional<transmission_observation::TransmissionObservation> take_stream_transmission(
      std::uint64_t generation);
  void observation_clock_update(Instant now);
  // The transmission step was refused while building a Data-space packet.
  void record_transmission_refusal(transmission_observation::TransmissionRefusal kind,
                                   const transmission_observation::TransmissionRefusalSnapshot& snapshot);
  const std::optional<transmission_observation::ObservedStream>& observed() const { return observed_; }

  // ---- Inspection ----
  Side side() const { return side_; }
  const Send* send_record(StreamId id) const;
  const Recv* recv_record(StreamId id) const;
  bool has_send_entry(StreamId id) const { return send_.contains(id); }
  bool has_recv_entry(StreamId id) const { return recv_.contains(id); }
  std::uint64_t next(Dir dir) const { return next_[index(dir)]; }
  std::uint64_t max(Dir dir) const { return max_[index(dir)]; }
  std::uint64_t peer_stream_limit(Dir dir) const { return peer_stream_limit_[index(dir)]; }
  std::uint64_t announced_peer_limit(Dir dir) const { return announced_peer_limit_[index(dir)]; }
  std::uint64_t next_peer_index(Dir dir) const { return next_peer_index_[index(dir)]; }
  std::uint64_t max_data() const { return max_data_; }
  std::uint64_t data_sent() const { return data_sent_; }
  std::uint64_t unacknowledged_bytes() const { return unacknowledged_bytes_; }
  std::uint64_t send_window() const { return send_window_; }
  std::uint64_t granted_data() const { return granted_data_; }
  std::uint64_t announced_data() const { return announced_data_; }
  std::uint64_t data_received() const { return data_received_; }
  std::uint64_t send_streams() const { return send_streams_; }
  std::uint64_t stream_receive_window() const { return stream_receive_window_; }
  std::size_t spare_receive_records() const { return spare_receive_records_.size(); }
  // What the stream set holds per stream, to check that ended streams leave nothing behind.
  std::size_t send_entries() const { return send_.size(); }
  std::size_t recv_entries() const { return recv_.size(); }
  // Receive records in the table and spare, and the room for assembler pieces they keep.
  std::size_t receive_records() const;
  std::size_t piece_capacity() const;
  const PendingStreamsQueue& pending_streams() const { return pending_; }
  const unsent_admission::BlockedStreams& blocked() const { return blocked_; }
  // Whether any stream has data, a lost range or a FIN queued.
  bool has_pending_streams() const { return !pending_.empty(); }

 private:
  friend class SendStream;
  friend class RecvStream;
  friend class Chunks;
  // Copies the streams with the rest of its record; nobody else does.
  friend class connection::Connection;

  StreamsState(const StreamsState&) = default;

  // A receive map entry: no record yet, a recycled record or one in use.
  struct RecvSlot {
    DeepCopy<std::unique_ptr<Recv>> record;
    bool open = false;
  };

  static std::size_t index(Dir dir) { return static_cast<std::size_t>(dir); }
  bool is_local(StreamId id) const { return id.initiator() == side_; }
  void insert(bool remote, StreamId id);
  // The send record of an entry, created on first use; null without an entry.
  Send* send_record_for(StreamId id);
  // The open receive record of an entry, taken from the spares or created on first use.
  Recv* recv_record_for(RecvSlot& slot);
  std::uint64_t initial_send_credit(StreamId id) const;
  // A frame of the peer named the stream.
  void on_stream_frame(bool notify, StreamId id);
  void free_send(StreamId id);
  void free_recv(StreamId id, std::unique_ptr<Recv> record);
  void stream_freed(StreamId id, bool send_half);
  // Puts a stream with something to send into the scheduler.
  void queue_pending(StreamId id, const Send& send);
  // The write path: a write refused for lack of credit or budget.
  void on_write_blocked(StreamId id, Send& send, std::uint64_t connection_limit);
  void discard_never_sent(const Send& send);

  Side side_;
  std::array<std::uint64_t, 2> next_{};
  std::array<std::uint64_t, 2> max_{};
  std::array<std::uint64_t, 2> peer_stream_limit_{};
  std::array<std::uint64_t, 2> announced_peer_limit_{};
  std::array<std::uint64_t, 2> peer_streams_allocated_{};
  std::array<std::uint64_t, 2> peer_concurrency_limit_{};
  std::array<std::uint64_t, 2> next_peer_index_{};
  std::array<std::uint64_t, 2> peer_streams_reported_{};
  std::array<bool, 2> opened_{};
  // Open-addressed tables: a connection fills them with an entry for every stream the peer
  // may open, so they are built and torn down once per connection. Inserting may move the
  // entries; nothing holds a reference to an entry across an insert.
  boost::unordered_flat_map<StreamId, DeepCopy<std::unique_ptr<Send>>, SeededHash> send_;
  boost::unordered_flat_map<StreamId, RecvSlot, SeededHash> recv_;
  std::vector<DeepCopy<std::unique_ptr<Recv>>> spare_receive_records_;
  std::deque<StreamEvent> events_;
  std::uint64_t send_streams_ = 0;
  std::uint64_t max_data_ = 0;
  std::uint64_t data_sent_ = 0;
  // Where written bytes are copied.
  SendChunkPool chunk_pool_;
  std::uint64_t unacknowledged_bytes_ = 0;
  std::uint64_t send_window_;
  std::uint64_t receive_window_;
  std::uint64_t granted_data_;
  std::uint64_t announced_data_;
  std::uint64_t data_received_ = 0;
  std::uint64_t stream_receive_window_;
  // The peer's initial stream credits: unidirectional, our view of "local" bidirectional
  // (streams it opened) and "remote" bidirectional (streams we opened).
  VarInt initial_max_stream_data_uni_;
  VarInt initial_max_stream_data_bidi_local_;
  VarInt initial_max_stream_data_bidi_remote_;
  PendingStreamsQueue pending_;
  unsent_admission::BlockedStreams blocked_;
  std::optional<unsent_admission::UnsentAdmission> admission_;
  std::optional<transmission_observation::ObservedStream> observed_;
  std::uint64_t observation_generation_ = 0;
};

}  // namespace veltra_proto::connection::streams
