/*
 * Runs a user-space TCP stack on its own thread and feeds it from a TUN descriptor so that its
 * cost per packet can be measured. The constructor starts the thread and returns once the thread
 * has published its id; `body` then builds the stack and spawns the runner, two pumps and the
 * accept loop on one runtime. Packets go from the descriptor through the loss stage into the sink,
 * and from the stream through the loss stage back out. The tasks report through atomics owned by
 * the harness, and the destructor's cancellation ends `body`.
 */
#include "stack_harness.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "test_support/allocation_counter.hpp"

namespace netstack_bench {

namespace rt = platform::runtime;
using netstack_brastack::tcp::TcpStream;

struct StackHarness::Shared {
  rt::CancellationToken stop;
  pthread_t thread{};
};

namespace stack_harness_detail {

// Copied by value into each task; the pointers lead to the harness's atomics and the caller's loss
// stage, so both must outlive the stack's thread.
struct Counters {
  LossyPath* loss;
  std::atomic<std::uint64_t>* allocations;
  std::atomic<std::uint64_t>* packets;
  std::atomic<std::uint64_t>* streams;

  void packet() const {
    packets->fetch_add(1, std::memory_order_relaxed);
    // Stores the calling thread's running total instead of adding to it, so this must run on the
    // stack's thread.
    allocations->store(test_support::allocations_on_this_thread(), std::memory_order_relaxed);
  }
};

rt::Task<bool> read_exact(TcpStream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // A read may return less than asked: 4 bytes and then 5 fill a 9-byte header. An error and the
    // end of the stream both become 0.
    const std::size_t n = (co_await stream.read(out)).value_or(0);
    if (n == 0) co_return false;
    out = out.subspan(n);
  }
  co_return true;
}

rt::Task<void> serve(TcpStream stream, Counters counters) {
  counters.streams->fetch_add(1);
  std::uint8_t header[9];
  if (co_await read_exact(stream, header)) {
    std::uint64_t length;
    // Bytes 1 to 8 hold the length in host byte order; `memcpy` avoids an unaligned load.
    std::memcpy(&length, header + 1, 8);
    std::vector<std::uint8_t> buffer(1 << 16, 's');
    switch (header[0]) {
      case 'U': {
        while (length > 0) {
          const std::size_t n =
              (co_await stream.read(std::span(buffer).first(std::min<std::uint64_t>(length, buffer.size()))))
                  .value_or(0);
          // Leaves only the loop, so an upload cut short still gets the one-byte reply.
          if (n == 0) break;
          length -= n;
        }
        (void)co_await stream.write_all(std::span(buffer).first(1));
        break;
      }
      case 'D':
        while (length > 0) {
          // A length of 150000 goes out as 65536, 65536 and 18928 bytes.
          const std::size_t chunk = std::min<std::uint64_t>(length, buffer.size());
          if (!co_await stream.write_all(std::span(buffer).first(chunk))) break;
          length -= chunk;
        }
        break;
      case 'E':
        for (;;) {
          const std::size_t n = (co_await stream.read(buffer)).value_or(0);
          if (n == 0 || !co_await stream.write_all(std::span(buffer).first(n))) break;
        }
        break;
      default:
        while ((co_await stream.read(buffer)).value_or(0) > 0) {
        }
        break;
    }
  }
  counters.streams->fetch_sub(1);
  // Dropping the stream closes it after the bytes still queued.
}

rt::Task<void> accept_loop(netstack_brastack::tcp::TcpListener* listener, Counters counters) {
  while (auto stream = co_await listener->accept()) rt::spawn(serve(std::move(*stream), counters)).detach();
}

// The pumps use the pipe's non-waiting calls and wait only when they must, so that the
// allocations counted per packet are the stack's own and the packet vectors'.
rt::Task<void> tun_to_stack(rt::AsyncFd* tun, netstack_brastack::stack::StackSink* sink, Counters counters) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t got = ::read(tun->fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) co_return;
      co_await tun->ready(rt::Interest::Readable);
      continue;
    }
    // Counted ahead of the loss stage, so dropped packets are included.
    counters.packet();
    if (counters.loss->drop(LossyPath::TO_SERVER, std::span(buffer).first(static_cast<std::size_t>(got))))
      continue;
    if (!sink->start_send(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got))) continue;
    // An empty outer optional means the queue is full and `ready` must wait; an inner error ends
    // the pump.
    if (auto flushed = sink->try_flush(); !flushed) {
      if (!co_await sink->ready()) co_return;
    } else if (!*flushed) {
      co_return;
    }
  }
}

rt::Task<void> stack_to_tun(netstack_brastack::stack::StackStream* stream, rt::AsyncFd* tun,
                            Counters counters) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> packet = stream->try_next();
    if (!packet) packet = co_await stream->next();
    if (!packet) co_return;
    counters.packet();
    if (counters.loss->drop(LossyPath::TO_CLIENT, *packet)) continue;
    while (::write(tun->fd(), packet->data(), packet->size()) < 0) {
      // Any other error gives up this packet but keeps the pump running.
      if (errno != EAGAIN && errno != EINTR) break;
      co_await tun->ready(rt::Interest::Writable);
    }
  }
}

rt::Task<void> body(int fd, netstack_brastack::stack::StackBuilder builder, rt::CancellationToken stop,
                    Counters counters) {
  auto tun = rt::AsyncFd::adopt(fd);
  if (!tun) std::abort();
  auto built = std::move(builder.enable_tcp(true).enable_udp(true)).build();
  if (!built) std::abort();
  auto runner = rt::spawn(std::move(*built->runner));
  auto in = rt::spawn(tun_to_stack(&*tun, &built->stack.sink(), counters));
  auto out = rt::spawn(stack_to_tun(&built->stack.stream(), &*tun, counters));
  auto server = rt::spawn(accept_loop(&*built->listener, counters));
  // The spawned tasks point into `tun` and `built`, which live in this coroutine's frame; waiting
  // here keeps them alive.
  co_await stop.cancelled();
  server.abort();
  in.abort();
  out.abort();
  runner.abort();
}

}  // namespace stack_harness_detail

StackHarness::StackHarness(int tun_fd, netstack_brastack::stack::StackBuilder builder, LossyPath* loss)
    : shared_(new Shared) {
  const stack_harness_detail::Counters counters{loss, &allocations_, &packets_, &streams_};
  thread_ = std::thread([this, tun_fd, counters, builder = std::move(builder)]() mutable {
    // Must precede `started_`, since `thread_cpu_ns` reads the id without a lock once the
    // constructor returns.
    shared_->thread = ::pthread_self();
    started_ = true;
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(stack_harness_detail::body(tun_fd, std::move(builder), shared_->stop, counters));
  });
  while (!started_) std::this_thread::yield();
}

StackHarness::~StackHarness() {
  // Cancelling first lets `block_on` return; joining before the delete keeps `shared_` valid while
  // the thread uses it.
  shared_->stop.cancel();
  thread_.join();
  delete shared_;
}

std::uint64_t StackHarness::thread_cpu_ns() const {
  clockid_t clock;
  if (::pthread_getcpuclockid(shared_->thread, &clock) != 0) return 0;
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace netstack_bench
