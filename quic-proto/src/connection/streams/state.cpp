// The stream set: construction, stream ids and limits, freeing, events, credit and 0-RTT.

#include "veltra_proto/connection/streams/state.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "congestion/arith.hpp"
#include "platform/log.hpp"

namespace veltra_proto::connection::streams {

std::string debug_string(const StreamEvent& event) {
  std::ostringstream out;
  switch (event.kind) {
    case StreamEvent::Kind::Opened: out << "Opened(" << event.dir << ")"; break;
    case StreamEvent::Kind::Readable: out << "Readable(" << event.id << ")"; break;
    case StreamEvent::Kind::Writable: out << "Writable(" << event.id << ")"; break;
    case StreamEvent::Kind::Finished: out << "Finished(" << event.id << ")"; break;
    case StreamEvent::Kind::Stopped: out << "Stopped(" << event.id << ", " << event.error_code << ")"; break;
    case StreamEvent::Kind::Available: out << "Available(" << event.dir << ")"; break;
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const StreamEvent& event) {
  return out << debug_string(event);
}

StreamsState::StreamsState(const StreamsConfig& config)
    : side_(config.side),
      send_window_(config.send_window),
      receive_window_(config.receive_window.into_inner()),
      granted_data_(config.receive_window.into_inner()),
      announced_data_(config.receive_window.into_inner()),
      stream_receive_window_(config.stream_receive_window.into_inner()) {
  const std::array<std::uint64_t, 2> maximum{config.max_remote_bi_streams.into_inner(),
                                             config.max_remote_uni_streams.into_inner()};
  peer_stream_limit_ = maximum;
  announced_peer_limit_ = maximum;
  peer_streams_allocated_ = maximum;
  peer_concurrency_limit_ = maximum;
  // Room for every pre-allocated peer stream at once, instead of growing the tables step
  // by step while they are filled.
  send_.reserve(maximum[index(Dir::Bi)]);
  recv_.reserve(maximum[index(Dir::Bi)] + maximum[index(Dir::Uni)]);
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    for (std::uint64_t i = 0; i < maximum[index(dir)]; ++i) insert(true, StreamId(!side_, dir, i));
  }
}

void StreamsState::insert(bool remote, StreamId id) {
  const bool recv_only = remote && id.dir() == Dir::Uni;
  const bool send_only = !remote && id.dir() == Dir::Uni;
  // An id is inserted once: finding it already present in the table it goes to is a fault.
  if (!recv_only && !send_.try_emplace(id, nullptr).second) std::abort();
  if (!send_only) {
    if (!recv_.try_emplace(id).second) std::abort();
  }
}

std::optional<StreamId> StreamsState::open(Dir dir, bool connection_closed) {
  const std::size_t d = index(dir);
  if (connection_closed || next_[d] >= max_[d]) return std::nullopt;
  const StreamId id(side_, dir, next_[d]);
  ++next_[d];
  insert(false, id);
  ++send_streams_;
  return id;
}

std::optional<StreamId> StreamsState::accept(Dir dir) {
  const std::size_t d = index(dir);
  if (peer_streams_reported_[d] >= next_peer_index_[d]) return std::nullopt;
  const StreamId id(!side_, dir, peer_streams_reported_[d]);
  ++peer_streams_reported_[d];
  if (dir == Dir::Bi) ++send_streams_;
  return id;
}

void StreamsState::set_params(const TransportParameters& params) {
  initial_max_stream_data_uni_ = params.initial_max_stream_data_uni;
  initial_max_stream_data_bidi_local_ = params.initial_max_stream_data_bidi_local;
  initial_max_stream_data_bidi_remote_ = params.initial_max_stream_data_bidi_remote;
  max_[index(Dir::Bi)] = params.initial_max_streams_bidi.into_inner();
  max_[index(Dir::Uni)] = params.initial_max_streams_uni.into_inner();
  max_data_ = std::max(max_data_, params.initial_max_data.into_inner());
  for (auto& [id, record] : send_) {
    if (record && !is_local(id) && id.dir() == Dir::Bi && id.index() < peer_stream_limit_[index(Dir::Bi)]) {
      record->increase_max_data(initial_max_stream_data_bidi_local_.into_inner());
    }
  }
}

void StreamsState::received_max_streams(Dir dir, std::uint64_t count) {
  if (count <= max_[index(dir)]) return;
  max_[index(dir)] = count;
  events_.push_back(StreamEvent::available(dir));
}

std::uint64_t StreamsState::initial_send_credit(StreamId id) const {
  if (id.dir() == Dir::Uni) return initial_max_stream_data_uni_.into_inner();
  // Parameters are named from the peer's side: its "remote" streams are the ones we open.
  return (is_local(id) ? initial_max_stream_data_bidi_remote_ : initial_max_stream_data_bidi_local_)
      .into_inner();
}

Send* StreamsState::send_record_for(StreamId id) {
  auto found = send_.find(id);
  if (found == send_.end()) return nullptr;
  if (!found->second) found->second = std::make_unique<Send>(initial_send_credit(id));
  return found->second.get();
}

Recv* StreamsState::recv_record_for(RecvSlot& slot) {
  // A record is taken only when the stream first needs one: handing spares to the entries
  // made in advance would leave one record in every entry of the stream limit, however few
  // streams are open at a time.
  if (!slot.record && !spare_receive_records_.empty()) {
    slot.record = std::move(spare_receive_records_.back());
    spare_receive_records_.pop_back();
  }
  if (!slot.record) slot.record = std::make_unique<Recv>(stream_receive_window_);
  slot.open = true;
  return slot.record.get();
}

const Send* StreamsState::send_record(StreamId id) const {
  auto found = send_.find(id);
  return found == send_.end() ? nullptr : found->second.get();
}

const Recv* StreamsState::recv_record(StreamId id) const {
  auto found = recv_.find(id);
  return found == recv_.end() || !found->second.open ? nullptr : found->second.record.get();
}

std::size_t StreamsState::receive_records() const {
  std::size_t count = spare_receive_records_.size();
  for (const auto& [id, slot] : recv_) count += slot.record ? 1 : 0;
  return count;
}

std::size_t StreamsState::piece_capacity() const {
  std::size_t count = 0;
  for (const auto& [id, slot] : recv_) count += slot.record ? slot.record->assembler().piece_capacity() : 0;
  for (const auto& record : spare_receive_records_) count += record->assembler().piece_capacity();
  return count;
}

std::expected<void, TransportError> StreamsState::validate_receive_id(StreamId id) const {
  if (is_local(id)) {
    if (id.dir() == Dir::Uni)
      return std::unexpected(TransportError::STREAM_STATE_ERROR(std::string(REASON_SEND_ONLY)));
    if (id.index() >= next_[index(Dir::Bi)]) {
      return std::unexpected(TransportError::STREAM_STATE_ERROR(std::string(REASON_UNOPENED)));
    }
    return {};
  }
  if (id.index() >= peer_stream_limit_[index(id.dir())])
    return std::unexpected(TransportError::STREAM_LIMIT_ERROR(""));
  return {};
}

void StreamsState::on_stream_frame(bool notify, StreamId id) {
  if (is_local(id)) {
    if (notify) events_.push_back(StreamEvent::readable(id));
    return;
  }
  const std::size_t d = index(id.dir());
  if (id.index() >= next_peer_index_[d]) {
    // The application learns of new peer streams through Opened and accept.
    next_peer_index_[d] = id.index() + 1;
    opened_[d] = true;
  } else if (notify) {
    events_.push_back(StreamEvent::readable(id));
  }
}

bool StreamsState::can_send_flow_control(StreamId id) const {
  const Recv* record = recv_record(id);
  return record != nullptr && record->can_send_flow_control();
}

TransmitHint StreamsState::return_read_credit(std::uint64_t credits) {
  granted_data_ = congestion::sat_add(granted_data_, credits);
  if (granted_data_ > VARINT_MAX) return false;
  return granted_data_ - std::min(granted_data_, announced_data_) >= receive_window_ / 8;
}

void StreamsState::free_send(StreamId id) {
  send_.erase(id);
  blocked_.remove(id);
  --send_streams_;
  stream_freed(id, true);
}

void StreamsState::free_recv(StreamId id, std::unique_ptr<Recv> record) {
  recv_.erase(id);
  if (record && spare_receive_records_.size() < MAX_SPARE_RECEIVE_RECORDS) {
    record->reinitialize(stream_receive_window_);
    spare_receive_records_.push_back(std::move(record));
  }
  stream_freed(id, false);
}

void StreamsState::stream_freed(StreamId id, bool send_half) {
  if (is_local(id)) return;
  const bool fully_free = id.dir() == Dir::Uni || (send_half ? !recv_.contains(id) : !send_.contains(id));
  if (!fully_free) return;
  const std::size_t d = index(id.dir());
  --peer_streams_allocated_[d];
  // Each freed peer stream makes room for a new one.
  const std::uint64_t room = congestion::sat_sub(peer_concurrency_limit_[d], peer_streams_allocated_[d]);
  for (std::uint64_t i = 0; i < room; ++i)
    insert(true, StreamId(!side_, id.dir(), peer_stream_limit_[d] + i));
  peer_streams_allocated_[d] += room;
  peer_stream_limit_[d] += room;
}

std::optional<StreamEvent> StreamsState::poll_events(bool include_writable) {
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    if (opened_[index(dir)]) {
      opened_[index(dir)] = false;
      return StreamEvent::opened(dir);
    }
  }
  if (include_writable && admitted_write_limit() > 0) {
    while (auto id = blocked_.pop_back()) {
      if (admission_) admission_->count_blocked_writer_pop();
      Send* send = send_record_for(*id);
      if (send == nullptr) continue;
      send->set_waiting_on_connection(false);
      if (send->state() == SendStreamState::Ready && send->pending().offset() < send->max_data()) {
        if (admission_) admission_->count_indexed_writable_event();
        return StreamEvent::writable(*id);
      }
    }
  }
  if (events_.empty()) return std::nullopt;
  StreamEvent event = events_.front();
  events_.pop_front();
  return event;
}

