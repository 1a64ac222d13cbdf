// What becomes of a connection once its stream lets go: an abort resets it at once, also
// while the egress is full; a dropped stream's connection is reset when the device sends
// more, when the device keeps its window closed on the rest too long, or when it never
// sends its FIN. What the stream's owner leaves with the socket is kept until the socket ends
// (given up, or in TIME-WAIT), and the owner may give the connection up once the stream is gone.
// The connection serves its device while data or its FIN is left and the device is alive; the
// owner may ask.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/device_peer.hpp"
#include "../support/run.hpp"
#include "brastack/socket/tcp.hpp"
#include "test_support/co_assert.hpp"

namespace netstack_test {
namespace let_go_test {

namespace rt = platform::runtime;
using netstack_brastack::stack::StackBuilder;

// The next segment the stack sends to `device`'s port, skipping the others'; nothing when
// none comes before `until` (virtual time).
Task<std::optional<SegmentOut>> next_to(StackStream& stream, const SocketAddress& device,
                                        platform::Instant until) {
  while (rt::now() < until) {
    auto segment = co_await rt::timeout(until - rt::now(), next_segment(stream));
    if (!segment || !*segment) co_return std::nullopt;
    if ((*segment)->destination == device) co_return std::move(**segment);
  }
  co_return std::nullopt;
}

// The first segment with `control` the stack sends to `device`, skipping its others.
Task<std::optional<SegmentOut>> first_to(StackStream& stream, const SocketAddress& device, tcp::Control control,
                                         platform::Instant until) {
  for (;;) {
    auto segment = co_await next_to(stream, device, until);
    if (!segment || segment->repr.control == control) co_return segment;
  }
}

Task<void> abort_while_the_egress_is_full() {
  // Room for four packets towards the device, which reads none for now.
  auto built = build_stack(std::move(StackBuilder().stack_queue_capacity(4)));
  auto runner = rt::spawn(std::move(*built.runner));
  auto& out = built.stack.stream();
  DeviceConnection first{&built.stack.sink(), &out};
  DeviceConnection second{&built.stack.sink(), &out, {DEVICE.ip, static_cast<std::uint16_t>(DEVICE.port + 1)}};
  CO_ASSERT_TRUE(co_await first.open());
  CO_ASSERT_TRUE(co_await second.open());
  auto aborted = co_await built.listener->accept();
  auto other = co_await built.listener->accept();
  CO_ASSERT_TRUE(aborted && other);
  const std::vector<std::uint8_t> bytes(20000, 'a');
  auto written = co_await aborted->write_all(bytes);
  CO_ASSERT_TRUE(written);
  co_await rt::sleep(std::chrono::milliseconds(1));
  const auto control = aborted->control();
  std::move(*aborted).abort();
  co_await rt::sleep(std::chrono::milliseconds(1));
  // The other stream keeps the service busy while nothing can leave.
  written = co_await other->write_all(platform::as_bytes(std::string("x")));
  CO_ASSERT_TRUE(written);
  co_await rt::sleep(std::chrono::milliseconds(1));
  // Once the device reads, the reset goes out, and the socket with it.
  auto reset = co_await first_to(out, first.device, tcp::Control::Rst, rt::now() + std::chrono::seconds(60));
  CO_ASSERT_TRUE(reset);
  EXPECT_FALSE(control->socket_slot);
  runner.abort();
}

TEST(StackLetGo, AnAbortResetsTheConnectionAndFreesItsSocketEvenWhileTheEgressIsFull) {
  run_virtual(abort_while_the_egress_is_full);
}

// What the device does once the stream's owner dropped it: it sends more, as an upload goes
// on after the far side closed; or its application reads nothing and keeps its window
// closed on what the stream wrote, answering every probe, now and then opening its window
// on the rest and taking none of it, as a kernel whose buffer is full does; or it takes
// everything and the stack's FIN but never sends its own, answering every keep-alive.
enum class Device : std::uint8_t {
  SendsMore,
  KeepsItsWindowClosed,
  OpensItsWindowOnNothing,
  NeverSendsItsFin
};

struct DropCase {
  const char* name;
  Device device;
  std::chrono::seconds reset_after;  // from the drop
};

Task<void> after_the_stream_dropped(DropCase c) {
  // How often a device that opens its window on nothing does so.
  constexpr auto REOPEN_EVERY = std::chrono::seconds(30);
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  auto& out = built.stack.stream();
  DeviceConnection device{&built.stack.sink(), &out};
  CO_ASSERT_TRUE(co_await device.open(), c.name);
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream, c.name);
  const auto control = stream->control();
  auto closed = device.segment();
  closed.window_len = 0;
  const std::vector<std::uint8_t> bytes(50000, 'r');
  switch (c.device) {
    case Device::SendsMore: {
      co_await device.send_data("request");
      std::vector<std::uint8_t> buffer(64);
      EXPECT_EQ(co_await stream->read(buffer), 7u) << c.name;
      break;
    }
    case Device::KeepsItsWindowClosed:
    case Device::OpensItsWindowOnNothing: {
      co_await device.send(closed);
      auto written = co_await stream->write_all(bytes);
      CO_ASSERT_TRUE(written, c.name);
      break;
    }
    case Device::NeverSendsItsFin: {
      auto written = co_await stream->write_all(platform::as_bytes(std::string("answer")));
      CO_ASSERT_TRUE(written, c.name);
      break;
    }
  }
  stream.reset();
  const auto dropped_at = rt::now();
  const auto until = dropped_at + std::chrono::minutes(10);
  if (c.device == Device::SendsMore) {
    // The stack closes in order; then more data comes that nothing will read.
    auto fin = co_await first_to(out, device.device, tcp::Control::Fin, until);
    CO_ASSERT_TRUE(fin, c.name);
    co_await device.send_data("more of the upload");
  }
  auto next_reopen = dropped_at + REOPEN_EVERY;
  std::optional<SegmentOut> reset;
  while (!reset) {
    auto segment = co_await next_to(out, device.device, until);
    CO_ASSERT_TRUE(segment, c.name);
    if (segment->repr.control == tcp::Control::Rst) {
      reset = std::move(segment);
      continue;
    }
    switch (c.device) {
      case Device::SendsMore: break;
      case Device::KeepsItsWindowClosed: co_await device.send(closed); break;
      case Device::OpensItsWindowOnNothing: {
        if (rt::now() < next_reopen) {
          co_await device.send(closed);
          break;
        }
        // As much as is left: all of it goes out, and the device drops it.
        auto open = closed;
        open.window_len = static_cast<std::uint16_t>(bytes.size());
        co_await device.send(open);
        next_reopen = rt::now() + REOPEN_EVERY;
        break;
      }
      case Device::NeverSendsItsFin: {
        // Everything in order is taken; a keep-alive lies below what was taken.
        if (segment->repr.seq_number == device.acked) {
          device.acked =
              device.acked + segment->payload.size() + (segment->repr.control == tcp::Control::Fin ? 1 : 0);
        }
        co_await device.send(device.segment());
        break;
      }
    }
  }
  const auto waited = rt::now() - dropped_at;
  EXPECT_GE(waited, c.reset_after) << c.name;
  EXPECT_LE(waited, c.reset_after + std::chrono::seconds(1)) << c.name;
  // At SND.NXT, which is what the device took unless data it dropped is still in flight.
  EXPECT_GE(reset->repr.seq_number, device.acked) << c.name;
  if (c.device != Device::OpensItsWindowOnNothing) EXPECT_EQ(reset->repr.seq_number, device.acked) << c.name;
  co_await rt::sleep(std::chrono::milliseconds(1));
  EXPECT_FALSE(control->socket_slot) << c.name;
  runner.abort();
}

TEST(StackLetGo, ADroppedStreamsConnectionIsResetWhenTheDeviceSendsMoreOrKeepsItsWindowClosed) {
  // New data for an application that let go is answered with a reset at once (RFC 1122
  // section 4.2.2.13); a window kept closed on what it wrote, after the bound a kernel keeps
  // for an orphan, counted from when the window closed however often it opens on nothing;
  // and a FIN that never comes, after the bound a kernel keeps an orphan in FIN-WAIT-2.
  const auto seconds = [](brastack::time::Duration bound) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::microseconds(bound.total_micros()));
  };
  const auto closed_window = seconds(brastack::socket::tcp::ORPHAN_CLOSED_WINDOW_LIMIT);
  const DropCase cases[] = {
      {"the device sends more", Device::SendsMore, std::chrono::seconds(0)},
      {"the device keeps its window closed", Device::KeepsItsWindowClosed, closed_window},
      {"the device opens its window now and then on nothing", Device::OpensItsWindowOnNothing, closed_window},
      {"the device never sends its FIN", Device::NeverSendsItsFin,
       seconds(brastack::socket::tcp::ORPHAN_FIN_WAIT_2_LIMIT)},
  };
  for (const DropCase& c : cases) {
    run_virtual([c] { return after_the_stream_dropped(c); });
  }
}

