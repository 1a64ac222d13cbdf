#include "userspace_gateway/home_dns/tcp/upstream.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "userspace_gateway/home_dns/framing.hpp"
#include "userspace_gateway/sockets.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream {

namespace upstream_detail {

namespace rt = platform::runtime;
using Responses = rt::mpsc::Sender<UpstreamResponse>;

// Runs `step` inside the live wait, racing the cancellation; false when either ended it.
template <class Step>
rt::Task<bool> live_step(const DnsAuthorization& authorization, const rt::CancellationToken& cancellation,
                         Step step) {
  auto racing = [](rt::CancellationToken token, Step inner) -> rt::Task<VpnResult<void>> {
    auto cancelled_wait = token.cancelled();
    auto first = co_await rt::select_in_order(std::move(cancelled_wait), std::move(inner));
    if (first.index() == 0 || token.is_cancelled()) co_return std::unexpected(cancelled());
    if (!std::get<1>(first)) co_return std::unexpected(VpnError::state("Home DNS upstream step failed"));
    co_return VpnResult<void>();
  };
  auto live_wait = run_live(authorization, racing(cancellation, std::move(step)));
  const auto live = co_await std::move(live_wait);
  co_return live.has_value();
}

rt::Task<bool> acquire_forever(rt::Semaphore admission) {
  auto acquiring = admission.acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return false;
  permit->forget();  // one answer read for it, for good
  co_return true;
}

rt::Task<bool> hand_over(Responses responses, UpstreamResponse response) {
  auto sending = responses.send(std::move(response));
  const auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

rt::Task<bool> wait_consumed(rt::Notify consumed) {
  auto notified = consumed.notified();
  co_await std::move(notified);
  co_return true;
}

// The reader of one connection: reads an answer only once admitted, hands each over,
// waits until the exchange consumed it, and ends after its one final result or when a
// wait fails.
rt::Task<void> read_answers(SocketStream stream, std::shared_ptr<const DnsAuthorization> authorization,
                            std::uint64_t generation, rt::CancellationToken cancellation,
                            rt::Semaphore admission, rt::Notify consumed, Responses responses) {
  BufferedStream reader(stream, FRAME_READ_BUFFER);
  for (;;) {
    auto admitting = live_step(*authorization, cancellation, acquire_forever(admission));
    const bool admitted = co_await std::move(admitting);
    if (!admitted) co_return;
    auto reading = read_answer(reader, *authorization, cancellation);
    auto result = co_await std::move(reading);
    const bool final = !std::holds_alternative<std::vector<std::uint8_t>>(result);
    UpstreamResponse response{std::move(result), generation};
    auto handing = live_step(*authorization, cancellation, hand_over(responses, std::move(response)));
    const bool handed = co_await std::move(handing);
    if (!handed || final) co_return;
    auto waiting = live_step(*authorization, cancellation, wait_consumed(consumed));
    const bool went_on = co_await std::move(waiting);
    if (!went_on) co_return;
  }
}

}  // namespace upstream_detail

platform::runtime::Task<ReadResult> read_answer(BufferedStream& reader, const DnsAuthorization& authorization,
                                                platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  auto pending = query_pending(reader);
  auto pending_wait =
      authorized_deadline<bool>(authorization, cancellation, rt::now() + ANSWER_WAIT, std::move(pending));
  const auto has_bytes = co_await std::move(pending_wait);
  if (!has_bytes) {
    // A resolver that closed after its last answer resets the connection when our next
    // query reaches it, and the reset can overtake its close: before any byte of an answer,
    // a reset ends the stream at a frame boundary as the close does.
    const VpnError& error = has_bytes.error();
    if (error.kind() == VpnError::Kind::Io && error.io_error() == std::errc::connection_reset) {
      co_return ReadResult(std::in_place_type<EndOfStream>);
    }
    co_return ReadResult(std::in_place_type<VpnError>, error);
  }
  if (!*has_bytes) co_return ReadResult(std::in_place_type<EndOfStream>);

  std::uint8_t length[2] = {0, 0};
  auto first = reader.read_some(std::span(length, 1));
  auto first_wait = authorized_deadline<std::size_t>(authorization, cancellation,
                                                     rt::now() + AUTHORIZED_TIMEOUT, std::move(first));
  const auto first_read = co_await std::move(first_wait);
  if (!first_read) co_return ReadResult(std::in_place_type<VpnError>, first_read.error());
  if (*first_read == 0) co_return ReadResult(std::in_place_type<EndOfStream>);
  auto second = reader.read_exact(std::span(length + 1, 1));
  auto second_wait = authorized_timeout<void>(authorization, cancellation, std::move(second));
  const auto second_read = co_await std::move(second_wait);
  if (!second_read) {
    if (second_read.error().kind() == VpnError::Kind::Io &&
        second_read.error().io_error() == unexpected_end_of_stream()) {
      co_return ReadResult(std::in_place_type<VpnError>,
                           VpnError::protocol("strict Home DNS TCP length prefix is incomplete"));
    }
    co_return ReadResult(std::in_place_type<VpnError>, second_read.error());
  }
  const std::size_t size = (std::size_t{length[0]} << 8) | length[1];
  if (size == 0) {
    co_return ReadResult(std::in_place_type<VpnError>,
                         VpnError::protocol("strict Home DNS TCP frame length is invalid"));
  }
  std::vector<std::uint8_t> message(size);
  auto body = reader.read_exact(std::span(message));
  auto body_wait = authorized_timeout<void>(authorization, std::move(cancellation), std::move(body));
  const auto body_read = co_await std::move(body_wait);
  if (!body_read) co_return ReadResult(std::in_place_type<VpnError>, body_read.error());
  co_return ReadResult(std::in_place_type<std::vector<std::uint8_t>>, std::move(message));
}

RemoteState::RemoteState() : RemoteState(platform::runtime::mpsc::channel<UpstreamResponse>(1)) {}

RemoteState::~RemoteState() {
  if (connection_) connection_->reader.abort();
}

platform::runtime::Task<VpnResult<void>> RemoteState::send(
    platform::ByteView query, std::span<const platform::net::SocketAddr> resolvers,
    std::shared_ptr<const DnsAuthorization> authorization,
    platform::runtime::CancellationToken cancellation) {
  namespace rt = platform::runtime;
  using namespace upstream_detail;
  if (!connection_) {
    std::optional<VpnError> last_error;
    std::optional<rt::AsyncFd> connected;
    for (const platform::net::SocketAddr& resolver : resolvers) {
      auto connecting = connect_tcp(resolver);
      auto connect_wait =
          authorized_timeout<rt::AsyncFd>(*authorization, cancellation, std::move(connecting));
      auto opened = co_await std::move(connect_wait);
      if (opened) {
        connected.emplace(std::move(*opened));
        break;
      }
      last_error = std::move(opened.error());
    }
    if (!connected) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return std::unexpected(VpnError::state("Home DNS has no configured resolver"));
    }
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(VpnError::state("Home DNS upstream generation exhausted"));
    }
    ++generation_;
    auto socket = std::make_shared<rt::AsyncFd>(std::move(*connected));
    connection_.emplace();
    connection_->writer = std::make_shared<SocketStream>(socket);
    auto reading = read_answers(SocketStream(socket), authorization, generation_, cancellation,
                                connection_->read_admission, connection_->consumed, sender_);
    connection_->reader = rt::spawn(std::move(reading));
  }
  connection_->read_admission.add_permits(1);
  // The writer is kept by this frame: a close cannot take it away mid-write.
  const std::shared_ptr<SocketStream> writer = connection_->writer;
  auto writing = write_frame(*writer, query, *authorization, cancellation);
  if (auto written = co_await std::move(writing); !written)
    co_return std::unexpected(std::move(written.error()));
  auto flushing = writer->flush();
  auto flush_wait = authorized_timeout<void>(*authorization, std::move(cancellation), std::move(flushing));
  co_return co_await std::move(flush_wait);
}

platform::runtime::Task<void> RemoteState::close() {
  if (connection_) {
    RemoteConnection connection = std::move(*connection_);
    connection_.reset();
    connection.reader.abort();
    auto joining = std::move(connection.reader);
    (void)co_await std::move(joining);  // its outcome, an abort included, does not matter
  }
  // Responses of the closed connection's reader are discarded.
  for (;;) {
    auto taken = receiver_.try_recv();
    if (!taken) break;
  }
}

void RemoteState::admit_read() {
  if (connection_) connection_->read_admission.add_permits(1);
}

void RemoteState::signal_consumed() {
  if (connection_) connection_->consumed.notify_one();
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::upstream
