#include "userspace_gateway/home_dns/tcp/drive_local.hpp"

#include <chrono>
#include <limits>
#include <variant>

#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_gateway/home_dns/tcp/local_io.hpp"
#include "userspace_gateway/home_dns/waits.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io {

namespace drive_local_detail {

namespace rt = platform::runtime;

constexpr const char* LOG_TARGET = "mesh_vpn::userspace_gateway::home_dns::tcp::local_io";
// A device sends frames as fast as it likes: their lines come at most once a second.
constexpr auto DEVICE_LINE_INTERVAL = std::chrono::seconds(1);

struct InputReady {};
// Bytes read straight into the frame's message.
struct InputInPlace {
  std::size_t count = 0;
};
struct InputEnded {};
struct Expired {};
// What one wait of the local half gives.
using LocalAction =
    std::variant<Expired, std::optional<CompletedQuery>, InputReady, InputInPlace, InputEnded, std::error_code>;

// One read of the device's input: into the buffer, or, once the frame's length is known and
// nothing is buffered, into the rest of its message (`room`). Reading ahead of the frame
// needs its reservation: without one a read takes no more than a length prefix.
rt::Task<IoResult<LocalAction>> read_input(BufferedStream& stream, bool reading, bool reserved,
                                           std::span<std::uint8_t> room) {
  if (!reading) {
    const NeverReady never;
    co_await never;
  }
  if (!room.empty() && stream.buffered().empty()) {
    auto reading_in_place = stream.read_some(room);
    const auto read = co_await std::move(reading_in_place);
    if (!read) co_return std::unexpected(read.error());
    if (*read == 0) co_return LocalAction(InputEnded{});
    co_return LocalAction(InputInPlace{*read});
  }
  auto filling = stream.fill(reserved ? SIZE_MAX : FRAME_READ_BUFFER);
  const auto filled = co_await std::move(filling);
  if (!filled) co_return std::unexpected(filled.error());
  if (filled->empty()) co_return LocalAction(InputEnded{});
  co_return LocalAction(InputReady{});
}

// The sources in their fixed order: cancellation, the deadline, answers, then input.
rt::Task<VpnResult<void>> next_action(BufferedStream& stream, CompletedReceiver& completed,
                                      rt::CancellationToken cancellation,
                                      std::optional<platform::Instant> deadline, bool reading, bool reserved,
                                      std::span<std::uint8_t> room, std::optional<LocalAction>* out) {
  auto cancelled_wait = cancellation.cancelled();
  auto timer = sleep_until_if(deadline);
  auto answer = completed.recv();
  auto input = read_input(stream, reading, reserved, room);
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(timer), std::move(answer),
                                            std::move(input));
  if (first.index() == 0 || cancellation.is_cancelled()) co_return std::unexpected(cancelled());
  switch (first.index()) {
    case 1: out->emplace(Expired{}); break;
    case 2: out->emplace(std::move(std::get<2>(first))); break;
    default: {
      auto& input_read = std::get<3>(first);
      if (!input_read) {
        out->emplace(input_read.error());
      } else {
        out->emplace(std::move(*input_read));
      }
    }
  }
  co_return VpnResult<void>();
}

// The admitted query into the exchange's channel, waiting while it holds 16; cancellation
// first.
rt::Task<VpnResult<void>> admit(const AdmittedSender& sender, pending::AdmittedQuery query,
                                rt::CancellationToken cancellation) {
  auto cancelled_wait = cancellation.cancelled();
  auto sending = sender.send(std::move(query));
  auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(sending));
  if (first.index() == 0 || cancellation.is_cancelled()) co_return std::unexpected(cancelled());
  if (!std::get<1>(first)) co_return std::unexpected(VpnError::state("Home DNS query receiver closed"));
  co_return VpnResult<void>();
}

}  // namespace drive_local_detail