// How a connection whose stream let go ends: the stack gives it up when its window stays
// closed, it closes in order and waits in TIME-WAIT, or its owner gives it up.
enum class SocketEnd : std::uint8_t { ClosedWindowBound, TimeWait, GivenUp };

struct KeepCase {
  const char* name;
  SocketEnd end;
};

Task<void> kept_until_the_socket_ends(KeepCase c) {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  auto& out = built.stack.stream();
  DeviceConnection device{&built.stack.sink(), &out};
  CO_ASSERT_TRUE(co_await device.open(), c.name);
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream, c.name);
  const auto control = stream->control();
  const netstack_brastack::tcp::TcpSocketHandle handle = stream->socket_handle();
  auto kept = std::make_shared<int>(0);
  const std::weak_ptr<int> seen = kept;
  handle.keep_until_closed(std::move(kept));
  auto closed = device.segment();
  closed.window_len = 0;
  if (c.end == SocketEnd::TimeWait) {
    auto written = co_await stream->write_all(platform::as_bytes(std::string("answer")));
    CO_ASSERT_TRUE(written, c.name);
  } else {
    co_await device.send(closed);
    auto written = co_await stream->write_all(std::vector<std::uint8_t>(50000, 'r'));
    CO_ASSERT_TRUE(written, c.name);
  }
  stream.reset();
  const auto until = rt::now() + std::chrono::minutes(10);
  switch (c.end) {
    case SocketEnd::ClosedWindowBound: {
      for (;;) {
        auto segment = co_await next_to(out, device.device, until);
        CO_ASSERT_TRUE(segment, c.name);
        if (segment->repr.control == tcp::Control::Rst) break;
        EXPECT_FALSE(seen.expired()) << c.name << ": dropped while the orphan lives";
        co_await device.send(closed);
      }
      break;
    }
    case SocketEnd::TimeWait: {
      // The device takes everything, the stack's FIN with it, and sends its own.
      bool fin = false;
      while (!fin) {
        auto segment = co_await next_to(out, device.device, until);
        CO_ASSERT_TRUE(segment, c.name);
        if (segment->repr.seq_number != device.acked) continue;
        fin = segment->repr.control == tcp::Control::Fin;
        device.acked = device.acked + segment->payload.size() + (fin ? 1 : 0);
        if (!fin) co_await device.send(device.segment());
      }
      EXPECT_FALSE(seen.expired()) << c.name << ": dropped before the close";
      co_await device.send_data("", tcp::Control::Fin);
      break;
    }
    case SocketEnd::GivenUp: {
      co_await rt::sleep(std::chrono::seconds(1));
      EXPECT_FALSE(seen.expired()) << c.name << ": dropped while the orphan lives";
      handle.give_up();
      // Its end is certain: what was left with it goes at once, before its reset.
      EXPECT_TRUE(seen.expired()) << c.name;
      auto reset = co_await first_to(out, device.device, tcp::Control::Rst, rt::now() + std::chrono::seconds(1));
      EXPECT_TRUE(reset) << c.name << ": no reset at once";
      break;
    }
  }
  co_await rt::sleep(std::chrono::milliseconds(1));
  EXPECT_TRUE(seen.expired()) << c.name;
  // In TIME-WAIT the socket is still there; otherwise it is gone, and what is left with it
  // now goes at once.
  EXPECT_EQ(control->socket_slot.has_value(), c.end == SocketEnd::TimeWait) << c.name;
  auto late = std::make_shared<int>(0);
  const std::weak_ptr<int> late_seen = late;
  handle.keep_until_closed(std::move(late));
  EXPECT_TRUE(late_seen.expired()) << c.name;
  runner.abort();
}

