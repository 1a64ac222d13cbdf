#include "veltra_proto/connection/spaces/retransmits.hpp"

#include <iterator>

namespace veltra_proto::connection::spaces {

frame::Crypto CryptoQueue::pop_front() {
  frame::Crypto frame = std::move(reversed_.back());
  reversed_.pop_back();
  return frame;
}

void CryptoQueue::prepend(CryptoQueue&& other) {
  // Reversed storage: the front is the back of the vector, so other's reversed frames
  // simply follow ours.
  reversed_.insert(reversed_.end(), std::make_move_iterator(other.reversed_.begin()),
                   std::make_move_iterator(other.reversed_.end()));
  other.reversed_.clear();
}

bool Retransmits::empty_apart_from_stream_credit() const {
  return !max_data && !max_stream_id[0] && !max_stream_id[1] && reset_stream.empty() && stop_sending.empty() &&
         crypto.empty() && new_connection_ids.empty() && retire_connection_ids.empty() && !ack_frequency &&
         !handshake_done && tokens_to_send.empty();
}

Retransmits& Retransmits::operator|=(Retransmits&& other) {
  max_data |= other.max_data;
  max_stream_id[0] |= other.max_stream_id[0];
  max_stream_id[1] |= other.max_stream_id[1];
  reset_stream.insert(reset_stream.end(), std::make_move_iterator(other.reset_stream.begin()),
                      std::make_move_iterator(other.reset_stream.end()));
  stop_sending.insert(stop_sending.end(), other.stop_sending.begin(), other.stop_sending.end());
  max_stream_data.insert(other.max_stream_data.begin(), other.max_stream_data.end());
  crypto.prepend(std::move(other.crypto));
  new_connection_ids.insert(new_connection_ids.end(), std::make_move_iterator(other.new_connection_ids.begin()),
                            std::make_move_iterator(other.new_connection_ids.end()));
  retire_connection_ids.insert(retire_connection_ids.end(), other.retire_connection_ids.begin(),
                               other.retire_connection_ids.end());
  ack_frequency |= other.ack_frequency;
  handshake_done |= other.handshake_done;
  tokens_to_send.insert(tokens_to_send.end(), other.tokens_to_send.begin(), other.tokens_to_send.end());
  return *this;
}

Retransmits& Retransmits::operator|=(const Retransmits& other) {
  Retransmits copy = other;
  return *this |= std::move(copy);
}

Retransmits& ThinRetransmits::ensure() {
  if (!box_) box_ = std::make_unique<Retransmits>();
  return *box_;
}

}  // namespace veltra_proto::connection::spaces
