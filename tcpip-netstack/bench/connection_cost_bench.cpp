// The stack's own cost of a connection, without a kernel or a second thread: a scripted
// device opens a connection through the packet pipe, sends a request and its FIN, waits for
// the stack's FIN and acknowledges it, while the stack's caller reads each stream to its end
// and drops it, as the path benchmark's server does. Beside it, 0 or 100 idle connections
// show what each live connection adds to the cost of a new one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "../tests/support/packets.hpp"
#include "netstack_brastack/stack.hpp"
#include "platform/runtime/runtime.hpp"

namespace netstack_bench {
namespace connection_cost_bench {

namespace rt = platform::runtime;
using namespace netstack_test;
using netstack_brastack::stack::StackBuilder;
using netstack_brastack::tcp::TcpStream;

rt::Task<void> serve(TcpStream stream) {
  std::vector<std::uint8_t> buffer(4096);
  while ((co_await stream.read(buffer)).value_or(0) > 0) {
  }
}

rt::Task<void> accept_all(netstack_brastack::tcp::TcpListener* listener) {
  while (auto stream = co_await listener->accept()) rt::spawn(serve(std::move(*stream))).detach();
}

// The device's side of one connection.
struct Device {
  netstack_brastack::stack::StackSink* sink;
  netstack_brastack::stack::StackStream* stream;
  SocketAddress address;
  tcp::SeqNumber next{1000};
  tcp::SeqNumber acked{};

  rt::Task<bool> send(tcp::Control control, std::span<const std::uint8_t> payload = {}) {
    tcp::Repr repr;
    repr.control = control;
    repr.seq_number = next;
    repr.ack_number = acked;
    repr.window_len = 65535;
    repr.payload = payload;
    auto packet = tcp_packet(address, HOME, repr);
    auto sent = co_await sink->send(std::move(packet));
    next = next + payload.size() + (control == tcp::Control::Fin ? 1 : 0);
    co_return sent.has_value();
  }
  // The stack's next segment to this device with the given control.
  rt::Task<std::optional<SegmentOut>> expect(tcp::Control control) {
    for (;;) {
      auto packet = co_await stream->next();
      if (!packet) co_return std::nullopt;
      auto segment = parse_tcp(*packet);
      if (segment && segment->destination == address && segment->repr.control == control) co_return segment;
    }
  }
  rt::Task<bool> open() {
    auto syn = syn_repr(next.value());
    auto packet = tcp_packet(address, HOME, syn);
    if (!co_await sink->send(std::move(packet))) co_return false;
    auto syn_ack = co_await expect(tcp::Control::Syn);
    if (!syn_ack) co_return false;
    next = next + 1;
    acked = syn_ack->repr.seq_number + 1;
    co_return co_await send(tcp::Control::None);
  }
  // A request, its FIN, the stack's FIN, the last ACK.
  rt::Task<bool> exchange_and_close() {
    static constexpr std::uint8_t REQUEST[9] = {'C'};
    if (!co_await send(tcp::Control::Fin, REQUEST)) co_return false;
    auto fin = co_await expect(tcp::Control::Fin);
    if (!fin) co_return false;
    acked = fin->repr.seq_number + 1;
    co_return co_await send(tcp::Control::None);
  }
};

rt::Task<void> run(benchmark::State* state, int idle) {
  // The gateway's settings.
  auto built = std::move(StackBuilder()
                             .device_mtu(1500)
                             .stack_queue_capacity(512)
                             .tcp_queue_capacity(512)
                             .tcp_socket_limit(1024)
                             .stream_buffer_capacities(32768, 32768)
                             .socket_buffer_capacities(393216, 819200)
                             .enable_tcp(true)
                             .enable_udp(true))
                   .build();
  if (!built) std::abort();
  auto runner = rt::spawn(std::move(*built->runner));
  auto server = rt::spawn(accept_all(&*built->listener));
  auto& sink = built->stack.sink();
  auto& stream = built->stack.stream();
  std::vector<Device> idle_devices;
  for (int i = 0; i < idle; ++i) {
    idle_devices.push_back(Device{&sink, &stream, {DEVICE.ip, static_cast<std::uint16_t>(2000 + i)}});
    if (!co_await idle_devices.back().open()) state->SkipWithError("an idle connection failed");
  }
  std::uint16_t port = 10000;
  std::size_t connections = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : *state) {
    Device device{&sink, &stream, {DEVICE.ip, port++}};
    if (port == 0) port = 10000;
    if (!co_await device.open() || !co_await device.exchange_and_close()) {
      state->SkipWithError("a connection failed");
      break;
    }
    ++connections;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state->counters["conn_per_s"] = static_cast<double>(connections) / seconds;
  state->counters["us_per_conn"] = seconds * 1e6 / static_cast<double>(connections);
  server.abort();
  runner.abort();
}

void connection_cost(benchmark::State& state) {
  auto runtime = rt::Runtime::current_thread();
  runtime.block_on(run(&state, static_cast<int>(state.range(0))));
}

BENCHMARK(connection_cost)->Name("stack/in_process_connections")->Arg(0)->Arg(100)->ArgName("idle");

}  // namespace connection_cost_bench
}  // namespace netstack_bench