TEST(StackLetGo, WhatTheOwnerLeavesWithTheSocketIsKeptUntilTheSocketEnds) {
  const KeepCase cases[] = {
      {"the device keeps its window closed until the stack's bound", SocketEnd::ClosedWindowBound},
      {"the connection closes in order and waits in TIME-WAIT", SocketEnd::TimeWait},
      {"the owner gives the connection up", SocketEnd::GivenUp},
  };
  for (const KeepCase& c : cases) {
    run_virtual([c] { return kept_until_the_socket_ends(c); });
  }
}

// The device opens its window, takes `count` bytes of the stack's data in order (or all of it
// and the stack's FIN, when `to_the_end`), and closes its window again.
Task<bool> take(DeviceConnection& device, std::size_t count, bool to_the_end) {
  auto open = device.segment();
  open.window_len = static_cast<std::uint16_t>(to_the_end ? 65535 : count);
  co_await device.send(open);
  std::size_t taken = 0;
  bool fin = false;
  while (to_the_end ? !fin : taken < count) {
    auto segment = co_await next_segment(*device.stream);
    if (!segment) co_return false;
    if (segment->repr.seq_number != device.acked) continue;
    fin = segment->repr.control == tcp::Control::Fin;
    taken += segment->payload.size();
    device.acked = device.acked + segment->payload.size() + (fin ? 1 : 0);
  }
  auto closed = device.segment();
  closed.window_len = 0;
  co_await device.send(closed);
  // The stack takes the acknowledgement in.
  co_await rt::sleep(std::chrono::milliseconds(1));
  co_return true;
}

