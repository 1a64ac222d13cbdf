/*
 * Runs one relay connection from its first accepted stream to its detachment. A single loop
 * accepts streams and spawns a reader for each; the reader reads, splits and classifies its stream
 * and returns a frame, and the loop then spawns a delivery if legacy messages are left in it. The
 * stream's permit travels along from stream to frame to delivery. Readers and deliveries count
 * together against READER_LIMIT, and at the limit the loop only waits for tasks to end. Teardown
 * stops the workers first, then closes the transport, and detaches last.
 */
#include "network/receiver/receiver.hpp"

#include <algorithm>
#include <mutex>

#include "network/receiver/frame.hpp"
#include "network/receiver/mailbox/dispatch.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"
#include "relay_lib/telemetry/packet_path.hpp"
#include "relay_lib/transport/batched_uni_sender/direct.hpp"

namespace korvane_client_lib::network::receiver {

namespace receiver_detail {

namespace rt = platform::runtime;
namespace metrics = relay_lib::metrics;
using metrics::receive_phases::ReceivePhase;
using metrics::receive_phases::ReceivePhaseCounters;
using metrics::receive_phases::ReceivePhaseGuard;
using ReadOutcome = std::expected<ReceiveFrame, StreamReadError>;

// Gives an empty guard when the metrics supply none, so callers pass the optional on and test it
// before use. Zero counts are not added.
std::optional<ReceivePhaseGuard> start_phase(ReceivePhase phase, std::uint64_t frames, std::uint64_t bytes = 0) {
  auto guard = metrics::METRICS->start_receive_phase(phase);
  if (guard) {
    if (frames != 0) guard->add(&ReceivePhaseCounters::frames, frames);
    if (bytes != 0) guard->add(&ReceivePhaseCounters::encoded_bytes, bytes);
  }
  return guard;
}

// Resetting the guard makes a second call do nothing, and an empty guard is accepted, so every
// exit path can call this unconditionally.
void finish(std::optional<ReceivePhaseGuard>& guard, bool succeeded) {
  if (!guard) return;
  if (succeeded) {
    guard->succeed();
  } else {
    guard->fail();
  }
  guard.reset();
}

// The processing of one frame's legacy messages; yields the permit share it was given.
rt::Task<PermitHolder> run_delivery(std::shared_ptr<ReceiveHost> engine, veltra::Connection connection,
                                    std::vector<LegacyMessage> messages, ReceiveConnection receive,
                                    std::shared_ptr<mailbox::SharedMailboxDispatch> mailbox, FrameDispatch frame) {
  // Copied before the frame is moved away, so that a share of the permit stays held until the loop
  // takes this task's result.
  PermitHolder permit = frame.permit;
  auto shutdown = engine->subscribe_shutdown();
  // When shutdown has already been signalled, the messages are dropped unprocessed.
  if (!shutdown.borrow()) {
    auto processing = process_legacy_messages(engine, std::move(messages), std::move(receive), std::move(mailbox),
                                              std::move(frame));
    // Whichever finishes first ends the delivery: a closed connection or a shutdown abandons the
    // messages not yet processed.
    auto closed = connection.closed();
    auto changed = shutdown.changed();
    (void)co_await rt::select_in_order(std::move(changed), std::move(closed), std::move(processing));
  }
  co_return permit;
}

// Closes the lane from a destructor because a coroutine destroyed while suspended runs nothing
// after its co_await, but still destroys its locals. The lane must not be null.
struct CloseOnExit {
  std::shared_ptr<client::ProofCheckLane> lane;
  ~CloseOnExit() { lane->close(); }
};

// What every reader of the connection classifies with.
struct ReaderShare {
  // Weak, so that a reader waiting on a slow stream does not keep the engine alive.
  std::weak_ptr<ReceiveHost> engine;
  // Copied once the proof lane is in place, so readers use the very lane the task closes on exit.
  ReceiveConnection connection;
  bool batch_mode = false;
  LiveDispatch live;
  // Readers take their frames' effects in turn (immediate control above all).
  std::shared_ptr<std::mutex> turn = std::make_shared<std::mutex>();
};

// State of one connection's loop. The optional members stay empty until the setup in
// run_receive_task fills them, which has to happen before receiver_loop dereferences the share.
struct LoopState {
  rt::JoinSet<ReadOutcome> readers;
  rt::JoinSet<PermitHolder> deliveries;
  std::optional<ReceivePhaseGuard> saturation;
  std::shared_ptr<rt::Semaphore> permits = std::make_shared<rt::Semaphore>(READER_LIMIT);
  std::optional<rt::watch::Sender<bool>> stop;
  std::shared_ptr<mailbox::SharedMailboxDispatch> mailbox;
  std::optional<ReaderShare> share;

