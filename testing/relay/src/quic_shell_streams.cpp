// The test relay's client connections: what the core hears of them and what it asks for.

#include <algorithm>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "quic_shell_state.hpp"
#include "relay_lib/transport/quic/connection_binding.hpp"

namespace test_relay::test_relay_detail {

namespace quic_shell_streams_detail {

using platform::runtime::Task;

// Events are handed to the core one at a time; their actions are carried out at once.
template <class F>
void feed(const std::shared_ptr<Shared>& shared, F&& event) {
  std::lock_guard lock(shared->mutex);
  carry_out(shared, event(shared->core));
  shared->changed.notify_waiters();
}

Task<void> answer(veltra::SendStream stream, Bytes bytes) {
  auto written = co_await stream.write_all(platform::ByteView(bytes));
  if (written) (void)stream.finish();
  co_return;
}

// The connection's writing turn, once the writers before it are done; none once the
// connection is gone (its turns are closed).
Task<std::optional<platform::runtime::SemaphorePermit>> write_turn(platform::runtime::Semaphore turns) {
  if (auto free = turns.try_acquire()) co_return std::move(*free);
  auto waited = co_await turns.acquire();
  if (!waited) co_return std::nullopt;
  co_return std::move(*waited);
}

// A client reads its connection's streams in the order they were opened, and the transport
// wakes writers waiting for connection credit newest first. Streams to one client are
// therefore opened and written one after another, in the order their forwards came:
// otherwise, once the client's credit runs short, later streams take it all while the
// earlier ones the client is reading wait for the rest of their bytes.
Task<void> open_uni(std::shared_ptr<Shared> shared, veltra::Connection connection,
                    platform::runtime::Semaphore turns, ConnectionId id, OpenUniStream action) {
  if (action.delay > platform::Duration::zero()) co_await platform::runtime::sleep(action.delay);
  auto turn = co_await write_turn(std::move(turns));
  if (!turn) co_return;
  auto stream = co_await connection.open_uni();
  if (!stream) co_return;
  auto written = co_await stream->write_all(platform::ByteView(action.bytes));
  turn.reset();
  if (!written) co_return;
  if (action.finish) {
    if (!stream->finish() || !action.count_acknowledged) co_return;
    // Ends once the whole stream is acknowledged (no code), or at a stop or a lost connection.
    auto ended = co_await platform::runtime::run_until_cancelled(shared->stopping, stream->stopped());
    if (!ended || !*ended || **ended) co_return;
    std::lock_guard lock(shared->mutex);
    ++shared->acknowledged_streams;
    shared->changed.notify_waiters();
    co_return;
  }
  std::lock_guard lock(shared->mutex);
  if (shared->connections.contains(id)) shared->held.emplace(id, std::move(*stream));
}

// A stored-message delivery: the relay's half of a bidirectional stream of its own, and
// whatever the client writes back before it finishes its side (a receipt, or nothing).
Task<void> deliver_stored(std::shared_ptr<Shared> shared, veltra::Connection connection, ConnectionId id,
                          Bytes bytes) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return;
  veltra::SendStream& send = opened->first;
  veltra::RecvStream& receive = opened->second;
  auto written = co_await send.write_all(platform::ByteView(bytes));
  if (!written) co_return;
  (void)send.finish();
  auto answer = co_await std::move(receive).read_to_end(MAX_STREAM_BYTES);
  if (!answer) co_return;
  Bytes answered(answer->view().begin(), answer->view().end());
  std::lock_guard lock(shared->mutex);
  shared->core.stored_answer_received(id, std::move(answered));
  shared->changed.notify_waiters();
}

// A forward the reading task writes itself once the lock is released: a relayed message then
// leaves without waking another task for it.
struct PlainForward {
  veltra::Connection connection;
  platform::runtime::Semaphore turns;
  OpenUniStream action;
};

// Takes the first forward that starts at once and waits for nothing after its finish out of
// `actions`, with its connection; the caller holds the mutex.
std::optional<PlainForward> take_plain_forward(const Shared& shared, Actions& actions) {
  for (auto action = actions.begin(); action != actions.end(); ++action) {
    auto* open = std::get_if<OpenUniStream>(&*action);
    if (open == nullptr || open->delay > platform::Duration::zero() || open->count_acknowledged) continue;
    const auto client = shared.connections.find(open->connection);
    if (client == shared.connections.end()) continue;
    PlainForward forward{client->second.connection, client->second.write_turns, std::move(*open)};
    actions.erase(action);
    return forward;
  }
  return std::nullopt;
}

Task<void> read_uni(std::shared_ptr<Shared> shared, ConnectionId id, veltra::RecvStream stream) {
  const StreamId stream_id = stream.id().value();
  bool stop = false;
  std::optional<bool> batches;
  relay_lib::pow::CheckCeiling pow_ceiling{};
  {
    std::lock_guard lock(shared->mutex);
    batches = shared->core.batches_streams(id);
    pow_ceiling = shared->core.config().pow_ceiling;
    Actions actions = shared->core.stream_opened(id, stream_id, StreamDirection::Unidirectional);
    stop = std::erase_if(actions, [&](const Action& action) {
             const auto* stopping = std::get_if<StopSending>(&action);
             return stopping != nullptr && stopping->connection == id && stopping->stream == stream_id;
           }) > 0;
    carry_out(shared, std::move(actions));
  }
  // Dropping the receiving half unread is what sends STOP_SENDING.
  if (stop) co_return;
  auto bytes = co_await std::move(stream).read_to_end(MAX_STREAM_BYTES);
  if (!bytes) co_return;
  // The signature checks run outside the lock: under it they held every worker that
  // wanted the core, one stream at a time.
  const CheckedStream checked = RelayCore::check_uni_stream(bytes->view(), batches, pow_ceiling);
  std::optional<PlainForward> forward;
  {
    std::lock_guard lock(shared->mutex);
    Actions actions = shared->core.uni_stream_checked(id, stream_id, checked);
    if (auto taken = take_plain_forward(*shared, actions)) forward.emplace(std::move(*taken));
    carry_out(shared, std::move(actions));
    shared->changed.notify_waiters();
  }
  if (!forward) co_return;
  const ConnectionId target = forward->action.connection;
  auto forwarding = open_uni(shared, std::move(forward->connection), std::move(forward->turns), target,
                             std::move(forward->action));
  co_await std::move(forwarding);
}

Task<void> read_request(std::shared_ptr<Shared> shared, ConnectionId id, veltra::SendStream send,
                        veltra::RecvStream receive) {
  const StreamId stream_id = receive.id().value();
  auto bytes = co_await std::move(receive).read_to_end(MAX_STREAM_BYTES);
  if (!bytes) co_return;
  std::lock_guard lock(shared->mutex);
  if (!shared->connections.contains(id)) co_return;
  shared->requests.emplace(std::pair(id, stream_id), std::move(send));
  carry_out(shared, shared->core.request_received(id, stream_id, bytes->view()));
  shared->changed.notify_waiters();
}

Task<void> accept_uni(std::shared_ptr<Shared> shared, veltra::Connection connection, ConnectionId id) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) co_return;
    platform::runtime::spawn(read_uni(shared, id, std::move(*stream))).detach();
  }
}