// What the device does with the rest of the answer once the stream let go of it.
enum class Peer : std::uint8_t {
  KeepsItsWindowClosed,      // reads nothing, answering every probe with its window closed
  ReadsSlowly,               // takes a part every PART_EVERY, answering every probe between
  TakesEverything,           // takes the rest and the FIN at once
  Vanishes,                  // answers nothing, its window closed
  VanishesWithDataInFlight,  // answers nothing, its window open on the rest
};

struct ServesCase {
  const char* name;
  Peer peer;
  // The connection serves its device until the device has taken the rest or the stack gives the
  // connection up at its own bound; else it serves nobody long before that.
  bool serves_to_the_end;
};

constexpr std::size_t ANSWER = 20'000;
constexpr std::size_t PART = 4'096;
constexpr auto PART_EVERY = std::chrono::seconds(10);

// The device's side until the connection ends for it: when it took the stack's FIN, or when the
// stack reset the connection.
Task<std::optional<platform::Instant>> device_side(DeviceConnection& device, Peer peer) {
  const auto until = rt::now() + std::chrono::minutes(10);
  if (peer == Peer::TakesEverything) {
    if (!co_await take(device, 0, true)) co_return std::nullopt;
    co_return rt::now();
  }
  auto closed = device.segment();
  closed.window_len = 0;
  std::size_t taken = 0;
  auto next_part = rt::now() + PART_EVERY;
  while (rt::now() < until) {
    if (peer == Peer::ReadsSlowly && rt::now() >= next_part) {
      const bool last = taken + PART >= ANSWER;
      if (!co_await take(device, PART, last)) co_return std::nullopt;
      if (last) co_return rt::now();
      taken += PART;
      next_part = rt::now() + PART_EVERY;
      closed = device.segment();
      closed.window_len = 0;
      continue;
    }
    auto segment =
        co_await next_to(*device.stream, device.device, peer == Peer::ReadsSlowly ? next_part : until);
    if (!segment) continue;
    if (segment->repr.control == tcp::Control::Rst) co_return rt::now();
    if (peer == Peer::KeepsItsWindowClosed || peer == Peer::ReadsSlowly) co_await device.send(closed);
  }
  co_return std::nullopt;
}

