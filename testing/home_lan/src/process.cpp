#include "home_lan/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <cstdint>

#include "test_support/child_signals.hpp"

namespace home_lan::process {

namespace process_detail {

// What the child reports through the pipe when a step before exec fails.
struct ChildFailure {
  int step = 0;
  int error = 0;
};

enum Step : int { SetNamespace = 1, NewNamespace, MountNamespace, Bind, Output, Exec };

const char* step_text(int step) {
  switch (step) {
    case SetNamespace: return "entering the network namespace";
    case NewNamespace: return "making a network namespace";
    case MountNamespace: return "making a mount namespace";
    case Bind: return "binding a folder";
    case Output: return "opening the output file";
    case Exec: return "starting the program";
    default: return "preparing the child";
  }
}

[[noreturn]] void fail_in_child(int pipe_fd, int step) {
  const ChildFailure failure{step, errno};
  [[maybe_unused]] const auto written = ::write(pipe_fd, &failure, sizeof failure);
  ::_exit(127);
}

int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace process_detail

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<Child, SpawnError> Child::spawn(const SpawnSpec& spec) {
  using namespace process_detail;
  // Everything the child needs is prepared here: between fork and exec it only makes
  // system calls.
  std::vector<char*> args;
  for (const auto& arg : spec.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string output = spec.output.empty() ? std::string("/dev/null") : spec.output.string();
  std::vector<std::pair<std::string, std::string>> binds;
  for (const auto& [source, target] : spec.binds) binds.emplace_back(source.string(), target.string());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SpawnError{false, std::strerror(errno)});
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(SpawnError{false, std::string("fork: ") + std::strerror(error)});
  }
  if (pid == 0) {
    ::close(report[0]);
    test_support::reset_signals_for_exec();
    if (spec.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (spec.netns_fd >= 0 && ::setns(spec.netns_fd, CLONE_NEWNET) != 0) fail_in_child(report[1], SetNamespace);
    if (spec.new_netns && ::unshare(CLONE_NEWNET) != 0) fail_in_child(report[1], NewNamespace);
    if (!binds.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail_in_child(report[1], MountNamespace);
      }
      for (const auto& [source, target] : binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail_in_child(report[1], Bind);
      }
    }
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = spec.stdin_fd >= 0 ? spec.stdin_fd : ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0) {
      fail_in_child(report[1], Output);
    }
    ::execv(args[0], args.data());
    fail_in_child(report[1], Exec);
  }
  ::close(report[1]);
  ChildFailure failure;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  Child child(pid);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child.wait_for(std::chrono::seconds(5));
    const bool refused = (failure.step == SetNamespace || failure.step == NewNamespace ||
                          failure.step == MountNamespace) &&
                         (failure.error == EPERM || failure.error == EINVAL || failure.error == ENOSPC ||
                          failure.error == ENOSYS || failure.error == EUSERS);
    return std::unexpected(
        SpawnError{refused, spec.argv[0] + ": " + step_text(failure.step) + ": " + std::strerror(failure.error)});
  }
  return child;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { stop(std::chrono::milliseconds(0)); }

std::optional<int> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = process_detail::status_of(raw);
  return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (try_wait() || pid_ <= 0) return status_;
  // A process descriptor becomes readable when the child ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) return try_wait();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{pidfd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  ::close(pidfd);
  return try_wait();
}

void Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || try_wait()) return;
  if (grace.count() > 0) {
    ::kill(pid_, SIGTERM);
    if (wait_for(grace)) return;
  }
  ::kill(pid_, SIGKILL);
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) == pid_) status_ = process_detail::status_of(raw);
}

std::expected<void, std::string> run(const SpawnSpec& spec, std::chrono::milliseconds limit) {
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected(child.error().text);
  const auto status = child->wait_for(limit);
  if (status == 0) return {};
  std::string command;
  for (const auto& arg : spec.argv) command += (command.empty() ? "" : " ") + arg;
  const std::string why = status ? "exit status " + std::to_string(*status) : std::string("did not end in time");
  return std::unexpected(command + ": " + why + (spec.output.empty() ? "" : ": " + read_text(spec.output)));
}

}  // namespace home_lan::process
