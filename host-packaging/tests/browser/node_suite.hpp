#pragma once
// A node suite of the browser tests as a child process: its standard input and output are
// pipes to the test, one line a message; its errors go to the test's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace browser_suite_test {

// The node suite with pipes on its standard input and output; its errors go to ours.
class NodeSuite {
 public:
  explicit NodeSuite(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    to_suite_ = input[1];
    from_suite_ = output[0];
  }
  ~NodeSuite() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_suite_);
    ::close(from_suite_);
  }
  NodeSuite(const NodeSuite&) = delete;
  NodeSuite& operator=(const NodeSuite&) = delete;

  // The next line the suite wrote; none when it ended or the deadline passed.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto end = unread_.find('\n');
      if (end != std::string::npos) {
        auto line = unread_.substr(0, end);
        unread_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{from_suite_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const auto count = ::read(from_suite_, buffer, sizeof buffer);
      if (count <= 0) return std::nullopt;
      unread_.append(buffer, static_cast<std::size_t>(count));
    }
  }
  void answer(std::string_view text) const {
    const std::string line = std::string(text) + "\n";
    EXPECT_EQ(::write(to_suite_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  int exit_status() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int to_suite_ = -1;
  int from_suite_ = -1;
  std::string unread_;
};

}  // namespace browser_suite_test
