#pragma once
// The files a transfer reads from and writes to. A source must be a regular file. A
// received file is written into a part file that the engine creates itself, next to its
// destination, without following links and never over an existing file; it takes the
// destination name only when the application commits it, and never if a file of that name
// has appeared meanwhile. What takes the name is the file written, whatever now holds the
// part file's name. A part file that is not committed is removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "korvane_client_lib/file_transfer/types.hpp"
#include "platform/owned_fd.hpp"

namespace korvane_client_lib::file_transfer {

// An owned file descriptor, closed when it goes.
using platform::OwnedFd;

struct OutgoingFile {
  std::string name;
  std::optional<std::string> media_type;
  std::uint64_t size = 0;
  OwnedFd file;
};

// Opens a regular file for reading (Io for a failed open, NotSeekable for anything but a
// regular file); the size is read from the open file.
std::expected<std::pair<OwnedFd, std::uint64_t>, TransferError> open_source(const std::filesystem::path& path);

class ReceivedFile {
 public:
  // Creates the part file beside `destination` for transfer `id`; Io when the destination
  // already exists or the part file cannot be created exclusively.
  static std::expected<std::pair<ReceivedFile, OwnedFd>, TransferError> create(
      const std::filesystem::path& destination, const TransferId& id);
  // Creates the part file `part` itself, exclusively and locked (a sweep of stale part files
  // leaves a locked one alone), for an owner that moves it into place itself before it
  // answers stored: its commit then gives no name. Io when `part` exists or cannot be made.
  static std::expected<std::pair<ReceivedFile, OwnedFd>, TransferError> create_part(const std::filesystem::path& part);

  ReceivedFile(ReceivedFile&& other) noexcept
      : folder_(std::move(other.folder_)),
        written_(std::move(other.written_)),
        part_name_(std::move(other.part_name_)),
        final_name_(std::move(other.final_name_)),
        settled_(std::exchange(other.settled_, true)) {}
  ReceivedFile& operator=(ReceivedFile&&) = delete;
  // Removes the part file unless it was committed; a link or another file put in its place
  // is left alone.
  ~ReceivedFile();

  // Gives the file written its destination name, refusing to replace anything, and syncs
  // the folder (a part file its owner moved into place is only marked settled); the error
  // number on failure (the part file then stays for the destructor).
  // ENOENT when the file written has no name left (removed, or another file renamed over
  // it) and cannot be linked from its descriptor.
  std::expected<void, int> commit();

  const std::string& part_name() const { return part_name_; }

 private:
  ReceivedFile(OwnedFd folder, OwnedFd written, std::string part_name, std::string final_name)
      : folder_(std::move(folder)),
        written_(std::move(written)),
        part_name_(std::move(part_name)),
        final_name_(std::move(final_name)) {}

  OwnedFd folder_;
  // The part file as created: the sink writes through its own descriptor of it.
  OwnedFd written_;
  std::string part_name_;
  std::string final_name_;
  bool settled_ = false;
};

}  // namespace korvane_client_lib::file_transfer
