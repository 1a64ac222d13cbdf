#pragma once
// A program run as a user would: its own environment, its output read as it comes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace host_binary_test {

// The environment laid over the current one; a variable without a value is removed.
using Environment = std::map<std::string, std::optional<std::string>>;

// Whether the child leads a process group of its own (with what it starts, such as xvfb-run
// and its X server), so that the whole group is killed when the test leaves early.
enum class Grouping { Shared, Own };

class Child {
 public:
  // Starts `arguments`, the program found on PATH unless it names a path.
  Child(const std::vector<std::string>& arguments, const Environment& environment,
        Grouping grouping = Grouping::Shared)
      : own_group_(grouping == Grouping::Own) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    // Everything the child needs is made before the fork: the parent has other threads.
    std::vector<std::string> pairs;
    for (const auto& [name, value] : merged) pairs.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& pair : pairs) envp.push_back(pair.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_group_) ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // As a terminal's shell starts a command: an ignored Ctrl+C of whatever ran the tests
      // (a background job ignores it) would keep the child from ever seeing one.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGQUIT, SIG_DFL);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (own_group_) ::setpgid(pid_, pid_);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Until the leader is reaped its group's id cannot pass to another process.
    if (pid_ > 0 && !status_) {
      ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  void signal(int number) const { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  // To the child's whole group, as a terminal sends Ctrl+C; only for a child of its own group.
  void signal_group(int number) const {
    if (own_group_) ::kill(-pid_, number);
  }

  // Reads until standard output holds `line` as a whole line, the process ends, or the bound passes.
  bool wait_for_line(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (has_line(line)) return true;
      if (!pump(deadline)) return has_line(line);
    }
  }

  // Reads until standard output holds `text`, the process ends, or the bound passes.
  bool wait_for_output(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (out_text_.find(text) != std::string::npos) return true;
      if (!pump(deadline)) return out_text_.find(text) != std::string::npos;
    }
  }

  // Reads until standard error holds `text`, the process ends, or the bound passes.
  bool wait_for_error(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (err_text_.find(text) != std::string::npos) return true;
      if (!pump(deadline)) return err_text_.find(text) != std::string::npos;
    }
  }

  // The first line of standard output, without its end; empty when none came within the bound.
  std::string first_line(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out_text_.find('\n') == std::string::npos && pump(deadline)) {
    }
    const auto end = out_text_.find('\n');
    return end == std::string::npos ? std::string() : out_text_.substr(0, end);
  }

  // Standard error as far as it came within `bound`: for the messages of a failed test.
  const std::string& err_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pump(deadline)) {
    }
    return err_text_;
  }

  // The exit status, once the process ended within the bound; -1 for a signal.
  std::optional<int> wait_exit(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pump(deadline)) {
    }
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(10'000);
    }
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  bool has_line(const std::string& line) const {
    return out_text_.starts_with(line + "\n") || out_text_.find("\n" + line + "\n") != std::string::npos;
  }
  // Reads what is there; false once both streams ended or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return true;
    read_into(out_, fds[0].revents, out_text_);
    read_into(err_, fds[1].revents, err_text_);
    return true;
  }
  static void read_into(int& fd, short events, std::string& text) {
    if (fd < 0 || events == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  bool own_group_ = false;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> status_;
};

inline const std::string STOPPED_LINE = "Vantorel host stopped cleanly.\n";
inline const std::string QUIT_AFTER_FAILURE = "Vantorel quit after a VPN failure";

// The test namespaces have no home network, so the VPN of a running host fails soon after
// it starts. A host that a signal stops before that says it stopped cleanly; one stopped
// after it quits with the failure's warning instead. Exactly one of the two.
inline bool ended_one_way(const std::string& out, const std::string& err) {
  return out.ends_with(STOPPED_LINE) != (err.find(QUIT_AFTER_FAILURE) != std::string::npos);
}

}  // namespace host_binary_test