platform::runtime::Task<VpnResult<void>> drive_local(BufferedStream& stream,
                                                     std::optional<AdmittedSender> admitted_sender,
                                                     CompletedReceiver completed_receiver,
                                                     const ConnectionContext& context) {
  using namespace drive_local_detail;
  const DnsAuthorization& authorization = *context.authorization;
  const platform::Duration idle_timeout = context.passive_observation ? OBSERVED_IDLE_TIMEOUT : IDLE_TIMEOUT;
  stream.read_ahead(DEVICE_READ_AHEAD_BYTES);
  InputFrame<home_budget::FlowReservation> frame;
  std::uint64_t admitted = 0;
  bool input_paused = false;
  platform::Instant idle_deadline = rt::now() + idle_timeout;
  for (;;) {
    if (!admitted_sender && admitted == 0) co_return VpnResult<void>();
    std::optional<platform::Instant> deadline = frame.deadline();
    if (!deadline && admitted_sender && admitted == 0) deadline = idle_deadline;
    const bool reading = admitted_sender && !input_paused;

    std::optional<LocalAction> action;
    auto waiting = next_action(stream, completed_receiver, context.cancellation, deadline, reading,
                               frame.has_reservation(), frame.body_room(), &action);
    auto live_wait = run_live(authorization, std::move(waiting));
    if (auto live = co_await std::move(live_wait); !live) co_return std::unexpected(std::move(live.error()));

    if (std::holds_alternative<Expired>(*action)) {
      co_return std::unexpected(VpnError::connection_timeout(HOME_DNS_CLIENT));
    }
    if (auto* answer = std::get_if<std::optional<CompletedQuery>>(&*action)) {
      if (!*answer) {
        co_return std::unexpected(
            VpnError::state("Home DNS response producer closed before local forwarding finished"));
      }
      auto writing = write_frame(stream.stream(), (*answer)->response, authorization, context.cancellation);
      if (auto written = co_await std::move(writing); !written)
        co_return std::unexpected(std::move(written.error()));
      auto flushing = stream.stream().flush();
      auto flush_wait = authorized_deadline<void>(authorization, context.cancellation,
                                                  rt::now() + AUTHORIZED_TIMEOUT, std::move(flushing));
      if (auto flushed = co_await std::move(flush_wait); !flushed)
        co_return std::unexpected(std::move(flushed.error()));
      // The settled query goes: its reservation returns and its datagram exchange stops.
      answer->reset();
      if (admitted == 0)
        co_return std::unexpected(VpnError::state("Home DNS response has no admitted query"));
      --admitted;
      input_paused = false;
      idle_deadline = rt::now() + idle_timeout;
      continue;
    }
    if (const auto* error = std::get_if<std::error_code>(&*action))
      co_return std::unexpected(VpnError::io(*error));
    if (std::holds_alternative<InputEnded>(*action)) {
      if (frame.header_filled() != 0) co_return std::unexpected(invalid_frame());
      admitted_sender.reset();  // no more queries come
      continue;
    }

    const auto* in_place = std::get_if<InputInPlace>(&*action);
    // Input is buffered: reserve for the frame before any of it is taken.
    if (!in_place && !frame.has_reservation()) {
      auto reserved = context.budget.try_reserve_flow(
          home_budget::ResourceKind::dns_stream_query(*context.lease), QUERY_RESERVATION_BYTES);
      if (!reserved) {
        if (admitted == 0) {
          // Nothing in flight will free a reservation: the host gives the connection up.
          VLOG_RATE_LIMITED(platform::log::Level::Warn, DEVICE_LINE_INTERVAL, LOG_TARGET,
                            "Home DNS over TCP ended: the Home budget has no room for another query",
                            {"error", to_string(reserved.error())});
          co_return std::unexpected(std::move(reserved.error()));
        }
        VLOG_RATE_LIMITED(platform::log::Level::Debug, DEVICE_LINE_INTERVAL, LOG_TARGET,
                          "Home DNS input paused until admitted response delivery releases capacity",
                          {"error", to_string(reserved.error())});
        input_paused = true;
        continue;
      }
      frame.reserve(std::move(*reserved));
    }
    if (auto live = authorization.ensure_live(); !live) co_return std::unexpected(std::move(live.error()));
    auto advanced = in_place ? frame.advance_in_place(in_place->count) : frame.advance(stream.buffered(), rt::now());
    if (!advanced) co_return std::unexpected(std::move(advanced.error()));
    stream.consume(advanced->taken);
    idle_deadline = rt::now() + idle_timeout;
    if (!advanced->admitted) continue;
    if (admitted == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(VpnError::state("Home DNS admitted query count exhausted"));
    }
    ++admitted;
    if (!admitted_sender)
      co_return std::unexpected(VpnError::state("Home DNS input closed before query admission"));
    auto admitting = admit(*admitted_sender, std::move(*advanced->admitted), context.cancellation);
    auto admit_wait = run_live(authorization, std::move(admitting));
    if (auto sent = co_await std::move(admit_wait); !sent) co_return std::unexpected(std::move(sent.error()));
  }
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::local_io
