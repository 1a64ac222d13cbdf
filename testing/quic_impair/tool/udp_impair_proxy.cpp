// udp-impair-proxy: forwards UDP datagrams to a target through a simulated path, both ways,
// for manual runs and benchmarks against programs that cannot be given a fault-injecting
// socket.
//
//   udp-impair-proxy --target 127.0.0.1:4433 --listen 127.0.0.1:4434 --delay 20ms
//                    --loss 0.01 --reorder 0.05 --reorder-delay 5ms --rate 20mbit --queue 100000
//
// With --hops N the figures describe a whole path of N such proxies in series and this one
// carries its share (see quic_impair/path_split.hpp). Prints "listening on <address>" once
// ready and runs until SIGTERM or SIGINT, then prints what each direction did with the
// datagrams it was offered:
//   toward-target offered=N delivered=N lost=N reordered=N duplicated=N dropped=N
//   toward-client offered=N ...

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/net/ip.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic_impair/impairment_proxy.hpp"
#include "quic_impair/path_split.hpp"

namespace udp_impair_proxy_tool {

using quic_impair::SocketAddress;

// A number followed by one of the units, each a multiplier of the base unit.
template <std::size_t N>
std::optional<double> parse_with_unit(const std::string& text, const std::pair<const char*, double> (&units)[N]) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || value < 0) return std::nullopt;
  const std::string unit(end, text.data() + text.size());
  for (const auto& [name, scale] : units) {
    if (unit == name) return value * scale;
  }
  return std::nullopt;
}

std::optional<platform::Duration> parse_duration(const std::string& text) {
  static const std::pair<const char*, double> UNITS[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  const auto nanos = parse_with_unit(text, UNITS);
  if (!nanos || *nanos > 1e15) return std::nullopt;
  return platform::Duration(static_cast<platform::Duration::rep>(*nanos));
}

// Bytes per second; "0" is unlimited.
std::optional<std::uint64_t> parse_rate(const std::string& text) {
  static const std::pair<const char*, double> UNITS[] = {
      {"", 1}, {"bit", 1.0 / 8}, {"kbit", 1e3 / 8}, {"mbit", 1e6 / 8}, {"gbit", 1e9 / 8}};
  const auto rate = parse_with_unit(text, UNITS);
  if (!rate || *rate > 1e12) return std::nullopt;
  return static_cast<std::uint64_t>(*rate);
}

void print_direction(const char* name, const quic_sim::LinkStats& stats) {
  std::printf("%s offered=%llu delivered=%llu lost=%llu reordered=%llu duplicated=%llu dropped=%llu\n", name,
              static_cast<unsigned long long>(stats.offered), static_cast<unsigned long long>(stats.delivered),
              static_cast<unsigned long long>(stats.lost), static_cast<unsigned long long>(stats.reordered),
              static_cast<unsigned long long>(stats.duplicated),
              static_cast<unsigned long long>(stats.dropped_mtu + stats.dropped_queue + stats.dropped_down));
}

// Binds inside the runtime and hands the proxy to the waiting thread, then forwards until
// the process ends.
platform::runtime::Task<void> serve(quic_impair::ProxyConfig config,
                                    std::promise<std::optional<quic_impair::ImpairmentProxy>>& bound) {
  auto proxy = quic_impair::ImpairmentProxy::bind(config);
  if (!proxy) {
    std::fprintf(stderr, "udp-impair-proxy: cannot listen on %s: %s\n", veltra_proto::to_string(config.listen).c_str(),
                 proxy.error().message().c_str());
    bound.set_value(std::nullopt);
    co_return;
  }
  bound.set_value(*proxy);
  co_await proxy->run();
}

// Runs the proxy on a thread of its own until SIGTERM or SIGINT, then prints its counts.
int run(const quic_impair::ProxyConfig& config) {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  // Blocked before the runtime's thread starts, so only this thread takes them.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::promise<std::optional<quic_impair::ImpairmentProxy>> bound;
  auto binding = bound.get_future();
  std::thread([&config, &bound] {
    auto runtime = platform::runtime::Runtime::current_thread();
    runtime.block_on(serve(config, bound));
  }).detach();
  const std::optional<quic_impair::ImpairmentProxy> proxy = binding.get();
  if (!proxy) return 1;
  std::printf("listening on %s, forwarding to %s\n", veltra_proto::to_string(proxy->local_addr()).c_str(),
              veltra_proto::to_string(config.target).c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopping, &signal);
  const quic_impair::ProxyStats stats = proxy->stats();
  print_direction("toward-target", stats.toward_target);
  print_direction("toward-client", stats.toward_client);
  std::fflush(stdout);
  // The runtime's thread is still forwarding: end without unwinding it.
  ::_exit(0);
}

}  // namespace udp_impair_proxy_tool

