// The passive open of a connection whose SYN was answered without a socket.

#include <algorithm>
#include <bit>

#include "brastack/socket/tcp.hpp"

namespace brastack::socket::tcp {

std::uint8_t window_shift_for(std::size_t bytes) noexcept {
  // A 1 GiB buffer is announced 16 KiB short of its size.
  const int bits = std::bit_width(bytes);
  return static_cast<std::uint8_t>(std::clamp(bits - 16, 0, static_cast<int>(MAX_WINDOW_SHIFT)));
}

std::expected<void, ListenError> Socket::open_answered(const AnsweredSyn& syn) {
  // Bound to the one peer, as a one-shot listener is: a reset closes the connection.
  if (auto listening = listen_once(syn.local, syn.remote); !listening) return listening;
  tuple_ = Tuple{syn.local, syn.remote};
  // What taking the SYN would have set.
  remote_seq_no_ = syn.irs + 1;
  take_peer_mss(syn.peer_mss);
  remote_has_sack_ = syn.sack_permitted;
  remote_win_scale_ = syn.peer_window_scale;
  remote_win_shift_ = syn.peer_window_scale ? std::min(syn.own_window_shift, MAX_WINDOW_SHIFT) : 0;
  if (!syn.timestamps) tsval_generator_.reset();
  // And what sending the SYN|ACK would have: our SYN is out, the peer's acknowledged.
  local_seq_no_ = syn.iss;
  remote_last_seq_ = syn.iss + 1;
  wire::tcp::Repr syn_ack;
  syn_ack.control = wire::tcp::Control::Syn;
  syn_ack.ack_number = syn.irs + 1;
  syn_ack.window_len = static_cast<std::uint16_t>(std::min<std::size_t>(rx_buffer_.window(), 0xffff));
  window_sent(syn_ack);
  remote_last_ack_ = syn_ack.ack_number;
  set_state(State::SynReceived);
  return {};
}

}  // namespace brastack::socket::tcp
