#pragma once
// The shared state of one async connection: the protocol connection and everything the
// driver, the application handles and the stream halves coordinate through, under one lock.
//
// Every wait registers under this lock (a notifier's wait is registered when it is made, a
// writer's or reader's wake-up when it is entered in its map), and every event that ends a
// wait is signalled under the same lock, so no wake-up is lost. The lock is never held
// across a suspension, and never together with the endpoint's lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "controller_trace.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "udp_submission.hpp"
#include "veltra/connection/connection_ref.hpp"
#include "veltra/runtime.hpp"
#include "veltra_proto/connection/connection.hpp"
#include "veltra_proto/endpoint/connection_index.hpp"
#include "../waking_sender.hpp"

namespace veltra::connection {

using veltra_proto::endpoint::ConnectionHandle;
using veltra_proto::Dir;
using veltra_proto::StreamId;
using veltra_proto::connection::ConnectionError;
using veltra_proto::connection::ConnectionEvent;
using veltra_proto::connection::EndpointEvent;

inline constexpr std::string_view LOG_TARGET = "veltra::connection";

using EndpointEventSender = waking_sender::WakingSender<std::pair<ConnectionHandle, EndpointEvent>>;
using ConnectionEventSender = waking_sender::WakingSender<ConnectionEvent>;
using ConnectionEventReceiver = platform::runtime::mpsc::UnboundedReceiver<ConnectionEvent>;

// Stream ids of one connection are small and dense: a multiplicative hash spreads them.
struct StreamIdHash {
  std::size_t operator()(StreamId id) const noexcept {
    return static_cast<std::size_t>(id.value() * 0x9E3779B97F4A7C15ULL);
  }
};
template <class V>
using StreamMap = std::unordered_map<StreamId, V, StreamIdHash>;

// A writer whose write is blocked; the waker is taken out when write admission hands the
// stream budget, and the registration stays until the writer tries again.
struct WriteRegistration {
  std::optional<platform::runtime::Notify> waker;
};

// A transmit the socket has not taken whole; its bytes stay in the send buffer.
struct BufferedTransmit {
  veltra_proto::Transmit transmit;
  std::size_t offset = 0;  // bytes already accepted
};

// The wake-all notifiers of a connection, indexed by direction where they have one.
struct Notifiers {
  std::array<platform::runtime::Notify, 2> stream_budget;  // our stream limit was raised
  std::array<platform::runtime::Notify, 2> incoming;       // the peer opened streams
  platform::runtime::Notify datagram_received;
  platform::runtime::Notify datagrams_unblocked;
  platform::runtime::Notify closed;
  // The handshake ended, with a connection or an error.
  platform::runtime::Notify connected;
  // The peer's handshake data (protocol, server name) became known, or the connection ended
  // before it did.
  platform::runtime::Notify handshake_data;
};

inline std::size_t dir_index(Dir dir) { return dir == Dir::Bi ? 0 : 1; }

struct StateArgs {
  std::unique_ptr<veltra_proto::Connection> connection;
  ConnectionHandle handle;
  EndpointEventSender endpoint_events;
  ConnectionEventReceiver connection_events;
  std::shared_ptr<AsyncUdpSocket> socket;
  std::shared_ptr<Runtime> runtime;
};

class State {
 public:
  explicit State(StateArgs args);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // ---- Operations, always under the connection lock ----
  // Ends the connection for the application: stores the error and wakes every waiter.
  void terminate(ConnectionError reason);
  // Hands the protocol connection's application events to the waiting tasks.
  void forward_app_events();
  // Leaves the endpoint: no more events either way, no buffered datagram.
  void retire_endpoint();
  void prepare_pacing_write(StreamId stream);
  // An unfinished write was abandoned.
  void cancel_write(StreamId stream);
  std::optional<platform::runtime::Notify> take_writer_waker(StreamId stream);
  // Wakes the driver; a wake before it waits is kept.
  void wake() { driver.notify_one(); }
  // Paced writes: write admission on, or a controller that paces at an explicit rate.
  bool pacing_writes_in_force() const;
  // A 0-RTT stream of a client whose 0-RTT data the server refused.
  bool zero_rtt_rejected(bool stream_is_zero_rtt) const;
  // close(0, "") and LocallyClosed unless the protocol connection already closed.
  void close_locally_if_open();
  platform::Instant now() const { return runtime->now(); }

  std::unique_ptr<veltra_proto::Connection> inner;
  ConnectionHandle handle;
  std::optional<ConnectionEventReceiver> connection_events;
  std::optional<EndpointEventSender> endpoint_events;
  std::shared_ptr<AsyncUdpSocket> socket;
  std::shared_ptr<Runtime> runtime;
  platform::runtime::Notify driver;
  std::vector<std::uint8_t> send_buffer;
  std::optional<BufferedTransmit> buffered_transmit;
  StreamMap<WriteRegistration> write_registrations;
  StreamMap<platform::runtime::Notify> blocked_readers;
  StreamMap<platform::runtime::Notify> stopped_notifiers;
  Notifiers notifiers;
  bool handshake_data_notice_sent = false;
  bool connected_notice_sent = false;
  bool connected = false;
  std::optional<ConnectionError> error;
  std::optional<platform::Instant> last_send_loss_log;
  std::optional<UdpSubmission> udp_submission;
  std::optional<ControllerTrace> controller_trace;

 private:
  void wake_all_writers_and_readers();
  void wake_all_stopped();
  void send_handshake_data_notice();
  void send_connected_notice();
};

class ConnectionInner {
 public:
  explicit ConnectionInner(StateArgs args) : state(std::move(args)) {}
  ConnectionInner(const ConnectionInner&) = delete;
  ConnectionInner& operator=(const ConnectionInner&) = delete;
  // The connection is freed: the UDP submission record reports.
  ~ConnectionInner();

  std::mutex mutex;
  State state;
  // ConnectionRefs beyond the first; see ConnectionRef.
  std::atomic<std::size_t> handle_count{1};
};

// Starts a connection the endpoint just made: its state, its driver task, and the
// Connecting the application awaits.
ConnectionRef start_connection(StateArgs args);

// The controller trace's view of the connection's current path.
void update_controller_trace(State& state);

}  // namespace veltra::connection