Task<void> accept_bi(std::shared_ptr<Shared> shared, veltra::Connection connection, ConnectionId id) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    platform::runtime::spawn(read_request(shared, id, std::move(stream->first), std::move(stream->second))).detach();
  }
}

Task<void> connection_tasks(std::shared_ptr<Shared> shared, veltra::Connection connection, ConnectionId id) {
  co_await platform::runtime::select(accept_uni(shared, connection, id), accept_bi(shared, connection, id),
                                     connection.closed());
}

// A linked relay's core takes the message or report as an event of its own, after the
// sender's lock is released.
Task<void> pass_to_relay(std::weak_ptr<Shared> to, std::string from, Action action) {
  auto shared = to.lock();
  if (!shared || shared->stopping.is_cancelled()) co_return;
  feed(shared, [&](RelayCore& core) {
    if (auto* message = std::get_if<ForwardToRelay>(&action)) return core.relay_message_received(from, message->bytes);
    auto& report = std::get<ReportAttachment>(action);
    return core.relay_attachment(from, report.identity, std::move(report.address), report.attached);
  });
}

ConnectionOpened opened_event(const veltra::Connection& connection) {
  ConnectionOpened opened;
  opened.connection = connection.stable_id();
  if (auto handshake = connection.handshake_data()) {
    opened.negotiated_alpn = handshake->protocol;
    opened.offered_alpns = handshake->offered_protocols;
  }
  opened.exporter_binding = relay_lib::transport::channel_handshake::channel_exporter_binding(connection);
  opened.remote_address = veltra_proto::to_string(connection.remote_address());
  return opened;
}

}  // namespace quic_shell_streams_detail