std::uint64_t StreamsState::write_limit() const {
  return std::min(congestion::sat_sub(max_data_, data_sent_),
                  congestion::sat_sub(send_window_, unacknowledged_bytes_));
}

std::uint64_t StreamsState::admitted_write_limit() const {
  const std::uint64_t limit = write_limit();
  if (!admission_) return limit;
  return std::min(limit, admission_->allowance());
}

void StreamsState::zero_rtt_rejected() {
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    for (std::uint64_t i = 0; i < next_[index(dir)]; ++i) {
      const StreamId id(side_, dir, i);
      auto found = send_.find(id);
      if (found == send_.end()) continue;
      if (found->second && found->second->state() != SendStreamState::ResetSent) {
        discard_never_sent(*found->second);
        // The forgotten data will never be acknowledged; it must not hold the send window.
        unacknowledged_bytes_ -= std::min(unacknowledged_bytes_, found->second->pending().unacked_bytes());
      }
      send_.erase(found);
      if (dir == Dir::Bi) recv_.erase(id);
    }
    next_[index(dir)] = 0;
  }
  pending_.clear();
  send_streams_ = 0;
  data_sent_ = 0;
  blocked_.clear();
  if (observed_) observed_->on_zero_rtt_rejected();
}

void StreamsState::retransmit_all_for_0rtt() {
  if (observed_) observed_->on_zero_rtt_replayed();
  for (Dir dir : {Dir::Bi, Dir::Uni}) {
    for (std::uint64_t i = 0; i < next_[index(dir)]; ++i) {
      const StreamId id(side_, dir, i);
      auto found = send_.find(id);
      if (found == send_.end() || !found->second) continue;
      if (found->second->rewind()) pending_.promote_recovery(id, found->second->priority());
    }
  }
}

void StreamsState::discard_never_sent(const Send& send) {
  if (admission_) admission_->on_discarded(send.pending().never_sent());
}

}  // namespace veltra_proto::connection::streams
