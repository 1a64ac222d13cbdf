/*
 * Builds a pair of transfer engines that talk over one in-process link and gives tests the means
 * to drive and observe them. Constructing the pair attaches each side's frame channel to the link
 * and starts its engine. A test then offers a file from the device, accepts it at the host and
 * shuts both down at the end. Engine callbacks land in each side's observer, which records them
 * under a mutex and then wakes the waiters that re-test their condition. A separate log hooks the
 * link's filter to record decoded frames as they pass.
 */
#include "engine_pair.hpp"

#include <fstream>
#include <iterator>

#include "platform/runtime/time.hpp"
#include "relay_lib/file_transfer/codec.hpp"

namespace korvane_client_lib::file_transfer::testing {

namespace runtime = platform::runtime;

// A linear congruential generator, so equal size and seed give equal bytes. The added 1 keeps seed
// 0 from starting at state 0, and unsigned arithmetic wraps by design.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2'654'435'761u + 1;
  for (auto& byte : bytes) {
    state = state * 1'664'525u + 1'013'904'223u;
    // The top byte is used because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of only 256.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
}

// A file that cannot be opened yields an empty vector, the same result as an empty file.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void RecordingObserver::offer_received(IncomingOfferView offer) {
  {
    std::lock_guard lock(mutex_);
    offers_.push_back(std::move(offer));
  }
  // Notified after the record is stored and the lock released, so a woken waiter finds the new
  // entry and can take the mutex.
  notices_.notify_waiters();
}

void RecordingObserver::verified(const TransferId& id) {
  {
    std::lock_guard lock(mutex_);
    verified_.push_back(id);
  }
  notices_.notify_waiters();
}

void RecordingObserver::changed() {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  notices_.notify_waiters();
}

std::vector<IncomingOfferView> RecordingObserver::offers() const {
  std::lock_guard lock(mutex_);
  return offers_;
}

std::vector<TransferId> RecordingObserver::verified_ids() const {
  std::lock_guard lock(mutex_);
  return verified_;
}

std::size_t RecordingObserver::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// Requires a started engine. An id the engine does not list gives nullopt.
std::optional<TransferView> Side::view(const TransferId& id) const {
  for (auto& view : engine->transfers()) {
    if (view.id == id) return view;
  }
  return std::nullopt;
}

runtime::Task<bool> eventually(Side& side, std::function<bool()> holds, Duration limit) {
  const Instant deadline = runtime::now() + limit;
  for (;;) {
    // Taken before the condition is tested, so that a change arriving between the test and the
    // wait is not missed.
    runtime::Notified notice = side.observer->notices().notified();
    if (holds()) co_return true;
    if (runtime::now() >= deadline) co_return false;
    // On time-out the condition gets one last test, since it may have come true without a notice.
    if (!co_await runtime::timeout_at(deadline, std::move(notice))) co_return holds();
  }
}

runtime::Task<bool> ended(Side& side, const TransferId& id, Duration limit) {
  // The id is copied because the task can outlive the caller's reference; the side is held by
  // reference and must outlive the task. An unlisted transfer does not count as ended.
  return eventually(side, [&side, id] {
    auto view = side.view(id);
    return view && !view->active();
  }, limit);
}

EnginePair::EnginePair(transfer_link::LinkOptions options, TransferTimings timings)
    : link(transfer_link::TransferLink::create(options)) {
  for (Side* side : {&device, &host}) {
    auto [frames_in, frames] = runtime::mpsc::channel<InboundFrame>(128);
    link->attach(side->identity, std::move(frames_in));
    const std::string other(side == &device ? HOST : DEVICE);
    auto engine = FileTransferEngine::start(link, side->identity, std::move(frames), side->observer,
                                            PeerSet::from_iter(std::vector<std::string>{other}), timings);
    EXPECT_TRUE(engine.has_value());
    side->engine.emplace(std::move(*engine));
  }
}

TransferId EnginePair::offer(const std::vector<std::uint8_t>& contents, std::string name) {
  const auto source = folder / ("source-" + name);
  write_file(source, contents);
  auto id = device.engine->send_file(HOST, source, name);
  EXPECT_TRUE(id.has_value()) << (id ? "" : to_string(id.error()));
  // After a failed send the test has already recorded the error, and a default id lets it
  // continue.
  return id.value_or(TransferId{});
}

