#pragma once
// The adapter's UDP socket: the UDP layer's state over a descriptor registered with the
// platform runtime's reactor.

#include <atomic>
#include <memory>
#include <string>

#include "platform/runtime/async_fd.hpp"
#include "veltra/runtime.hpp"
#include "veltra/udp/socket_state.hpp"

namespace veltra {

class UdpSocket final : public AsyncUdpSocket {
 public:
  UdpSocket(platform::runtime::AsyncFd io, udp::UdpSocketState state) noexcept
      : io_(std::move(io)), state_(state) {}

  std::string debug_string() const override;
  std::unique_ptr<UdpPoller> create_io_poller() override;
  IoResult try_send(const udp::Transmit& transmit) override;
  IoSize try_send_partial(const udp::Transmit& transmit) override;
  platform::runtime::Task<IoSize> poll_recv(std::span<const platform::MutableByteView> buffers,
                                            std::span<udp::RecvMeta> meta) override;
  std::expected<udp::SocketAddress, std::error_code> local_addr() const override;
  std::size_t max_transmit_segments() const override { return state_.max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return state_.max_receive_segments(); }
  bool may_fragment() const override { return state_.may_fragment(); }

 private:
  static platform::runtime::Task<IoResult> wait_writable(std::shared_ptr<UdpSocket> socket);
  // The UDP layer's send; would-block clears the writable readiness.
  IoSize send(const udp::Transmit& transmit);

  platform::runtime::AsyncFd io_;
  udp::UdpSocketState state_;
  // Writable as far as we know: set when the reactor reports it, cleared by would-block,
  // so poll_writable answers at once while sends go through and waits only after a refusal.
  std::atomic<bool> writable_{true};
  // Readable as far as we know: cleared when a receive finds the queue empty (would-block,
  // or fewer messages than it asked for), set when the reactor reports the socket again.
  // A receive after a short batch would only find the queue empty, so it waits instead.
  std::atomic<bool> readable_{true};
};

}  // namespace veltra
