#pragma once
// The frames a packet space owes the peer, and what a sent packet would have to resend if
// it were lost.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "veltra_proto/connection/cid_state/issued_cid.hpp"
#include "veltra_proto/frame/frame.hpp"
#include "veltra_proto/seeded_hash.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/token/socket_address.hpp"
#include "veltra_proto/varint.hpp"

namespace veltra_proto::connection::spaces {

// A queue of CRYPTO frames. Kept in a vector in reverse order, so an empty queue allocates
// nothing and both ends a writer touches (taking the front, putting a rest back in front)
// are cheap; appending at the back is linear, which suits the few frames of a handshake.
class CryptoQueue {
 public:
  bool empty() const { return reversed_.empty(); }
  std::size_t size() const { return reversed_.size(); }
  const frame::Crypto& front() const { return reversed_.back(); }
  frame::Crypto pop_front();
  void push_front(frame::Crypto frame) { reversed_.push_back(std::move(frame)); }
  void push_back(frame::Crypto frame) { reversed_.insert(reversed_.begin(), std::move(frame)); }
  // Puts other's frames in front of these, keeping their order.
  void prepend(CryptoQueue&& other);
  // The frames in queue order.
  std::vector<frame::Crypto> to_vector() const { return {reversed_.rbegin(), reversed_.rend()}; }

 private:
  std::vector<frame::Crypto> reversed_;
};

using StreamIdSet = std::unordered_set<StreamId, SeededHash>;

struct Retransmits {
  bool max_data = false;
  // MAX_STREAMS, indexed by Dir.
  std::array<bool, 2> max_stream_id{};
  std::vector<std::pair<StreamId, VarInt>> reset_stream;
  std::vector<frame::StopSending> stop_sending;
  StreamIdSet max_stream_data;
  CryptoQueue crypto;
  std::vector<cid_state::IssuedCid> new_connection_ids;
  std::vector<std::uint64_t> retire_connection_ids;
  bool ack_frequency = false;
  bool handshake_done = false;
  // NEW_TOKEN (server only): the addresses the tokens are for.
  std::vector<SocketAddress> tokens_to_send;

  // Nothing to send. can_send_credit(StreamId) tells whether a stream named in
  // max_stream_data can currently send flow-control credit.
  template <class CanSendCredit>
  bool is_empty(CanSendCredit&& can_send_credit) const {
    if (!empty_apart_from_stream_credit()) return false;
    for (StreamId id : max_stream_data) {
      if (can_send_credit(id)) return false;
    }
    return true;
  }

  // Merges other into this one; other's CRYPTO frames go in front, in their own order, so
  // resent handshake data leaves before data queued later.
  Retransmits& operator|=(Retransmits&& other);
  Retransmits& operator|=(const Retransmits& other);

 private:
  bool empty_apart_from_stream_credit() const;
};

// The retransmittable frames of one sent packet: nothing at all for a packet without any,
// so such a packet allocates nothing.
class ThinRetransmits {
 public:
  ThinRetransmits() = default;
  // A copy of a sent packet's record (for a copy of its connection).
  ThinRetransmits(const ThinRetransmits& other)
      : box_(other.box_ ? std::make_unique<Retransmits>(*other.box_) : nullptr) {}
  ThinRetransmits& operator=(const ThinRetransmits& other) {
    if (this != &other) box_ = other.box_ ? std::make_unique<Retransmits>(*other.box_) : nullptr;
    return *this;
  }
  ThinRetransmits(ThinRetransmits&&) noexcept = default;
  ThinRetransmits& operator=(ThinRetransmits&&) noexcept = default;
  ~ThinRetransmits() = default;

  // The record, created empty on first use.
  Retransmits& ensure();
  bool has_value() const { return box_ != nullptr; }
  const Retransmits* get() const { return box_.get(); }
  Retransmits* get() { return box_.get(); }
  // Moves the record out; the packet then has nothing to retransmit.
  std::unique_ptr<Retransmits> take() { return std::move(box_); }
  // Nothing recorded, or a record with nothing to send.
  template <class CanSendCredit>
  bool is_empty(CanSendCredit&& can_send_credit) const {
    return box_ == nullptr || box_->is_empty(can_send_credit);
  }

 private:
  std::unique_ptr<Retransmits> box_;
};

}  // namespace veltra_proto::connection::spaces
