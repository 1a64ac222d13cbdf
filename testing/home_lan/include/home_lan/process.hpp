#pragma once
// Child processes of the test home network: started in a given network namespace (or a new
// one), optionally with a mount namespace of their own in which folders of the test are
// bound over system paths, with their output in a file. Unless told otherwise they receive
// SIGKILL when the thread that started them ends (a program that changes its credentials,
// as dnsmasq does, loses that: the home's guard covers it).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace home_lan::process {

struct SpawnSpec {
  std::vector<std::string> argv = {};  // argv[0] is the program's path
  std::filesystem::path output = {};  // stdout and stderr; /dev/null when empty
  int netns_fd = -1;              // enter this network namespace; -1 stays in the caller's
  bool new_netns = false;         // or make a new one
  int stdin_fd = -1;              // /dev/null when -1
  bool die_with_parent = true;
  // (source, target) pairs bound in a mount namespace of the child's own.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds = {};
};

struct SpawnError {
  bool namespace_refused = false;  // the kernel refused to make or enter a namespace
  std::string text;
};

class Child {
 public:
  static std::expected<Child, SpawnError> spawn(const SpawnSpec& spec);
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed) once it has ended; none while it runs.
  std::optional<int> try_wait();
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after `grace`; waits until it is gone.
  void stop(std::chrono::milliseconds grace);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (at most `limit`); its output is returned with the error.
std::expected<void, std::string> run(const SpawnSpec& spec, std::chrono::milliseconds limit);

std::string read_text(const std::filesystem::path& file);

}  // namespace home_lan::process
