#pragma once
// An administration server on a runtime thread of its own, listening on a free loopback
// port, with a scripted backend; and a blocking raw-socket client that sends bytes as
// written and reads the whole answer until the server closes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <thread>

#include "device_double.hpp"
#include "home_network_double.hpp"
#include "home_settings_double.hpp"
#include "host_settings_double.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/handlers/account_linking.hpp"
#include "web_admin/server.hpp"

namespace web_admin_server_test {

// A backend whose state the test moves; start and stop only record that they were asked.
class ScriptedBackend final : public vantorel_host::web_admin::Backend {
 public:
  vantorel_host::web_admin::BackendSnapshot snapshot() const override;
  std::expected<vantorel_host::web_admin::HostView, unsigned> host_view() const override;
  std::expected<void, unsigned> start() override;
  void stop() override;

  // Publishes a new state (with the next revision); the caller wakes the notifier.
  void set(vantorel_host::web_admin::BackendState state);
  // Replaces what host_view() answers (the default: a host named "Vantorel Home" without devices).
  void set_view(vantorel_host::web_admin::HostView view);
  // From now on the view's devices are those of `devices`.
  void share_devices(std::shared_ptr<ScriptedDevices> devices);
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }

 private:
  mutable std::mutex lock_;
  vantorel_host::web_admin::BackendSnapshot snapshot_;
  std::optional<vantorel_host::web_admin::HostView> view_;
  std::shared_ptr<ScriptedDevices> devices_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

class AdministrationServer {
 public:
  explicit AdministrationServer(vantorel_host::web_admin::configuration::Configuration settings = {},
                                vantorel_host::web_admin::ServerLimits limits = {}, bool with_claim = false,
                                vantorel_host::web_admin::network::Settings lan = {},
                                std::shared_ptr<vantorel_host::web_admin::account_linking::AccountLinking> linking = {});
  ~AdministrationServer();

  std::uint16_t port() const { return port_; }
  // The administration directory.
  const std::filesystem::path& directory() const { return folder_.path(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  vantorel_host::web_admin::Administration& administration() { return *administration_; }
  ScriptedBackend& backend() { return *backend_; }
  ScriptedDevices& devices() { return *devices_; }
  ScriptedHomeSettings& home_settings() { return *home_settings_; }
  ScriptedHostSettings& host_settings() { return *host_settings_; }
  ScriptedHomeNetwork& home_network() { return *home_network_; }
  // The status's devices from now on come from devices(), as the host's status and its device
  // handlers read one registry: a removal then shows in the live view.
  void share_devices() { backend_->share_devices(devices_); }
  // Moves the backend to `state` and wakes the status notifier, as the backend's change
  // callback does.
  void publish(vantorel_host::web_admin::BackendState state);
  // Runs `task` on the server's runtime and waits for its value.
  template <class T>
  T run_on_server(platform::runtime::Task<T> task) {
    auto handle = runtime_handle_->spawn(std::move(task));
    return *handle.blocking_join();
  }
  // Signs in on the loopback listener as at `at`: the cookie ("name=token") and its CSRF
  // token. A sign-in a whole session lifetime ago leaves a session that has just expired.
  std::pair<std::string, std::string> sign_in(platform::Instant at = std::chrono::steady_clock::now());
  // The server's own end, once it ended before being stopped (a bounded wait); the test then
  // answers for its outcome.
  std::optional<std::expected<void, std::string>> wait_for_end();
  // How often the status notifier has woken its waiters.
  int wakes() const { return wakes_.load(); }
  // Waits (with a generous bound) until the notifier has woken its waiters `count` times.
  bool await_wakes(int count) const;

 private:
  test_support::TemporaryFolder folder_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ScriptedDevices> devices_ = std::make_shared<ScriptedDevices>();
  std::shared_ptr<ScriptedHomeSettings> home_settings_ = std::make_shared<ScriptedHomeSettings>();
  std::shared_ptr<ScriptedHostSettings> host_settings_ = std::make_shared<ScriptedHostSettings>();
  std::shared_ptr<ScriptedHomeNetwork> home_network_ = std::make_shared<ScriptedHomeNetwork>(host_settings_);
  std::shared_ptr<vantorel_host::web_admin::Administration> administration_;
  vantorel_host::web_admin::ServerHandle handle_;
  std::uint16_t port_ = 0;
  std::atomic<int> wakes_{0};
  std::optional<platform::runtime::Handle> runtime_handle_;
  std::promise<std::expected<void, std::string>> end_;
  std::future<std::expected<void, std::string>> ended_ = end_.get_future();
  bool end_claimed_ = false;
  std::thread thread_;
};

struct Answer {
  std::string raw;  // empty: closed without an answer
  unsigned status() const;
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::string body() const;
};

// Connects from `source`, sends `request`, and reads until the server closes.
Answer exchange(std::uint16_t port, std::string_view request, const char* source = "127.0.0.1");

// A connected socket that has sent nothing yet.
class Connection {
 public:
  explicit Connection(std::uint16_t port, const char* source = "127.0.0.1");
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), unread_(std::move(other.unread_)) {}
  Connection& operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(unread_, other.unread_);
    return *this;
  }
  ~Connection();
  void send(std::string_view bytes) const;
  Answer read_all() const;
  // True when the server closed the connection (end of stream or reset) within the bound.
  bool closed_by_server() const;
  // The answer's head up to its blank line; what follows stays for read_bytes.
  std::string read_head() const;
  // Exactly `count` bytes; fewer when the connection ends first.
  std::string read_bytes(std::size_t count) const;

 private:
  int fd_ = -1;
  mutable std::string unread_;
};

// A WebSocket client on the live stream, sending masked frames and reading the server's.
struct WebSocketFrame {
  std::uint8_t opcode = 0;  // 0xFF: the connection ended
  std::string payload;
};
WebSocketFrame read_frame(const Connection& connection);
std::string masked_frame(std::uint8_t opcode, std::string_view payload);

}  // namespace web_admin_server_test
