#pragma once
// The independent QUIC implementation's example programs as test peers, run as child
// processes (binaries only): `gtlsserver` (package ngtcp2-server) serving files over
// HTTP/3, and `gtlsclient` (ngtcp2-client) fetching one. See h3_probe.hpp for how they
// behave. Their output goes to a file in a temporary folder that lives with the object.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quic_peer/certificate.hpp"
#include "test_support/temporary_folder.hpp"
#include "veltra_proto/token/socket_address.hpp"

namespace quic_peer {

inline constexpr const char* GTLSSERVER = "/usr/sbin/gtlsserver";
inline constexpr const char* GTLSCLIENT = "/usr/bin/gtlsclient";

// Whether both programs are installed.
bool ngtcp2_examples_available();

// A child process with its output in a file; killed when the object goes.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                        const std::filesystem::path& output);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Sends SIGTERM.
  void terminate();
  // The exit status once it ended within the time; none while it runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // CPU seconds (user + system) the process used; known once it has been waited for.
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool exited_ = false;
  double cpu_seconds_ = 0;
};

class Ngtcp2Server {
 public:
  // Serves the files of document_root on address (a free port is chosen) and waits until
  // it listens. extra_args go before the positional arguments. Unless quiet, its output
  // holds its debug log (e.g. "rotate keys" when the client updated its keys).
  static std::expected<Ngtcp2Server, std::string> start(const std::filesystem::path& document_root,
                                                        const veltra_proto::IpAddress& address,
                                                        const std::vector<std::string>& extra_args = {},
                                                        bool quiet = true);
  Ngtcp2Server(Ngtcp2Server&&) noexcept = default;
  // Stops it (SIGTERM).
  ~Ngtcp2Server();

  const veltra_proto::SocketAddress& address() const { return address_; }
  std::string output() const;
  // Stops it and returns its CPU seconds.
  double stop();

 private:
  Ngtcp2Server(test_support::TemporaryFolder dir, ChildProcess process, veltra_proto::SocketAddress address)
      : dir_(std::move(dir)), process_(std::move(process)), address_(address) {}

  test_support::TemporaryFolder dir_;
  ChildProcess process_;
  veltra_proto::SocketAddress address_;
};

struct ClientRun {
  std::optional<int> exit_status;  // none when it had to be killed
  std::string output;
  double cpu_seconds = 0;
  std::chrono::nanoseconds wall{};
};

// Runs gtlsclient against a server for https://<authority>/<path> with the given extra
// options (e.g. "--key-update=10ms", "--download=<dir>") and waits at most `limit`.
std::expected<ClientRun, std::string> run_gtlsclient(const veltra_proto::SocketAddress& server,
                                                     const std::string& path,
                                                     const std::vector<std::string>& extra_args,
                                                     std::chrono::milliseconds limit);

// The text of a file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& file);

}  // namespace quic_peer