int main(int argc, char** argv) {
  using namespace udp_impair_proxy_tool;
  CLI::App app{"Forwards UDP datagrams to a target through a simulated path (the same impairments both ways)."};
  std::string target;
  std::string listen = "127.0.0.1:0";
  std::string delay = "0ms";
  std::string reorder_delay = "0ms";
  std::string rate = "0";
  std::uint64_t queue = 1'000'000;
  double loss = 0;
  double reorder = 0;
  double duplicate = 0;
  std::optional<std::size_t> mtu;
  std::uint64_t seed = 1;
  unsigned hops = 1;
  app.add_option("--target", target, "where datagrams go, e.g. 127.0.0.1:4433 or [::1]:4433")->required();
  app.add_option("--listen", listen, "the proxy's own address; port 0 picks one")->capture_default_str();
  app.add_option("--delay", delay, "one-way delay, e.g. 20ms")->capture_default_str();
  app.add_option("--loss", loss, "probability that a datagram is lost")->check(CLI::Range(0.0, 1.0));
  app.add_option("--reorder", reorder, "probability that a datagram is held back")->check(CLI::Range(0.0, 1.0));
  app.add_option("--reorder-delay", reorder_delay, "how long a held-back datagram waits")->capture_default_str();
  app.add_option("--duplicate", duplicate, "probability that a datagram arrives twice")->check(CLI::Range(0.0, 1.0));
  app.add_option("--rate", rate, "bottleneck rate: bytes per second, or e.g. 20mbit; 0 is unlimited")
      ->capture_default_str();
  app.add_option("--queue", queue, "bottleneck queue in bytes")->capture_default_str();
  app.add_option("--mtu", mtu, "larger datagrams are dropped");
  app.add_option("--seed", seed, "seed of every random draw")->capture_default_str();
  app.add_option("--hops", hops, "the figures are a whole path of this many proxies in series; this one is one hop")
      ->check(CLI::Range(1u, 16u))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const auto target_address = platform::net::parse_socket_addr_padded_port(target);
  const auto listen_address = platform::net::parse_socket_addr_padded_port(listen);
  const auto one_way = parse_duration(delay);
  const auto held_back = parse_duration(reorder_delay);
  const auto bytes_per_second = parse_rate(rate);
  if (!target_address || !listen_address || !one_way || !held_back || !bytes_per_second) {
    std::fprintf(stderr, "udp-impair-proxy: bad %s\n",
                 !target_address ? "--target" : !listen_address ? "--listen" : !one_way ? "--delay"
                                             : !held_back       ? "--reorder-delay"
                                                                : "--rate");
    return 2;
  }
  const quic_sim::LinkConfig whole{.delay = *one_way,
                                  .rate = *bytes_per_second,
                                  .queue_limit = queue,
                                  .loss = loss,
                                  .reorder = reorder,
                                  .reorder_delay = *held_back,
                                  .duplicate = duplicate,
                                  .mtu = mtu};
  const quic_sim::LinkConfig hop = quic_impair::hop_of(whole, hops);
  return run({.listen = *listen_address, .target = *target_address, .toward_target = hop, .toward_client = hop, .seed = seed});
}
