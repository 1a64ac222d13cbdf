// The gateway's TCP egress with orphans, the kernel's TCP as two devices: one device's
// connections each send a request and their FIN with a 2 KiB receive buffer and never read, so
// every one leaves an orphan (its flow over, the stack's socket left with the rest of the
// answer behind a closed window). Its orphans hold its places at the gateway until they end,
// so they never take the sockets the other device's connections need: the other device's
// fetches are served, its oldest orphans given up for them (said at warn), and the rest end at
// the stack's own bound. A device alone has its own orphans that serve nobody (its path lost
// their packets) give way to its new fetches. An orphan that still hands the rest of a download to a
// device that is alive (reading it slowly, or pausing with its window closed while it answers
// the stack's probes) keeps its place when a new flow finds none free, whichever device opens
// that flow.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../../../tcpip-netstack/tests/support/packets.hpp"
#include "tcp_fixtures.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "transfer_load.hpp"

namespace mesh_vpn::userspace_gateway::tcp_egress_tests {
namespace orphan_places_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t CEILING = 64;
constexpr std::size_t ORPHANING = 100;  // connections of the device that never reads
constexpr std::size_t WAVE = 16;        // of them opened at once
constexpr std::size_t REQUEST_BYTES = 16 << 10;
constexpr int SMALL_RECEIVE_BUFFER = 2048;
constexpr std::size_t FETCHES = 3;
// How long a connection of the device that never reads may take to open, and a fetch to make
// progress: a connection whose SYN the stack drops for want of a socket is tried again after
// 1 and 3 s.
constexpr auto OPENING = std::chrono::seconds(5);
constexpr auto FETCH_BOUND = std::chrono::seconds(5);
// The stack's closed-window bound in this test instead of its 120 s: long enough that the
// fetches, refused ones included, are over while the orphans live, short enough to see them end.
constexpr auto CLOSED_WINDOW = std::chrono::seconds(40);
// What the orphans' end may take beyond that bound on a loaded machine.
constexpr auto GRACE = std::chrono::seconds(10);

// The ports of the device's connections that never read, one each: below the kernel's ephemeral
// ports, so that no other connection of the device shares one.
constexpr std::uint16_t NEVER_READING_PORTS = 20'000;

// `count` connections from `from` to `to` opened at once, from ports `first_port` on, each
// sending its request and its FIN once it connects: those that did so within OPENING.
std::vector<int> open_wave(const SocketAddr& to, const IpAddr& from, std::uint16_t first_port,
                           std::size_t count) {
  const auto request = pattern(REQUEST_BYTES, 7);
  const auto remote = platform::net::to_native(to);
  std::vector<int> pending;
  for (std::size_t i = 0; i < count; ++i) {
    const auto local = platform::net::to_native(SocketAddr{from, static_cast<std::uint16_t>(first_port + i)});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Before connecting, so that the window scale announced fits the buffer.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SMALL_RECEIVE_BUFFER, sizeof SMALL_RECEIVE_BUFFER);
    if (::bind(fd, local.get(), local.length) != 0 ||
        (::connect(fd, remote.get(), remote.length) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      continue;
    }
    pending.push_back(fd);
  }
  std::vector<int> opened;
  const auto until = Clock::now() + OPENING;
  while (!pending.empty() && Clock::now() < until) {
    std::vector<pollfd> polls;
    for (const int fd : pending) polls.push_back(pollfd{fd, POLLOUT, 0});
    ::poll(polls.data(), polls.size(), 100);
    pending.clear();
    for (const pollfd& polled : polls) {
      if (polled.revents == 0) {
        pending.push_back(polled.fd);
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(polled.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      const timeval bound{10, 0};
      ::setsockopt(polled.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      ::fcntl(polled.fd, F_SETFL, ::fcntl(polled.fd, F_GETFL) & ~O_NONBLOCK);
      if (error == 0 && transfer_load::send_all(polled.fd, request.data(), request.size()) &&
          ::shutdown(polled.fd, SHUT_WR) == 0) {
        opened.push_back(polled.fd);
      } else {
        ::close(polled.fd);
      }
    }
  }
  for (const int fd : pending) ::close(fd);
  return opened;
}

// The device's connections to `home`, in waves, each wave's flows over (the home has closed
// every connection it took) before the next begins, as a device that opens connections again
// and again would: until it has made `count` or a wave leaves none open (the gateway takes no
// more of them). Those still open, none of them read.
std::vector<int> open_never_reading(const home_lan::ConnectionServer& home, const IpAddr& from,
                                    std::size_t count = ORPHANING) {
  std::vector<int> open;
  for (std::size_t made = 0; made < count; made += WAVE) {
    const auto first_port = static_cast<std::uint16_t>(NEVER_READING_PORTS + made);
    const std::vector<int> wave = open_wave(home.address(), from, first_port, std::min(WAVE, count - made));
    const auto until = Clock::now() + OPENING;
    while (home.closed() < home.accepted() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t kept = left_open(wave);
    open.insert(open.end(), wave.begin(), wave.end());
    if (kept == 0) break;
  }
  return open;
}

// Waits until the receive queue of every one of `fds` is full (it holds bytes, as many as a look
// 100 ms before): the window closed on what its connection has left to send.
void until_windows_closed(const std::vector<int>& fds) {
  std::vector<int> queued(fds.size(), -1);
  const auto until = Clock::now() + OPENING;
  for (bool closed = false; !closed && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = true;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      int now = 0;
      ::ioctl(fds[k], FIONREAD, &now);
      closed = closed && now > 0 && now == queued[k];
      queued[k] = now;
    }
  }
}

// The gateway's TCP egress at CEILING, its orphans ending at CLOSED_WINDOW.
rt::Task<bool> start_rig(TcpRig& rig, const TcpWorld& world) {
  rig.orphan_closed_window = brastack::time::Duration::from_secs(CLOSED_WINDOW.count());
  co_return co_await rig.start(world.tun, std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                               TcpCapacity{.ceiling = CEILING});
}

// Whether a warn line of the log says `text` of `device`.
bool said_at_warn(test_support::CapturedLog& log, std::string_view text, std::string_view device) {
  return std::ranges::any_of(log.lines(), [&](const std::string& line) {
    return line.starts_with("WARN ") && line.find(text) != std::string::npos && line.find(device) != std::string::npos;
  });
}

TEST(GatewayTcpOrphans, ADevicesOrphansHoldItsPlacesSoAnotherDevicesFetchesAreServedAndTheyEndAtTheStacksBound) {
  // The kernel is both devices: 10.77.0.3 leaves orphans, 10.77.0.2 fetches.
  TCP_WORLD_START(world, {"10.77.0.3/24"});
  const SocketAddr echo = world.echo_v4->address();
  const IpAddr orphaning = IpAddr::v4(10, 77, 0, 3);
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  std::vector<int> orphans;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    const bool started = co_await start_rig(rig, world);
    CO_ASSERT_TRUE(started);
    (void)co_await admit_other_device(rig, 3);
    auto open = [&home = *world.echo_v4, orphaning] { return open_never_reading(home, orphaning); };
    orphans = co_await in_device(*world.device, std::move(open));
    const auto opened_at = Clock::now();
    const std::size_t sockets_before = rig.sockets->sockets_held();
    const std::size_t orphans_before = left_open(orphans);
    const std::size_t fetched = co_await whole_fetches(*world.device, echo, FETCHES, FETCH_BOUND);
    const std::size_t orphans_after = left_open(orphans);
    std::printf("%zu connections of the device that never reads open (orphans, and flows waiting for a place), "
                "the stack holding %zu sockets; %zu of %zu fetches whole, %zu of those connections open after them\n",
                orphans_before, sockets_before, fetched, FETCHES, orphans_after);
    EXPECT_EQ(fetched, FETCHES);
    // The orphans were there, and only what the fetches needed went: the device keeps its share.
    EXPECT_GE(orphans_before, CEILING);
    EXPECT_GE(orphans_after, CEILING / 2);
    // The rest end at the stack's bound, as they would without the other device: each within it
    // of its window closing, which came before the last connection opened.
    const auto until = opened_at + CLOSED_WINDOW + GRACE;
    while (left_open(orphans) > 0 && Clock::now() < until) co_await rt::sleep(100ms);
    const auto last = std::chrono::duration<double>(Clock::now() - opened_at).count();
    std::printf("%zu orphans left %.1f s after the last connection opened\n", left_open(orphans), last);
    EXPECT_EQ(left_open(orphans), 0u);
    EXPECT_TRUE(co_await holds_no_socket(rig));
  });
  for (const int fd : orphans) ::close(fd);
  EXPECT_TRUE(said_at_warn(log, "oldest orphan", "10.77.0.3"))
      << "the orphans given up for the other device's fetches are said";
}

// A device alone at the gateway fills every place with its orphans, then, once their windows have
// closed, its path loses their packets, so that they come to serve nobody once the device leaves
// the stack's probes unanswered, and fetches: from then on each fetch takes the place of its own
// oldest orphan at once (said at warn), instead of being refused or made to wait until an orphan
// ends at the stack's bound.
TEST(GatewayTcpOrphans, ALoneDevicesOrphansThatServeNobodyGiveTheirPlacesToItsOwnNewFetches) {
  TCP_WORLD_START(world);
  const SocketAddr echo = world.echo_v4->address();
  const IpAddr device = IpAddr::v4(10, 77, 0, 2);
  constexpr std::size_t LONE_FETCHES = 10;
  test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
  std::vector<int> orphans;
  test_support::run_current_thread([&]() -> rt::Task<void> {
    TcpRig rig;
    bool path_lost = false;
    rig.lost_from_device = [&path_lost](const std::vector<std::uint8_t>& packet) {
      const auto segment = netstack_test::parse_tcp(packet);
      return path_lost && segment && segment->source.port >= NEVER_READING_PORTS &&
             segment->source.port < NEVER_READING_PORTS + ORPHANING;
    };
    const bool started = co_await start_rig(rig, world);
    CO_ASSERT_TRUE(started);
    auto open = [&home = *world.echo_v4, device] {
      std::vector<int> fds = open_never_reading(home, device, CEILING);
      until_windows_closed(fds);
      return fds;
    };
    orphans = co_await in_device(*world.device, std::move(open));
    path_lost = true;
    const std::size_t orphans_before = left_open(orphans);
    // Until the first of them serves nobody, the fetches find every place taken.
    const auto until = Clock::now() + CLOSED_WINDOW / 2;
    bool first = false;
    while (!first && Clock::now() < until)
      first = co_await whole_fetches(*world.device, echo, 1, FETCH_BOUND) == 1;
    CO_ASSERT_TRUE(first);
    const std::size_t fetched = co_await whole_fetches(*world.device, echo, LONE_FETCHES, FETCH_BOUND);
    std::printf("%zu of %zu connections that never read open; %zu of %zu fetches whole, %zu connections open "
                "after them\n",
                orphans_before, orphans.size(), fetched, LONE_FETCHES, left_open(orphans));
    EXPECT_GE(orphans.size(), CEILING);
    EXPECT_EQ(fetched, LONE_FETCHES);
  });
  for (const int fd : orphans) ::close(fd);
  EXPECT_TRUE(said_at_warn(log, "is reset for its new flow", "10.77.0.2"))
      << "the orphans given up for the device's own fetches are said";
}

// How the device reads the download that becomes an orphan once the home has closed its side.
enum class Reading : std::uint8_t {
  // At full speed, then its last TAIL_BYTES at TAIL_RATE bytes a second: slower than the
  // gateway's stack hands over what it holds, so the orphan hands its data over for seconds.
  SlowTail,
  // At full speed, except that PAUSE_BEFORE_END bytes before the end its reader stops for
  // PAUSE, its window closed while the stack probes it, then reads on.
  Pause,
};

constexpr std::uint32_t DOWNLOAD_BYTES = 4 << 20;
constexpr std::uint32_t TAIL_BYTES = 900'000;
constexpr std::size_t TAIL_RATE = 64 << 10;
constexpr std::size_t TAIL_READ = 8 << 10;
constexpr std::uint32_t PAUSE_BEFORE_END = 800'000;
constexpr auto PAUSE = std::chrono::seconds(4);
// The device's receive buffer, fixed so that the rest waits in the gateway, not in the kernel.
constexpr int TAIL_RECEIVE_BUFFER = 64 << 10;
// The gateway's TCP places, one of them the download's.
constexpr std::size_t PLACES = 8;

struct Download {
  std::size_t received = 0;
  bool whole = false;
  int error = 0;  // of the receive that ended it, if one failed
};

// The download from `from`, read as `reading` says; `slowed` is set when the slow reading or
// the pause begins.
Download read_download(const SocketAddr& server, const IpAddr& from, Reading reading,
                       std::atomic<bool>& slowed) {
  namespace load = transfer_load;
  Download download;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &TAIL_RECEIVE_BUFFER, sizeof TAIL_RECEIVE_BUFFER);
  const timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const auto local = platform::net::to_native(SocketAddr{from, 0});
  const auto remote = platform::net::to_native(server);
  const load::Transfer transfer{load::Kind::Download, DOWNLOAD_BYTES, 11};
  std::uint8_t header[load::transfer_load_detail::HEADER] = {static_cast<std::uint8_t>(transfer.kind)};
  load::transfer_load_detail::put_u32(header + 1, transfer.size);
  load::transfer_load_detail::put_u32(header + 5, transfer.seed);
  if (::bind(fd, local.get(), local.length) != 0 || ::connect(fd, remote.get(), remote.length) != 0 ||
      !load::send_all(fd, header, sizeof header) || ::shutdown(fd, SHUT_WR) != 0) {
    download.error = errno;
    ::close(fd);
    return download;
  }
  std::vector<std::uint8_t> received(DOWNLOAD_BYTES);
  const std::size_t slows_at =
      DOWNLOAD_BYTES - (reading == Reading::SlowTail ? TAIL_BYTES : PAUSE_BEFORE_END);
  std::optional<Clock::time_point> tail_began;
  while (download.received < received.size()) {
    if (download.received >= slows_at && !tail_began) {
      tail_began = Clock::now();
      slowed = true;
      if (reading == Reading::Pause) std::this_thread::sleep_for(PAUSE);
    }
    const bool in_tail = tail_began && reading == Reading::SlowTail;
    std::size_t wanted = std::min(in_tail ? TAIL_READ : received.size(), received.size() - download.received);
    if (!tail_began) wanted = std::min(wanted, slows_at - download.received);
    const ssize_t n = ::recv(fd, received.data() + download.received, wanted, 0);
    if (n <= 0) {
      download.error = n < 0 ? errno : 0;
      break;
    }
    download.received += static_cast<std::size_t>(n);
    if (in_tail) {
      const std::size_t tail_read = download.received - slows_at;
      std::this_thread::sleep_until(*tail_began + std::chrono::microseconds(tail_read * 1'000'000 / TAIL_RATE));
    }
  }
  ::close(fd);
  download.whole = download.received == received.size() && received == load::transfer_bytes(transfer);
  return download;
}

struct SlowReaderCase {
  const char* name;
  Reading reading;
  bool others_hold;  // the other places are held by another device (else by the downloading device)
};

// The gateway's 8 places: a device (10.77.0.2) downloads into one of them while 7 connections of
// another device (10.77.0.3), or of the downloading device itself, hold the others open. Some
// seconds into the download's slow tail, or into a pause of its reader (its window closed,
// answering the stack's probes), when the home has long closed its side, the holder of the 7
// opens one more flow: it waits, or is refused, or is served by a holder that serves nobody,
// but never by the download, whose device is alive: the download arrives whole.
TEST(GatewayTcpOrphans, AnOrphanWhoseDeviceIsAliveKeepsItsPlaceWhenANewFlowFindsNone) {
  TCP_WORLD_START(world, {"10.77.0.3/24"});
  auto holding = home_lan::ConnectionServer::holding(*world.lan);
  auto downloads = transfer_load::start_server(*world.lan, {world.lan->lan_ipv4(), 0});
  ASSERT_TRUE(holding && downloads);
  // When the new flow comes: past the 2 s after which the gateway once took an orphan whose
  // device took nothing to serve nobody.
  constexpr auto INTO_SLOWING = std::chrono::seconds(3);
  const IpAddr reader = IpAddr::v4(10, 77, 0, 2);
  const SlowReaderCase cases[] = {
      {"a slow tail; another device holds the other places", Reading::SlowTail, true},
      {"a slow tail; the downloading device holds the other places", Reading::SlowTail, false},
      {"a paused reader; another device holds the other places", Reading::Pause, true},
      {"a paused reader; the downloading device holds the other places", Reading::Pause, false},
  };
  for (const SlowReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IpAddr holder = c.others_hold ? IpAddr::v4(10, 77, 0, 3) : reader;
    const std::size_t held_before = holding->accepted();
    test_support::CapturedLog log("mesh_vpn::userspace_gateway=warn");
    std::vector<int> held;
    test_support::run_current_thread([&]() -> rt::Task<void> {
      TcpRig rig;
      const bool started = co_await rig.start(::dup(world.tun), std::vector<IpAddr>(1, world.lan->lan_ipv4()),
                                              TcpCapacity{.ceiling = PLACES});
      CO_ASSERT_TRUE(started);
      (void)co_await admit_other_device(rig, 3);
      auto open_held = [to = holding->address(), holder] {
        std::vector<int> fds;
        for (std::size_t k = 0; k + 1 < PLACES; ++k) fds.push_back(kernel_connect(to, holder));
        return fds;
      };
      held = co_await in_device(*world.device, std::move(open_held));
      CO_ASSERT_TRUE(std::count(held.begin(), held.end(), -1) == 0);
      for (int wait = 0; wait < 2000 && holding->accepted() < held_before + PLACES - 1; ++wait) {
        co_await rt::sleep(10ms);
      }
      CO_ASSERT_EQ(holding->accepted(), held_before + PLACES - 1);
      auto slowed = std::make_shared<std::atomic<bool>>(false);
      auto download = [to = downloads->address(), reader, reading = c.reading, slowed] {
        return read_download(to, reader, reading, *slowed);
      };
      auto downloading = rt::spawn(in_device(*world.device, std::move(download)));
      for (int wait = 0; wait < 3000 && !*slowed; ++wait) co_await rt::sleep(10ms);
      CO_ASSERT_TRUE(slowed->load());
      co_await rt::sleep(INTO_SLOWING);
      auto open_one_more = [to = holding->address(), holder] { return kernel_connect(to, holder); };
      held.push_back(co_await in_device(*world.device, std::move(open_one_more)));
      auto joined = co_await std::move(downloading);
      CO_ASSERT_TRUE(joined.has_value());
      const Download& got = *joined;
      std::printf("%zu of %u bytes downloaded (receive error %d); the new flow %s\n", got.received,
                  DOWNLOAD_BYTES, got.error,
                  holding->accepted() > held_before + PLACES - 1 ? "served" : "not served");
      EXPECT_TRUE(got.whole);
    });
    for (const int fd : held) {
      if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(said_at_warn(log, "orphan", "10.77.0.2")) << "the download's orphan was given up";
  }
}

}  // namespace
}  // namespace orphan_places_test
}  // namespace mesh_vpn::userspace_gateway::tcp_egress_tests
