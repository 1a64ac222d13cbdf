#include "quic_peer/ngtcp2_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "quic_peer/sockets.hpp"
#include "test_support/child_signals.hpp"

extern char** environ;

namespace quic_peer {

namespace ngtcp2_peer_detail {

using Clock = std::chrono::steady_clock;

std::string host_text(const veltra_proto::IpAddress& ip) {
  const std::string text = veltra_proto::to_string(veltra_proto::SocketAddress{ip, 0});
  // "192.0.2.1:0" or "[2001:db8::1]:0": the address without its port.
  const std::string host = text.substr(0, text.rfind(':'));
  return host;
}

bool write_file(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

double seconds_of(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace ngtcp2_peer_detail

bool ngtcp2_examples_available() { return ::access(GTLSSERVER, X_OK) == 0 && ::access(GTLSCLIENT, X_OK) == 0; }

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                             const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const test_support::SpawnSignalDefaults signal_defaults;
  const int rc = ::posix_spawn(&pid, args[0], &actions, signal_defaults.get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(argv[0] + ": " + std::strerror(rc));
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exited_(other.exited_), cpu_seconds_(other.cpu_seconds_) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = ngtcp2_peer_detail::Clock::now() + limit;
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      exited_ = true;
      cpu_seconds_ = ngtcp2_peer_detail::seconds_of(usage);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (ngtcp2_peer_detail::Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<Ngtcp2Server, std::string> Ngtcp2Server::start(const std::filesystem::path& document_root,
                                                             const veltra_proto::IpAddress& address,
                                                             const std::vector<std::string>& extra_args,
                                                             bool quiet) {
  auto dir = test_support::TemporaryFolder::create("gtlsserver-");
  if (!dir) return std::unexpected(dir.error());
  auto certificate = self_signed_certificate("localhost");
  if (!certificate) return std::unexpected("certificate: " + certificate.error());
  const auto key_file = dir->path() / "key.pem";
  const auto certificate_file = dir->path() / "cert.pem";
  if (!ngtcp2_peer_detail::write_file(key_file, certificate->private_key_pem.expose()) ||
      !ngtcp2_peer_detail::write_file(certificate_file, certificate->certificate_pem)) {
    return std::unexpected(std::string("cannot write the certificate files"));
  }
  const auto port = free_udp_port(address);
  if (!port) return std::unexpected("no free port: " + port.error().message());

  std::vector<std::string> argv{GTLSSERVER, "-d", document_root.string()};
  if (quiet) argv.push_back("-q");
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.insert(argv.end(), {ngtcp2_peer_detail::host_text(address), std::to_string(*port), key_file.string(),
                           certificate_file.string()});
  const auto output = dir->path() / "output.log";
  auto process = ChildProcess::spawn(argv, output);
  if (!process) return std::unexpected(process.error());

  // It prints its document root once it listens.
  const auto deadline = ngtcp2_peer_detail::Clock::now() + std::chrono::seconds(10);
  while (read_text(output).find("Using document root") == std::string::npos) {
    if (process->wait_for(std::chrono::milliseconds(0))) {
      return std::unexpected("gtlsserver exited: " + read_text(output));
    }
    if (ngtcp2_peer_detail::Clock::now() >= deadline) return std::unexpected(std::string("gtlsserver did not start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Ngtcp2Server(std::move(*dir), std::move(*process), veltra_proto::SocketAddress{address, *port});
}

Ngtcp2Server::~Ngtcp2Server() { stop(); }

double Ngtcp2Server::stop() {
  process_.terminate();
  process_.wait_for(std::chrono::seconds(5));
  return process_.cpu_seconds();
}

std::string Ngtcp2Server::output() const { return read_text(dir_.path() / "output.log"); }

std::expected<ClientRun, std::string> run_gtlsclient(const veltra_proto::SocketAddress& server,
                                                     const std::string& path,
                                                     const std::vector<std::string>& extra_args,
                                                     std::chrono::milliseconds limit) {
  auto dir = test_support::TemporaryFolder::create("gtlsclient-");
  if (!dir) return std::unexpected(dir.error());
  const std::string host = ngtcp2_peer_detail::host_text(server.ip);
  const std::string port = std::to_string(server.port);
  std::vector<std::string> argv{GTLSCLIENT, "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.insert(argv.end(), {host, port, "https://" + host + ":" + port + path});
  const auto output = dir->path() / "output.log";
  const auto started = ngtcp2_peer_detail::Clock::now();
  auto process = ChildProcess::spawn(argv, output);
  if (!process) return std::unexpected(process.error());
  ClientRun run;
  run.exit_status = process->wait_for(limit);
  run.wall = ngtcp2_peer_detail::Clock::now() - started;
  if (!run.exit_status) {
    process->terminate();
    process->wait_for(std::chrono::seconds(2));
  }
  run.cpu_seconds = process->cpu_seconds();
  run.output = read_text(output);
  return run;
}

}  // namespace quic_peer