void carry_out(const std::shared_ptr<Shared>& shared, Actions actions) {
  namespace detail = quic_shell_streams_detail;
  for (Action& action : actions) {
    if (auto* answer = std::get_if<AnswerRequest>(&action)) {
      auto request = shared->requests.find({answer->connection, answer->stream});
      if (request == shared->requests.end()) continue;
      platform::runtime::spawn(detail::answer(std::move(request->second), std::move(answer->bytes))).detach();
      shared->requests.erase(request);
    } else if (auto* leave = std::get_if<LeaveRequestOpen>(&action)) {
      auto request = shared->requests.find({leave->connection, leave->stream});
      if (request == shared->requests.end()) continue;
      shared->held.emplace(leave->connection, std::move(request->second));
      shared->requests.erase(request);
    } else if (auto* open = std::get_if<OpenUniStream>(&action)) {
      auto client = shared->connections.find(open->connection);
      if (client == shared->connections.end()) continue;
      platform::runtime::spawn(detail::open_uni(shared, client->second.connection, client->second.write_turns,
                                                open->connection, std::move(*open)))
          .detach();
    } else if (auto* stored = std::get_if<DeliverStored>(&action)) {
      auto client = shared->connections.find(stored->connection);
      if (client == shared->connections.end()) continue;
      platform::runtime::spawn(
          detail::deliver_stored(shared, client->second.connection, stored->connection,
                                 std::move(stored->bytes)))
          .detach();
    } else if (auto* close = std::get_if<CloseConnection>(&action)) {
      auto client = shared->connections.find(close->connection);
      if (client == shared->connections.end()) continue;
      const auto code = veltra_proto::VarInt::from_u64(close->code).value_or(veltra_proto::VarInt());
      client->second.connection.close(code, platform::as_bytes(close->reason));
    } else if (std::holds_alternative<ForwardToRelay>(action) || std::holds_alternative<ReportAttachment>(action)) {
      const std::string& relay = std::holds_alternative<ForwardToRelay>(action) ? std::get<ForwardToRelay>(action).relay
                                                                                : std::get<ReportAttachment>(action).relay;
      auto link = shared->links.find(relay);
      if (link == shared->links.end()) continue;
      platform::runtime::spawn(detail::pass_to_relay(link->second, shared->core.identity(), std::move(action)))
          .detach();
    }
    // STOP_SENDING is carried out by the reader of the stream it names.
  }
}

platform::runtime::Task<void> serve_connection(std::shared_ptr<Shared> shared, veltra::Connecting connecting) {
  namespace detail = quic_shell_streams_detail;
  auto connection = co_await platform::runtime::run_until_cancelled(shared->stopping, std::move(connecting));
  if (!connection || !*connection) co_return;
  const veltra::Connection live = std::move(**connection);
  const ConnectionId id = live.stable_id();
  ConnectionOpened opened = detail::opened_event(live);
  detail::feed(shared, [&](RelayCore& core) {
    shared->connections.emplace(id, ClientConnection{live});
    return core.connection_opened(std::move(opened));
  });
  co_await platform::runtime::run_until_cancelled(shared->stopping, detail::connection_tasks(shared, live, id));

  std::lock_guard lock(shared->mutex);
  if (const auto client = shared->connections.find(id); client != shared->connections.end()) {
    client->second.write_turns.close();  // writers still waiting for their turn give up
    shared->connections.erase(client);
  }
  std::erase_if(shared->requests, [&](const auto& entry) { return entry.first.first == id; });
  shared->held.erase(id);
  carry_out(shared, shared->core.connection_closed(id));
  shared->changed.notify_waiters();
}

}  // namespace test_relay::test_relay_detail
