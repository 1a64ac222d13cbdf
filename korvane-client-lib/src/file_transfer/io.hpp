#pragma once
// The file workers of a transfer. The source reader reads the file chunk by chunk, at most
// 16 chunks ahead of what the transfer has taken (one credit back per chunk taken), and
// hashes what it reads; the sink writes the chunks it is given at increasing offsets,
// hashes what it writes, and on Finish fixes the file's length and syncs it. Each is a task
// that runs every file operation as a job on the blocking pool, so no pool thread is held
// while a worker waits; both report through the engine's I/O event channel.

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "file_transfer/files.hpp"
#include "korvane_client_lib/file_transfer/types.hpp"
#include "platform/blake3.hpp"
#include "platform/bytes.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane_client_lib::file_transfer {

inline constexpr std::size_t IO_EVENT_CAPACITY = 128;
inline constexpr std::size_t READ_AHEAD_CREDITS = 16;
inline constexpr std::size_t SINK_COMMAND_CAPACITY = 16;

namespace io_event {
struct ChunkRead {
  std::uint32_t index = 0;
  platform::Bytes contents;
};
struct SourceDigest {
  platform::blake3::Hash digest{};
};
struct SourceFailed {};
struct Written {
  std::uint64_t total = 0;  // bytes written so far
};
struct SinkDigest {
  platform::blake3::Hash digest{};
};
struct SinkFailed {};
}  // namespace io_event

struct IoEvent {
  TransferId id;
  std::variant<io_event::ChunkRead, io_event::SourceDigest, io_event::SourceFailed, io_event::Written,
               io_event::SinkDigest, io_event::SinkFailed>
      event;
};

// The contents of chunk `index` of a file of `size` bytes, read at its offset without
// moving the file's cursor; EINVAL past the end, EIO (unexpected end) for a short file.
std::expected<platform::Bytes, int> read_chunk(int file, std::uint64_t size, std::uint32_t index);

// The outgoing transfer's end of its reader: credits go back through it, and dropping it
// stops the reader before its next read.
class SourceReader {
 public:
  static SourceReader spawn(const platform::runtime::Handle& runtime, const TransferId& id, OwnedFd file,
                            std::uint64_t size, std::uint32_t chunk_count,
                            platform::runtime::mpsc::Sender<IoEvent> events);
  SourceReader(SourceReader&&) noexcept = default;
  SourceReader& operator=(SourceReader&&) noexcept = default;
  ~SourceReader();

  // One more chunk may be read; a full or closed credit channel is ignored.
  void give_credit() const;

 private:
  SourceReader(platform::runtime::mpsc::Sender<std::monostate> credits, std::shared_ptr<std::atomic<bool>> dropped)
      : credits_(std::move(credits)), dropped_(std::move(dropped)) {}

  platform::runtime::mpsc::Sender<std::monostate> credits_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

namespace sink_command {
struct Write {
  platform::Bytes contents;
};
struct Finish {};
}  // namespace sink_command
using SinkCommand = std::variant<sink_command::Write, sink_command::Finish>;

// Starts the sink of a received file; the command channel (16) is the caller's to fill.
platform::runtime::mpsc::Sender<SinkCommand> spawn_sink(const platform::runtime::Handle& runtime, const TransferId& id,
                                                          OwnedFd file, platform::runtime::mpsc::Sender<IoEvent> events);

}  // namespace korvane_client_lib::file_transfer