  // Deliveries count too, so slow processing of legacy messages also holds back the accepting of
  // new streams.
  std::size_t in_flight() const { return readers.size() + deliveries.size(); }
  // Called when a joined task has freed a place; it does nothing if no saturation was being
  // measured.
  void saturation_ended() {
    if (saturation) saturation->succeed();
    saturation.reset();
  }
};

// The reader: the stream read whole, then classified here, off the connection's loop: its
// messages verified and decrypted, costly proofs of work settled on the proof-check lane,
// immediate control applied and live packets handed to the live dispatch. The frame comes
// back with its legacy messages.
rt::Task<ReadOutcome> read_and_classify(AcceptedStream stream, ReaderShare share) {
  auto reading = read_complete_stream(std::move(stream));
  ReadOutcome read = co_await std::move(reading);
  // A failed read is an ordinary result here; the loop logs it when it joins the reader.
  if (!read) co_return read;
  ReceiveFrame& frame = *read;
  const bool bidirectional = frame.dispatch.response && frame.dispatch.response->present();
  auto split = split_frame(frame.payload.view(), share.batch_mode, bidirectional);
  if (!split) {
    // The frame still goes back as a successful read, but with no legacy messages, so the loop
    // starts no delivery for it.
    if (const auto engine = share.engine.lock()) engine->notify_peer_log(std::move(split.error()));
    finish(frame.to_classified, false);
    co_return read;  // the response and the permit go with the frame
  }
  // The split messages are views into the frame's payload, so payload and split must stay
  // untouched until this completes; the payload is released only afterwards.
  auto classifying = classify_frame(split->messages, share.engine, share.connection, frame.dispatch,
                                    frame.to_classified ? &*frame.to_classified : nullptr, share.live, *share.turn);
  frame.legacy = co_await std::move(classifying);
  // Messages refused one by one do not make the frame's phase fail; only a frame that cannot be
  // split does.
  finish(frame.to_classified, true);
  // The legacy messages own what they need.
  frame.payload = platform::Bytes();
  co_return read;
}

// Starts at most one delivery per frame: with three live and two legacy messages, one task gets
// the two. The delivery holds a strong engine reference while it runs.
void handle_frame(const std::shared_ptr<ReceiveHost>& engine, LoopState& state, const ReceiveTaskInputs& inputs,
                  const veltra::Connection& connection, ReceiveFrame frame) {
  if (frame.legacy.empty()) return;  // the response and the permit go with the frame
  if (inputs.stats) inputs.stats->delivery_tasks.fetch_add(1);
  state.deliveries.spawn(run_delivery(engine, connection, std::move(frame.legacy), inputs.connection, state.mailbox,
                                      std::move(frame.dispatch)));
}

// Lets the loop build the same five branches every round, so that an event's index keeps its
// meaning whichever branches are enabled.
template <class Awaitable>
rt::Task<rt::await_result_t<Awaitable>> only_if(bool enabled, Awaitable awaitable) {
  return live::staging_detail::only_if(enabled, std::move(awaitable));
}

// The loop; ends for any of the reasons the header names.
rt::Task<void> receiver_loop(ReceiveTaskInputs& inputs, LoopState& state, const veltra::Connection& connection) {
  const auto& client = *inputs.connection.client.transport();
  for (;;) {
    // This reference lasts for the whole round, the wait included, so an idle loop is woken by the
    // shutdown signal and not by the engine's destruction.
    const std::shared_ptr<ReceiveHost> engine = inputs.engine.lock();
    if (!engine) co_return;
    auto shutdown = engine->subscribe_shutdown();
    // The subscription is new each round, so a shutdown signalled between two rounds is caught by
    // reading its current value.
    if (shutdown.borrow()) co_return;
    const std::size_t in_flight = state.in_flight();
    if (inputs.stats) {
      // Raises the recorded maximum without a lock. A failed exchange reloads `most`: with 5 in
      // flight and 3 recorded it stores 5, but if 7 was stored meanwhile, the loop stops and
      // leaves 7.
      std::uint64_t most = inputs.stats->most_in_flight.load();
      while (in_flight > most && !inputs.stats->most_in_flight.compare_exchange_weak(most, in_flight)) {
      }
    }
    const bool saturated = in_flight >= READER_LIMIT;
    diagnostics::observe_reader_saturation(state.saturation, saturated);

    auto changed = shutdown.changed();
    auto closed = connection.closed();
    auto delivered = only_if(!state.deliveries.empty(), state.deliveries.join_next());
    auto read = only_if(!state.readers.empty(), state.readers.join_next());
    // While saturated no stream is accepted, and the loop wakes only for a finished task, a closed
    // connection or shutdown.
    auto accepted = only_if(!saturated, diagnostics::accept_stream(client, state.permits));
    // The order of these arguments fixes the case numbers below: 0 shutdown, 1 closed, 2 delivery,
    // 3 reader, 4 accepted stream. Change them together.
    auto event = co_await rt::select(std::move(changed), std::move(closed), std::move(delivered), std::move(read),
                                     std::move(accepted));
    switch (event.index()) {
      case 0:
      case 1: co_return;
      case 2: {
        state.saturation_ended();
        auto& outcome = std::get<2>(event);
        // An empty outcome means nothing was joined; an error inside it means the task itself
        // failed, not a single message.
        if (outcome && !*outcome) {
          engine->notify_peer_log("Incoming legacy delivery failed: " + rt::to_string(outcome->error()));
        }
        break;  // the permit share it returned goes here
      }
      case 3: {
        state.saturation_ended();
        // Three layers are peeled off in turn: whether a task was joined, whether that task ran to
        // its end, and whether its stream could be read.
        auto& outcome = std::get<3>(event);
        if (!outcome) break;
        if (!*outcome) {
          engine->notify_peer_log("Incoming stream reader failed: " + rt::to_string(outcome->error()));
        } else if (!**outcome) {
          engine->notify_peer_log("Incoming stream rejected: " + std::string(to_string((*outcome)->error())));
        } else {
          // Frames that could not be split are counted as well, while failed reads are not.
          if (inputs.stats) inputs.stats->frames.fetch_add(1);
          handle_frame(engine, state, inputs, connection, std::move(***outcome));
        }
        break;
      }
      default: {
        auto& stream = std::get<4>(event);
        // No stream while accepting was enabled ends the loop, and with it the connection's
        // receive task.
        if (!stream) co_return;
        if (inputs.stats) inputs.stats->accepted.fetch_add(1);
        // Each reader gets its own copy of the share, but the copies point to one `turn` mutex,
        // which is what keeps immediate control serialized.
        state.readers.spawn(read_and_classify(std::move(*stream), *state.share));
        break;
      }
    }
  }
}

}  // namespace receiver_detail

std::string_view to_string(StreamReadError error) {
  switch (error) {
    case StreamReadError::Framing: return "stream framing or size limit failed";
    case StreamReadError::TimedOut: return "stream read timed out";
  }
  // Reached only for a value outside the enumerators. Without a default label, compilers can warn
  // when a new enumerator has no case.
  return "stream framing or size limit failed";
}

// Reads the stream to its end within a size and a time limit, closing one timing phase and opening
// the next as it goes. On failure the response half and the permit are released with the stream.
platform::runtime::Task<std::expected<ReceiveFrame, StreamReadError>> read_complete_stream(AcceptedStream stream) {
  using namespace receiver_detail;
  namespace packet_path = relay_lib::telemetry::packet_path;
  if (stream.diagnostic) stream.diagnostic->read_started_trace_us = packet_path::capture_time();
  finish(stream.to_reader_start, true);
  auto reading = std::move(stream.receive).read_to_end(MAX_STREAM_BYTES);
  auto read = co_await rt::timeout(STREAM_READ_LIMIT, std::move(reading));
  if (stream.diagnostic) stream.diagnostic->read_completed_trace_us = packet_path::capture_time();
  // The outer layer is empty when the time limit ran out; the inner one fails when the read itself
  // did, an oversized stream included.
  if (!read || !*read) {
    finish(stream.to_frame_complete, false);
    co_return std::unexpected(read ? StreamReadError::Framing : StreamReadError::TimedOut);
  }
  platform::Bytes payload = std::move(**read);
  if (stream.to_frame_complete) stream.to_frame_complete->add(&ReceivePhaseCounters::encoded_bytes, payload.size());
  finish(stream.to_frame_complete, true);
  // This guard stays open inside the frame; read_and_classify finishes it after splitting and
  // classification.
  auto classified = start_phase(ReceivePhase::FrameCompleteToClassified, 1, payload.size());
  ReceiveFrame frame{FrameDispatch{std::make_shared<ResponseSlot>(std::move(stream.response)), std::move(stream.permit),
                                   stream.diagnostic},
                     std::move(payload), std::move(classified), {}};
  co_return frame;
}

platform::runtime::Task<void> run_receive_task(ReceiveTaskInputs inputs) {
  using namespace receiver_detail;
  const std::shared_ptr<relay_lib::transport::quic_client::QuicClient> transport = inputs.connection.client.transport();
  // Must come before the share is built below, since readers copy the connection with its lane.
  if (!inputs.connection.proof_checks) inputs.connection.proof_checks = client::ProofCheckLane::open();
  // However the task ends, aborted included, proofs of this connection that still wait for a
  // check are not checked any more.
  const CloseOnExit close_proof_checks{inputs.connection.proof_checks};
  // Without a connection everything up to the teardown is skipped, but the transport is still
  // closed and the host still told.
  std::optional<veltra::Connection> connection = transport->connection();
  if (connection) {
    LoopState state;
    // The flag carries the result out of the block, so the strong engine reference taken for the
    // setup is gone before the loop starts.
    bool started = false;
    if (auto engine = inputs.engine.lock()) {
      // The value stays false; dropping the sender is what tells the listeners to stop.
      auto [stop, stop_signal] = rt::watch::channel(false);
      state.stop.emplace(std::move(stop));
      state.mailbox = std::make_shared<mailbox::SharedMailboxDispatch>(stop_signal);
      ReaderShare share{inputs.engine, inputs.connection,
                        relay_lib::transport::batched_uni_sender::direct::batch_protocol_negotiated(*connection),
                        live::start_live_dispatch(engine, stop_signal)};
      state.share.emplace(std::move(share));
      started = true;
    }
    if (started) co_await receiver_loop(inputs, state, *connection);
    // The stop signal closes for the live dispatch and the mailbox lanes; readers and
    // delivery tasks still running are aborted with their sets.
    state.stop.reset();
    state.share.reset();
    state.readers.abort_all();
    state.deliveries.abort_all();
  }
  if (inputs.stats) inputs.stats->ended.store(true);
  // Read before close() below, so that this task's own close is not taken for the reason the
  // connection ended. With no reason recorded, the close counts as not local.
  const auto reason = transport->close_reason();
  const bool locally_closed = reason && reason->kind() == veltra_proto::connection::ConnectionError::Kind::LocallyClosed;
  transport->close();
  inputs.connection.client.clear_bandwidth_policy_on_disconnect();
  // Runs last, when the transport is closed and its bandwidth policy cleared, and is skipped if
  // the engine is already gone.
  if (auto engine = inputs.engine.lock(); engine && inputs.detach) inputs.detach(*engine, locally_closed);
}

}  // namespace korvane_client_lib::network::receiver
