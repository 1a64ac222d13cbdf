/*
 * Two detached tasks move file data for a transfer: one reads a source, the other writes a sink.
 * Each keeps its descriptor and hasher in a state struct that is moved into a blocking job and
 * moved back when the job ends, so one job at a time touches the file and bytes are hashed in file
 * order. The reader spends one credit per chunk, the sink takes one command at a time, and both
 * answer with IoEvents. A failed file operation is logged and sent as a failure event, after which
 * the task ends; a closed channel ends it without one.
 */
#include "file_transfer/io.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace korvane_client_lib::file_transfer {

namespace io_detail {

namespace runtime = platform::runtime;
constexpr std::string_view IO_TARGET = "korvane_client_lib::file_transfer::io";

// The codes passed here are errno values, which is what the generic category translates.
std::string error_text(int error) { return std::generic_category().message(error); }

// What the reader's jobs own between reads; it travels into each job and back.
struct ReaderState {
  OwnedFd file;
  platform::blake3::Hasher hasher;
};

struct SinkState {
  OwnedFd file;
  platform::blake3::Hasher hasher;
  std::uint64_t offset = 0;
};

// Writes all of `bytes` from `offset` on, or returns an errno value. pwrite may take only a part:
// if it takes 60 of 100 bytes at offset 500, the loop goes on with the last 40 at 560. Empty input
// succeeds without a system call. After an error, some of the bytes may already be in the file.
std::expected<void, int> write_all_at(int file, platform::ByteView bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // No progress on a non-empty write becomes an error, since retrying could loop forever.
    if (written == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// The parameters are taken by value because the detached task outlives the call that starts it.
// With a chunk_count of 0 the loop is skipped and the digest of no input is sent without waiting
// for a credit.
runtime::Task<void> run_reader(TransferId id, OwnedFd file, std::uint64_t size, std::uint32_t chunk_count,
                               runtime::mpsc::Receiver<std::monostate> credits, std::shared_ptr<std::atomic<bool>> dropped,
                               runtime::mpsc::Sender<IoEvent> events) {
  ReaderState state{std::move(file), {}};
  for (std::uint32_t index = 0; index < chunk_count; ++index) {
    auto credit = co_await credits.recv();
    // Checked after the wait, so that a dropped SourceReader stops the reader even while unspent
    // credits are queued. The acquire load pairs with the release store in the destructor.
    if (!credit || dropped->load(std::memory_order_acquire)) co_return;
    struct Read {
      ReaderState state;
      std::expected<platform::Bytes, int> chunk;
    };
    auto read_next = [state = std::move(state), size, index]() mutable {
      auto chunk = read_chunk(state.file.get(), size, index);
      if (chunk) state.hasher.update(chunk->view());
      return Read{std::move(state), std::move(chunk)};
    };
    auto job = co_await runtime::spawn_blocking(std::move(read_next));
    if (!job) co_return;  // the runtime is shutting down
    // The job hands the state back after a failed read too. Until this line the task's own copy is
    // moved-from and must not be used.
    state = std::move(job->state);
    if (!job->chunk) {
      VLOG_WARN(IO_TARGET, "file transfer source read failed", {"message", "file transfer source read failed"},
                {"transfer", id.to_string()}, {"chunk", index}, {"error", error_text(job->chunk.error())});
      IoEvent failed{id, io_event::SourceFailed{}};
      (void)co_await events.send(std::move(failed));
      co_return;
    }
    IoEvent read{id, io_event::ChunkRead{index, std::move(*job->chunk)}};
    auto delivered = co_await events.send(std::move(read));
    if (!delivered) co_return;
  }
  IoEvent digest{id, io_event::SourceDigest{state.hasher.finalize()}};
  (void)co_await events.send(std::move(digest));
}

// If the command channel closes before a Finish arrives, the task ends without truncating, syncing
// or reporting a digest.
runtime::Task<void> run_sink(TransferId id, OwnedFd file, runtime::mpsc::Receiver<SinkCommand> commands,
                             runtime::mpsc::Sender<IoEvent> events) {
  SinkState state{std::move(file), {}, 0};
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    if (auto* write = std::get_if<sink_command::Write>(&*command)) {
      struct Wrote {
        SinkState state;
        std::expected<void, int> outcome;
      };
      auto write_next = [state = std::move(state), contents = std::move(write->contents)]() mutable {
        auto outcome = write_all_at(state.file.get(), contents.view(), state.offset);
        // Hash and offset advance together and only after a complete write, so both describe the
        // same bytes. Writes of 1000 and then 500 bytes leave the offset at 1000 and 1500, the
        // totals sent in Written.
        if (outcome) {
          state.hasher.update(contents.view());
          state.offset += contents.size();
        }
        return Wrote{std::move(state), outcome};
      };
      auto job = co_await runtime::spawn_blocking(std::move(write_next));
      if (!job) co_return;
      state = std::move(job->state);
      if (!job->outcome) {
        VLOG_WARN(IO_TARGET, "file transfer sink write failed", {"message", "file transfer sink write failed"},
                  {"transfer", id.to_string()}, {"error", error_text(job->outcome.error())});
        IoEvent failed{id, io_event::SinkFailed{}};
        (void)co_await events.send(std::move(failed));
        co_return;
      }
      IoEvent written{id, io_event::Written{state.offset}};
      auto delivered = co_await events.send(std::move(written));
      if (!delivered) co_return;
      continue;
    }
    // Finish: the length is fixed at what was written, so older, longer contents never
    // survive, and the data reaches the disk before the digest is reported.
    auto settle = [state = std::move(state)]() mutable -> std::expected<platform::blake3::Hash, int> {
      if (::ftruncate(state.file.get(), static_cast<off_t>(state.offset)) != 0) return std::unexpected(errno);
      if (::fsync(state.file.get()) != 0) return std::unexpected(errno);
      return state.hasher.finalize();
    };
    // The state is not taken back from this job: the task ends after Finish, whether settling
    // worked or not.
    auto job = co_await runtime::spawn_blocking(std::move(settle));
    if (!job) co_return;
    if (!*job) {
      VLOG_WARN(IO_TARGET, "file transfer sink sync failed", {"message", "file transfer sink sync failed"},
                {"transfer", id.to_string()}, {"error", error_text(job->error())});
      IoEvent failed{id, io_event::SinkFailed{}};
      (void)co_await events.send(std::move(failed));
      co_return;
    }
    IoEvent digest{id, io_event::SinkDigest{**job}};
    (void)co_await events.send(std::move(digest));
    co_return;
  }
}

}  // namespace io_detail

std::expected<platform::Bytes, int> read_chunk(int file, std::uint64_t size, std::uint32_t index) {
  const auto length = wire::chunk_len(size, index);
  if (!length) return std::unexpected(EINVAL);
  std::vector<std::uint8_t> contents(*length);
  std::size_t done = 0;
  // The index is widened before the multiplication, so offsets beyond 4 GiB do not wrap in 32
  // bits.
  const std::uint64_t offset = static_cast<std::uint64_t>(index) * CHUNK_BYTES;
  while (done < contents.size()) {
    // A short read is continued where it stopped: after 60 of 100 bytes, the next call asks for 40
    // at offset + 60.
    const ssize_t got = ::pread(file, contents.data() + done, contents.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return std::unexpected(EIO);  // the file ended early
    done += static_cast<std::size_t>(got);
  }
  return platform::Bytes::from_vector(std::move(contents));
}

SourceReader SourceReader::spawn(const platform::runtime::Handle& runtime, const TransferId& id, OwnedFd file,
                                 std::uint64_t size, std::uint32_t chunk_count,
                                 platform::runtime::mpsc::Sender<IoEvent> events) {
  auto [credits, credit_receiver] = platform::runtime::mpsc::channel<std::monostate>(READ_AHEAD_CREDITS);
  // Filling the channel to its capacity lets the first 16 chunks, indexes 0 to 15, be read at
  // once; index 16 waits for the first give_credit.
  for (std::size_t i = 0; i < READ_AHEAD_CREDITS; ++i) (void)credits.try_send(std::monostate{});
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  runtime
      .spawn(io_detail::run_reader(id, std::move(file), size, chunk_count, std::move(credit_receiver), dropped,
                                   std::move(events)))
      .detach();
  return SourceReader(std::move(credits), std::move(dropped));
}

SourceReader::~SourceReader() {
  // A moved-from reader has a null dropped_ and must not stop the task that now belongs to another
  // object. The flag is set before the members are destroyed, so it is already true when the
  // credit sender goes away.
  if (dropped_) dropped_->store(true, std::memory_order_release);
}

void SourceReader::give_credit() const { (void)credits_.try_send(std::monostate{}); }

platform::runtime::mpsc::Sender<SinkCommand> spawn_sink(const platform::runtime::Handle& runtime, const TransferId& id,
                                                          OwnedFd file, platform::runtime::mpsc::Sender<IoEvent> events) {
  auto [commands, receiver] = platform::runtime::mpsc::channel<SinkCommand>(SINK_COMMAND_CAPACITY);
  runtime.spawn(io_detail::run_sink(id, std::move(file), std::move(receiver), std::move(events))).detach();
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(commands);
}

}  // namespace korvane_client_lib::file_transfer