Task<void> serving_its_device(ServesCase c) {
  auto built = build_stack();
  auto runner = rt::spawn(std::move(*built.runner));
  DeviceConnection device{&built.stack.sink(), &built.stack.stream()};
  CO_ASSERT_TRUE(co_await device.open(), c.name);
  auto stream = co_await built.listener->accept();
  CO_ASSERT_TRUE(stream, c.name);
  const netstack_brastack::tcp::TcpSocketHandle handle = stream->socket_handle();
  if (c.peer != Peer::VanishesWithDataInFlight) {
    auto closed = device.segment();
    closed.window_len = 0;
    co_await device.send(closed);
  }
  auto written = co_await stream->write_all(std::vector<std::uint8_t>(ANSWER, 'a'));
  CO_ASSERT_TRUE(written, c.name);
  stream.reset();
  EXPECT_TRUE(handle.serves_peer()) << c.name << ": just let go";
  auto peer = rt::spawn(device_side(device, c.peer));
  // What the owner hears, looking now and then, until the connection has ended for the device.
  std::optional<platform::Instant> serves_nobody_from;
  bool serves_again = false;
  while (!peer.is_finished()) {
    const bool serves = handle.serves_peer();
    if (!serves && !serves_nobody_from) serves_nobody_from = rt::now();
    serves_again = serves_again || (serves && serves_nobody_from);
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
  auto ended = co_await std::move(peer);
  CO_ASSERT_TRUE(ended && *ended, c.name);
  co_await rt::sleep(std::chrono::milliseconds(1));
  EXPECT_FALSE(handle.serves_peer()) << c.name << ": once the connection has ended for the device";
  EXPECT_FALSE(serves_again) << c.name << ": served again once it served nobody";
  if (c.serves_to_the_end) {
    EXPECT_FALSE(serves_nobody_from && *serves_nobody_from < **ended)
        << c.name << ": served nobody before its end";
  } else {
    CO_ASSERT_TRUE(serves_nobody_from, c.name);
    EXPECT_LT(*serves_nobody_from + std::chrono::seconds(60), **ended)
        << c.name << ": served nobody only at its end";
  }
  runner.abort();
}

// An orphan serves its device while something is left for a device that is alive, however long
// that device takes nothing: until the device has taken the rest, or the stack gives the
// connection up at its own bound. One whose device answers nothing serves nobody, long before
// that bound.
TEST(StackLetGo, AnOrphanServesItsDeviceWhileTheDeviceIsAliveAndSomethingIsLeft) {
  const ServesCase cases[] = {
      {"the device keeps its window closed, answering every probe", Peer::KeepsItsWindowClosed, true},
      {"the device takes a part now and then, answering every probe between", Peer::ReadsSlowly, true},
      {"the device takes everything and the FIN", Peer::TakesEverything, true},
      {"the device answers nothing, its window closed", Peer::Vanishes, false},
      {"the device answers nothing, its window open on the rest", Peer::VanishesWithDataInFlight, false},
  };
  for (const ServesCase& c : cases) {
    run_virtual([c] { return serving_its_device(c); });
  }
}

}  // namespace let_go_test
}  // namespace netstack_test
