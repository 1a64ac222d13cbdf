#pragma once
// The soak's parties in processes of their own, so that each one's resident size is its
// own: the driver starts this program again in a party's role, talks to it by lines on its
// standard input and output, and reads its memory from /proc. A party ends when its input
// closes, and with the driver.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// A process's memory as the party itself sees it: resident size from /proc, and glibc's
// arenas (what is allocated and live, what the arenas hold from the system, what lies free in
// them); and the CPU time it has used, so that allocator settings can be compared by both.
struct MemoryFigures {
  double resident = 0;
  double heap_in_use = 0;
  double heap_held = 0;
  double heap_free = 0;
  double cpu_seconds = 0;
};

// The calling process's figures, and the one-line form a party answers with.
MemoryFigures own_memory();
std::string memory_line(const MemoryFigures& figures);
std::optional<MemoryFigures> parse_memory_line(const std::string& line);

class PartyProcess {
 public:
  // This program again with `arguments`, its standard error appended to `log`; nothing when it
  // could not start. `wrapper` (a heap profiler's command line, split at spaces) runs it when
  // given.
  static std::optional<PartyProcess> start(const std::vector<std::string>& arguments, const std::filesystem::path& log,
                                           const std::string& wrapper = {});
  PartyProcess(PartyProcess&& other) noexcept;
  PartyProcess& operator=(PartyProcess&&) = delete;
  // Closes its input and waits for it to end, killing it if it does not within a minute.
  ~PartyProcess();

  pid_t pid() const { return pid_; }
  // The next line it writes within `limit`, without the newline; nothing on timeout or end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  bool send(const std::string& line);
  // Its figures, asked for; after glibc's malloc_trim(0) when `trimmed`.
  std::optional<MemoryFigures> memory(bool trimmed);

 private:
  PartyProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

  pid_t pid_ = -1;
  int input_ = -1;   // its standard input, written here
  int output_ = -1;  // its standard output, read here
  std::string pending_;
};

// A party's side: answers "memory" and "trim" on standard input until it closes or says
// "stop".
void serve_party_commands();
// One line to the driver.
void tell_driver(const std::string& line);

}  // namespace soak