runtime::Task<bool> EnginePair::accept(const TransferId& id, std::string name) {
  const bool offered = co_await eventually(host, [this, id] {
    auto view = host.view(id);
    return view && view->phase == Phase::AwaitingDecision;
  });
  if (!offered) co_return false;
  auto accepted = host.engine->accept_offer(DEVICE, id, folder / ("received-" + name));
  EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : to_string(accepted.error()));
  co_return accepted.has_value();
}

// Consumes both engines, so call it once. The host still runs while the device stops.
runtime::Task<void> EnginePair::shutdown() {
  const TransferStop reason = *TransferStop::from_value(stop_reason::SHUTDOWN);
  co_await std::move(*device.engine).shutdown(reason);
  co_await std::move(*host.engine).shutdown(reason);
}

transfer_link::LinkOptions impaired(Duration one_way_delay, std::uint64_t rate_bytes_per_second, double loss,
                                    double reorder, Duration reorder_delay, double duplicate, std::uint64_t seed) {
  transfer_link::LinkOptions options;
  options.one_way_delay = one_way_delay;
  options.rate_bytes_per_second = rate_bytes_per_second;
  options.loss = loss;
  options.reorder = reorder;
  options.reorder_delay = reorder_delay;
  options.duplicate = duplicate;
  options.seed = seed;
  return options;
}

FrameLog::FrameLog(transfer_link::TransferLink& link, transfer_link::FrameFilter change) {
  // The filter shares ownership of the list and mutex, so it stays valid if the log is destroyed
  // before the link.
  link.set_filter([frames = frames_, mutex = mutex_, change = std::move(change)](
                      const std::string& from, const std::string& to,
                      std::vector<std::uint8_t> bytes) -> std::optional<std::vector<std::uint8_t>> {
    std::optional<std::vector<std::uint8_t>> kept(std::move(bytes));
    // Runs before the lock is taken, so the callback may itself query this log. A frame it drops
    // is not recorded, and a rewritten one is recorded as rewritten.
    if (change) kept = change(from, to, std::move(*kept));
    if (!kept) return kept;
    // Bytes that do not decode are passed on unrecorded.
    if (auto frame = wire::decode_transfer_frame(*kept)) {
      SeenFrame seen{from, frame->transfer_id, frame->payload.index(), NO_REASON, runtime::now()};
      if (const auto* refuse = std::get_if<wire::Refuse>(&frame->payload)) seen.reason = refuse->reason.value();
      if (const auto* stop = std::get_if<wire::Stop>(&frame->payload)) seen.reason = stop->reason.value();
      if (const auto* verdict = std::get_if<wire::Verdict>(&frame->payload)) {
        seen.reason = verdict->stop ? verdict->stop->value() : NO_REASON;
      }
      std::lock_guard lock(*mutex);
      frames->push_back(std::move(seen));
    }
    return kept;
  });
}

std::vector<SeenFrame> FrameLog::frames() const {
  std::lock_guard lock(*mutex_);
  return *frames_;
}

// Counts frames, not distinct chunks: a chunk sent twice adds two.
std::size_t FrameLog::count(std::string_view from, std::size_t kind) const {
  std::lock_guard lock(*mutex_);
  return static_cast<std::size_t>(std::count_if(frames_->begin(), frames_->end(), [&](const SeenFrame& frame) {
    return frame.from == from && frame.kind == kind;
  }));
}

runtime::Task<bool> FrameLog::wait_for(std::string_view from, std::size_t kind, std::size_t at_least,
                                       Duration limit) const {
  const Instant deadline = runtime::now() + limit;
  // The count is tested before the deadline, so a limit of 25 ms tests at about 0, 10, 20 and 30
  // ms before giving up.
  while (count(from, kind) < at_least) {
    if (runtime::now() >= deadline) co_return false;
    co_await runtime::sleep(std::chrono::milliseconds(10));
  }
  co_return true;
}

void expect_final(const Side& side, const TransferId& id, Phase phase, std::uint8_t reason) {
  auto view = side.view(id);
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(view.has_value()) << side.identity;
  EXPECT_EQ(view->phase, phase) << side.identity;
  EXPECT_EQ(view->reason, reason) << side.identity;
  EXPECT_EQ(view->rate, 0u) << side.identity;
}

}  // namespace korvane_client_lib::file_transfer::testing
