#include "party_process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace soak {

namespace party_process_detail {

constexpr auto END_LIMIT = std::chrono::seconds(60);

}  // namespace party_process_detail

MemoryFigures own_memory() {
  std::size_t pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  const struct mallinfo2 info = ::mallinfo2();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return {static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)),
          static_cast<double>(info.uordblks + info.hblkhd), static_cast<double>(info.arena + info.hblkhd),
          static_cast<double>(info.fordblks), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

std::string memory_line(const MemoryFigures& figures) {
  std::ostringstream line;
  line.precision(0);
  line << std::fixed << "memory " << figures.resident << ' ' << figures.heap_in_use << ' ' << figures.heap_held << ' '
       << figures.heap_free << ' ';
  line.precision(2);
  line << figures.cpu_seconds;
  return line.str();
}

std::optional<MemoryFigures> parse_memory_line(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  MemoryFigures figures;
  if (!(in >> word) || word != "memory" ||
      !(in >> figures.resident >> figures.heap_in_use >> figures.heap_held >> figures.heap_free >> figures.cpu_seconds)) {
    return std::nullopt;
  }
  return figures;
}

std::optional<PartyProcess> PartyProcess::start(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& log, const std::string& wrapper) {
  // Everything the child needs is made before fork: it runs only async-signal-safe calls.
  std::vector<std::string> words;
  std::istringstream split(wrapper);
  for (std::string word; split >> word;) words.push_back(word);
  std::error_code failed;
  words.push_back(std::filesystem::read_symlink("/proc/self/exe", failed).string());
  if (failed) return std::nullopt;
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::nullopt;
  }
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The party dies with the driver, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (pid < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::nullopt;
  }
  return PartyProcess(pid, to_child[1], from_child[0]);
}

PartyProcess::PartyProcess(PartyProcess&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_), pending_(std::move(other.pending_)) {
  other.pid_ = -1;
  other.input_ = -1;
  other.output_ = -1;
}

PartyProcess::~PartyProcess() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    const auto end = std::chrono::steady_clock::now() + party_process_detail::END_LIMIT;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (output_ >= 0) ::close(output_);
}

std::optional<std::string> PartyProcess::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{output_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool PartyProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<MemoryFigures> PartyProcess::memory(bool trimmed) {
  if (!send(trimmed ? "trim" : "memory")) return std::nullopt;
  const auto line = read_line(std::chrono::seconds(60));
  return line ? parse_memory_line(*line) : std::nullopt;
}

void serve_party_commands() {
  for (std::string command; std::getline(std::cin, command) && command != "stop";) {
    if (command == "trim") ::malloc_trim(0);
    if (command == "trim" || command == "memory") tell_driver(memory_line(own_memory()));
  }
}

void tell_driver(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace soak
