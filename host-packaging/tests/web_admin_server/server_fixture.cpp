#include "server_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"
#include "test_support/private_network.hpp"

namespace web_admin_server_test {

namespace fixture_detail {

using namespace vantorel_host::web_admin;

// Generous: the answers come at once on an idle machine.
constexpr int RECEIVE_BOUND_SECONDS = 30;

platform::runtime::Task<void> count_wakes(Administration& administration, std::atomic<int>& wakes) {
  for (;;) {
    platform::runtime::Notified changed = administration.changes.notified();
    changed.enable();
    co_await changed;
    wakes.fetch_add(1);
  }
}

platform::runtime::Task<void> run_server(std::shared_ptr<Administration> administration,
                                         storage::beneath::OwnedFd listener, ServerHandle handle,
                                         std::atomic<int>& wakes, std::promise<void>& ready,
                                         std::promise<std::expected<void, std::string>>& end) {
  auto counter = platform::runtime::spawn(count_wakes(*administration, wakes));
  auto [ready_sender, ready_receiver] = platform::runtime::oneshot::channel<std::monostate>();
  auto serving = run_administration(administration, std::move(listener), handle, std::move(ready_sender));
  auto server = platform::runtime::spawn(std::move(serving));
  co_await ready_receiver;
  ready.set_value();
  auto ended = co_await server;
  counter.abort();
  if (!ended) {
    end.set_value(std::unexpected(std::string("the server task did not complete")));
  } else {
    end.set_value(std::move(*ended));
  }
}

int connect_from(std::uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
  timeval bound{RECEIVE_BOUND_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace fixture_detail

vantorel_host::web_admin::BackendSnapshot ScriptedBackend::snapshot() const {
  std::lock_guard guard(lock_);
  return snapshot_;
}

std::expected<vantorel_host::web_admin::HostView, unsigned> ScriptedBackend::host_view() const {
  vantorel_host::web_admin::HostView view;
  std::shared_ptr<ScriptedDevices> shared;
  {
    std::lock_guard guard(lock_);
    shared = devices_;
    if (view_) {
      view = *view_;
    } else {
      view.host_name = "Vantorel Home";
      view.devices = nlohmann::ordered_json::array();
    }
  }
  if (shared) {
    const auto listed = shared->list();
    view.devices = listed ? vantorel_host::web_admin::devices::device_list(*listed)["devices"] : nlohmann::ordered_json();
  }
  return view;
}

std::expected<void, unsigned> ScriptedBackend::start() {
  starts_.fetch_add(1);
  return {};
}

void ScriptedBackend::stop() { stops_.fetch_add(1); }

void ScriptedBackend::set(vantorel_host::web_admin::BackendState state) {
  std::lock_guard guard(lock_);
  snapshot_.state = state;
  snapshot_.state_revision += 1;
}

void ScriptedBackend::set_view(vantorel_host::web_admin::HostView view) {
  std::lock_guard guard(lock_);
  view_ = std::move(view);
  snapshot_.state_revision += 1;
}

void ScriptedBackend::share_devices(std::shared_ptr<ScriptedDevices> devices) {
  std::lock_guard guard(lock_);
  devices_ = std::move(devices);
}

void AdministrationServer::publish(vantorel_host::web_admin::BackendState state) {
  backend_->set(state);
  administration_->changes.notify_waiters();
}

std::pair<std::string, std::string> AdministrationServer::sign_in(platform::Instant at) {
  using namespace vantorel_host::web_admin;
  const auto opened = administration_->authentication.open_session(CookieSecurity::Loopback, at);
  return {opened.set_cookie.substr(0, opened.set_cookie.find(';')), std::string(opened.csrf.expose())};
}

AdministrationServer::AdministrationServer(vantorel_host::web_admin::configuration::Configuration settings,
                                           vantorel_host::web_admin::ServerLimits limits, bool with_claim,
                                           vantorel_host::web_admin::network::Settings lan,
                                           std::shared_ptr<vantorel_host::web_admin::account_linking::AccountLinking> linking) {
  using namespace vantorel_host::web_admin;
  auto listener = bind_loopback(0);
  EXPECT_TRUE(listener);
  port_ = local_port(listener->get());
  std::optional<claim::Claim> first_run;
  if (with_claim) {
    auto established =
        claim::Claim::establish(folder_.path(), settings.password_hash.has_value() || settings.local_without_password);
    EXPECT_TRUE(established) << established.error();
    first_run = std::move(*established);
  }
  administration_ = std::make_shared<Administration>(
      AdministrationInputs{.backend = backend_, .devices = devices_, .home_settings = home_settings_, .host_settings = host_settings_, .home_network = home_network_, .account_linking = std::move(linking), .directory = folder_.path(), .settings = std::move(settings),
                           .identity = "identity", .changes = {}, .port = port_, .claim = std::move(first_run),
                           .lan = std::move(lan), .limits = limits},
      std::chrono::steady_clock::now());
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, listener = std::move(*listener), &ready]() mutable {
    auto runtime = platform::runtime::Runtime::current_thread();
    runtime_handle_.emplace(runtime.handle());
    runtime.block_on(fixture_detail::run_server(administration_, std::move(listener), handle_, wakes_, ready, end_));
  });
  started.wait();
}

bool AdministrationServer::await_wakes(int count) const {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(fixture_detail::RECEIVE_BOUND_SECONDS);
  while (wakes_.load() < count) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::optional<std::expected<void, std::string>> AdministrationServer::wait_for_end() {
  if (ended_.wait_for(std::chrono::seconds(fixture_detail::RECEIVE_BOUND_SECONDS)) != std::future_status::ready) {
    return std::nullopt;
  }
  end_claimed_ = true;
  return ended_.get();
}

AdministrationServer::~AdministrationServer() {
  handle_.stop();
  thread_.join();
  if (!end_claimed_) {
    const auto ended = ended_.get();
    EXPECT_TRUE(ended) << "the server must end without error when stopped: " << ended.error();
  }
}

unsigned Answer::status() const {
  if (raw.size() < 12) return 0;
  return static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
}

std::optional<std::string> Answer::header(std::string_view name) const {
  const auto head = std::string_view(raw).substr(0, raw.find("\r\n\r\n"));
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const auto next = head.find("\r\n", at + 2);
    const auto line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && fixture_detail::same_name(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = next;
  }
  return std::nullopt;
}

std::size_t Answer::header_count(std::string_view name) const {
  const auto head = raw.substr(0, raw.find("\r\n\r\n"));
  std::size_t count = 0;
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const auto colon = head.find(':', at);
    if (colon != std::string::npos && fixture_detail::same_name(std::string_view(head).substr(at, colon - at), name)) {
      ++count;
    }
  }
  return count;
}

std::string Answer::body() const {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

Answer exchange(std::uint16_t port, std::string_view request, const char* source) {
  Connection connection(port, source);
  connection.send(request);
  return connection.read_all();
}

Connection::Connection(std::uint16_t port, const char* source) : fd_(fixture_detail::connect_from(port, source)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server may close first; the answer tells
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

Answer Connection::read_all() const {
  Answer answer;
  answer.raw = std::exchange(unread_, {});
  char chunk[4096];
  for (;;) {
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.raw.append(chunk, static_cast<std::size_t>(got));
  }
  return answer;
}

bool Connection::closed_by_server() const {
  char byte = 0;
  const auto got = ::recv(fd_, &byte, 1, 0);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::string Connection::read_head() const {
  char chunk[4096];
  while (unread_.find("\r\n\r\n") == std::string::npos) {
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    unread_.append(chunk, static_cast<std::size_t>(got));
  }
  const auto end = unread_.find("\r\n\r\n");
  const auto length = end == std::string::npos ? unread_.size() : end + 4;
  auto head = unread_.substr(0, length);
  unread_.erase(0, length);
  return head;
}

std::string Connection::read_bytes(std::size_t count) const {
  char chunk[4096];
  while (unread_.size() < count) {
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    unread_.append(chunk, static_cast<std::size_t>(got));
  }
  auto bytes = unread_.substr(0, std::min(count, unread_.size()));
  unread_.erase(0, bytes.size());
  return bytes;
}

WebSocketFrame read_frame(const Connection& connection) {
  const auto start = connection.read_bytes(2);
  if (start.size() < 2) return {0xFF, {}};
  std::size_t length = static_cast<std::uint8_t>(start[1]) & 0x7F;
  if (length == 126) {
    const auto extended = connection.read_bytes(2);
    length = (static_cast<std::size_t>(static_cast<std::uint8_t>(extended[0])) << 8) | static_cast<std::uint8_t>(extended[1]);
  } else if (length == 127) {
    const auto extended = connection.read_bytes(8);
    length = 0;
    for (const char byte : extended) length = (length << 8) | static_cast<std::uint8_t>(byte);
  }
  return {static_cast<std::uint8_t>(start[0] & 0x0F), connection.read_bytes(length)};
}

std::string masked_frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  out.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

}  // namespace web_admin_server_test
