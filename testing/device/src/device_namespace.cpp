#include "device_namespace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "test_support/child_signals.hpp"
#include "test_support/tun_device.hpp"

namespace test_device::device_namespace {

namespace device_namespace_detail {

std::string system_error(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Runs `command` in the calling thread's namespace through /bin/sh; its output. With a
// resolver file the command sees it as /etc/resolv.conf.
CommandResult run_here(const std::string& command, std::chrono::milliseconds limit,
                       const std::optional<std::filesystem::path>& resolver_file = std::nullopt) {
  const std::string resolver = resolver_file ? resolver_file->string() : std::string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, system_error("pipe", errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {-1, system_error("fork", error)};
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    test_support::reset_signals_for_exec();
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    if (!resolver.empty() &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
      ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  CommandResult result;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd readable{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  if (killed) result.output += "\n(killed: ran out of time)";
  return result;
}

// Runs `work` on a thread of its own inside the namespace.
template <class Work>
void inside(int netns, Work&& work) {
  std::thread thread([&] {
    if (::setns(netns, CLONE_NEWNET) != 0) {
      work(errno);
      return;
    }
    work(0);
  });
  thread.join();
}

}  // namespace device_namespace_detail

std::expected<DeviceNamespace, std::string> DeviceNamespace::create(const std::string& tun_name) {
  namespace detail = device_namespace_detail;
  std::string failure;
  int netns = -1;
  int tun = -1;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = detail::system_error("new network namespace", errno);
      return;
    }
    netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
      failure = detail::system_error("namespace descriptor", errno);
      return;
    }
    auto opened = test_support::open_tun(tun_name);
    if (!opened) {
      failure = "TUN " + tun_name + ": " + opened.error().message();
      return;
    }
    tun = *opened;
    const CommandResult up = detail::run_here("ip link set lo up", std::chrono::seconds(30));
    if (up.status != 0) failure = "loopback: " + up.output;
  });
  thread.join();
  if (!failure.empty()) {
    if (tun >= 0) ::close(tun);
    if (netns >= 0) ::close(netns);
    return std::unexpected(std::move(failure));
  }
  return DeviceNamespace(netns, tun);
}

DeviceNamespace::DeviceNamespace(DeviceNamespace&& other) noexcept
    : netns_(std::exchange(other.netns_, -1)),
      tun_(std::exchange(other.tun_, -1)),
      resolver_file_(std::move(other.resolver_file_)) {}

DeviceNamespace::~DeviceNamespace() {
  if (tun_ >= 0) ::close(tun_);
  if (netns_ >= 0) ::close(netns_);
}

int DeviceNamespace::take_tun() {
  return std::exchange(tun_, -1);
}

CommandResult DeviceNamespace::run(const std::string& command, std::chrono::milliseconds limit) const {
  namespace detail = device_namespace_detail;
  CommandResult result;
  detail::inside(netns_, [&](int error) {
    result = error != 0 ? CommandResult{-1, detail::system_error("enter namespace", error)}
                        : detail::run_here(command, limit, resolver_file_);
  });
  return result;
}

int DeviceNamespace::open_socket(int domain, int type, int protocol) const {
  int fd = -1;
  int saved = 0;
  device_namespace_detail::inside(netns_, [&](int error) {
    if (error != 0) {
      saved = error;
      return;
    }
    fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) saved = errno;
  });
  if (fd < 0) errno = saved;
  return fd;
}

}  // namespace test_device::device_namespace
