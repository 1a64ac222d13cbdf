#include "launcher/launcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "launcher/setup_page.hpp"
#include "platform/base64.hpp"
#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"
#include "platform/hex.hpp"
#include "platform/random.hpp"
#include "platform/secret.hpp"
#include "session/prepare.hpp"

#include <nlohmann/json.hpp>

namespace vantorel_host::launcher {

namespace launcher_detail {

using Clock = std::chrono::steady_clock;

// A connected socket closed when it goes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

enum class Exchange { NoAnswer, Answered };
struct Answer {
  int status = 0;
  std::string body;
  bool oversized = false;
};

// One GET over a fresh connection, the whole exchange bounded by the request deadline.
// Nothing usable in time (refused, reset, cut short, slow): no answer.
std::optional<Answer> get(const Address& address, const std::string& target) {
  const auto deadline = Clock::now() + REQUEST_DEADLINE;
  Connection connection(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connection.fd() < 0) return std::nullopt;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(address.port);
  peer.sin_addr.s_addr = htonl(address.ipv4);
  if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS || !wait_for(connection.fd(), POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(connection.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address.to_string() +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(connection.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(connection.fd(), POLLOUT, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Head and body; the head is bounded too, so a peer cannot make the launcher buffer much.
  constexpr std::size_t HEAD_LIMIT = 16 * 1024;
  std::string received;
  std::optional<std::size_t> head_end;
  std::optional<std::size_t> content_length;
  Answer answer;
  char buffer[4096];
  for (;;) {
    if (head_end && content_length && received.size() - *head_end >= *content_length) break;
    if (head_end && received.size() - *head_end > ANSWER_LIMIT) break;
    const ssize_t n = ::recv(connection.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      if (!head_end) return std::nullopt;
      if (content_length && received.size() - *head_end < *content_length) return std::nullopt;
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(connection.fd(), POLLIN, deadline)) return std::nullopt;
      continue;
    } else {
      return std::nullopt;
    }
    if (!head_end) {
      const auto end = received.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (received.size() > HEAD_LIMIT) return std::nullopt;
        continue;
      }
      head_end = end + 4;
      const std::string head = received.substr(0, end);
      // "HTTP/1.1 200 ..."
      if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return Answer{0, {}, false};
      const auto space = head.find(' ');
      answer.status = std::atoi(head.c_str() + space + 1);
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto field = lower.find("\r\ncontent-length:");
      if (field != std::string::npos) content_length = std::strtoull(lower.c_str() + field + 17, nullptr, 10);
      if (answer.status != 200) return answer;
    }
  }
  answer.body = received.substr(*head_end);
  if (answer.body.size() > ANSWER_LIMIT) answer.oversized = true;
  return answer;
}

// The answer object: exactly one member, "proof", a string.
std::optional<std::string> proof_text(const std::string& body) {
  try {
    std::size_t count = 0;
    bool repeated = false;
    auto parsed = nlohmann::json::parse(body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
      if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
        ++count;
        if (value != "proof") repeated = true;
      }
      return true;
    });
    if (!parsed.is_object() || count != 1 || repeated) return std::nullopt;
    const auto& proof = parsed.at("proof");
    if (!proof.is_string()) return std::nullopt;
    return proof.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

LaunchError launch_error(LaunchError::Kind kind, const Address& address, std::optional<Error> cause = std::nullopt) {
  return LaunchError{kind, address.to_string(), std::move(cause)};
}

}  // namespace launcher_detail

std::string Address::to_string() const {
  in_addr raw{htonl(ipv4)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

std::string LaunchError::to_string() const {
  const std::string chain = cause ? cause->to_string() : std::string();
  switch (kind) {
    case Kind::Foreign:
      return address +
             " is used by something that is not this account's Vantorel host, so Vantorel did not open or reveal "
             "anything there. Vantorel running for another account on this computer (fast user switching) or another "
             "program may hold this port: quit it there, or sign in to the account that runs Vantorel";
    case Kind::NotReady:
      return "the Vantorel host did not answer on " + address + " before its startup deadline";
    case Kind::Key:
      return "Vantorel cannot read the key that proves its host is genuine (" + chain +
             "). When Vantorel was installed for everyone by another account, open it from that account; otherwise "
             "repair Vantorel";
    case Kind::Token:
      return "Vantorel cannot read its first-run setup link (" + chain + "); repair Vantorel";
    case Kind::Client:
      return "Vantorel cannot prepare its local connection: " + chain;
  }
  return chain;
}

Attempt attempt(const Address& address, const std::filesystem::path& administration_directory, ClaimFiles& claims) {
  using launcher_detail::launch_error;
  const auto nonce = platform::random_array<32>();
  auto expected = claims.proof(administration_directory, nonce);
  if (!expected) return launch_error(LaunchError::Kind::Key, address, expected.error());
  if (!*expected) return NotYet{};
  const std::string nonce_text = platform::base64_encode(nonce, platform::Base64Alphabet::UrlSafe);
  auto answer = launcher_detail::get(address, "/api/launcher?nonce=" + nonce_text);
  if (!answer) return NotYet{};
  if (answer->status != 200 || answer->oversized) return launch_error(LaunchError::Kind::Foreign, address);
  const auto proof = launcher_detail::proof_text(answer->body);
  if (!proof || proof->size() != 64) return launch_error(LaunchError::Kind::Foreign, address);
  auto decoded = platform::hex_decode(*proof);
  if (!decoded || decoded->size() != 32) return launch_error(LaunchError::Kind::Foreign, address);
  if (!platform::constant_time_equal(**expected, *decoded)) {
    return launch_error(LaunchError::Kind::Foreign, address);
  }
  return Proven{};
}

std::expected<std::string, LaunchError> reach(const Address& address,
                                              const std::filesystem::path& administration_directory,
                                              std::chrono::steady_clock::time_point deadline, ClaimFiles& claims) {
  const std::string page = "http://" + address.to_string() + "/";
  std::chrono::milliseconds pause = FIRST_PAUSE;
  for (;;) {
    auto outcome = attempt(address, administration_directory, claims);
    if (std::holds_alternative<LaunchError>(outcome)) return std::unexpected(std::get<LaunchError>(std::move(outcome)));
    if (std::holds_alternative<Proven>(outcome)) {
      auto token = claims.setup_token(administration_directory);
      if (!token) return std::unexpected(launcher_detail::launch_error(LaunchError::Kind::Token, address, token.error()));
      if (!*token) return page;
      return page + std::string(SETUP_FRAGMENT) + **token;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(launcher_detail::launch_error(LaunchError::Kind::NotReady, address));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, pause));
    pause = std::min<std::chrono::milliseconds>(pause * 2, LONGEST_PAUSE);
  }
}

std::expected<void, Error> Launch::operator()(const std::filesystem::path& config_path) const {
  auto absolute = session::absolute_config_path(config_path);
  if (!absolute) return std::unexpected(absolute.error());
  if (!absolute->has_parent_path()) return std::unexpected(Error("host configuration directory missing"));
  const auto administration_directory = absolute->parent_path() / "administration";
  if (ensure_agent) {
    if (auto ensured = ensure_agent(); !ensured) return ensured;
  }
  const auto deadline = std::chrono::steady_clock::now() + reach_deadline;
  auto page = reach(address, administration_directory, deadline, claims);
  if (!page) {
    // The variant's sentence already carries its cause's whole chain.
    Error error(page.error().to_string());
    if (page.error().kind == LaunchError::Kind::NotReady) {
      return std::unexpected(std::move(error).context("Vantorel could not start; its log is " + std::string(LOG_FILE_SHOWN) +
                                                      ". Check that the Vantorel login agent is enabled with systemctl "
                                                      "--user status vantorel-host.service"));
    }
    return std::unexpected(std::move(error));
  }
  if (page->find(SETUP_FRAGMENT) == std::string::npos) return open_browser(*page);
  auto written = write_setup_page(*page);
  platform::secure_wipe(page->data(), page->size());
  if (!written) return std::unexpected(written.error());
  auto opened = open_browser(file_address(*written));
  if (!opened) {
    // No browser will read it, and the host removes it only with the link.
    std::error_code ignored;
    std::filesystem::remove(*written, ignored);
  }
  return opened;
}

std::expected<void, Error> open(const Launch& launch, const std::filesystem::path& config_path,
                                const std::function<std::expected<void, Error>(const std::string&)>& alert) {
  auto launched = launch(config_path);
  if (launched) return launched;
  if (auto shown = alert(launched.error().to_string()); !shown) {
    const std::string line = "Vantorel could not show its error window: " + shown.error().to_string() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return launched;
}

}  // namespace vantorel_host::launcher
