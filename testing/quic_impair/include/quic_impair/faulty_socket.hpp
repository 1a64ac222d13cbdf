#pragma once
// A socket decorator that injects the faults a real network and a real kernel produce, for
// tests of whatever sends through an AsyncUdpSocket:
//   - on the way: loss, delay, reordering, duplication, CE marking, an MTU black hole and a
//     bottleneck (the simulator's link model, run on the runtime's clock);
//   - at the socket: would-block, batches taken only in part, and refused sends.
// Every draw comes from the seed. Outgoing datagrams only: wrap both ends to impair both
// directions. Receiving goes straight to the wrapped socket.

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/runtime/cancellation.hpp"
#include "quic_impair/delay_line.hpp"
#include "quic_sim/link.hpp"
#include "quic_sim/random.hpp"
#include "veltra/runtime.hpp"

namespace quic_impair {

struct Faults {
  quic_sim::LinkConfig path{};  // what happens to each datagram once the socket took it
  double would_block = 0.0;  // a send is refused with would-block ...
  Duration blocked_for = std::chrono::milliseconds(1);  // ... and writable again this much later
  double partial = 0.0;  // try_send_partial takes a batch only in part (whole segments)
  double refuse = 0.0;  // a send fails with refuse_error
  std::error_code refuse_error = std::make_error_code(std::errc::connection_refused);
};

struct FaultStats {
  std::uint64_t would_block = 0;
  std::uint64_t partial = 0;
  std::uint64_t refused = 0;
  std::uint64_t datagrams_taken = 0;
  std::uint64_t lost = 0;  // by the path: loss, MTU, queue or outage
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
};

class FaultySocket final : public veltra::AsyncUdpSocket {
 public:
  // Inside the runtime: it starts the task that sends delayed datagrams.
  static std::shared_ptr<FaultySocket> wrap(std::shared_ptr<veltra::AsyncUdpSocket> inner, Faults faults,
                                            std::uint64_t seed);
  ~FaultySocket() override;

  void set_faults(const Faults& faults);
  FaultStats stats() const;

  std::string debug_string() const override;
  std::unique_ptr<veltra::UdpPoller> create_io_poller() override;
  veltra::IoResult try_send(const veltra::udp::Transmit& transmit) override;
  veltra::IoSize try_send_partial(const veltra::udp::Transmit& transmit) override;
  platform::runtime::Task<veltra::IoSize> poll_recv(std::span<const platform::MutableByteView> buffers,
                                                    std::span<veltra::udp::RecvMeta> meta) override {
    return inner_->poll_recv(buffers, meta);
  }
  std::expected<SocketAddress, std::error_code> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }

 private:
  FaultySocket(std::shared_ptr<veltra::AsyncUdpSocket> inner, Faults faults, std::uint64_t seed);

  // The faults at the socket, then the path for what it took; answers the bytes taken.
  veltra::IoSize send(const veltra::udp::Transmit& transmit, bool partial_allowed);
  Instant blocked_until() const;

  std::shared_ptr<veltra::AsyncUdpSocket> inner_;
  mutable std::mutex mutex_;
  Faults faults_;
  quic_sim::SimRandom random_;
  quic_sim::Link path_;
  FaultStats stats_;
  Instant blocked_until_{};
  std::shared_ptr<DelayLine> line_;
  platform::runtime::CancellationToken stop_;
};

}  // namespace quic_impair
