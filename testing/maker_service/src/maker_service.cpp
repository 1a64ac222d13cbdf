/*
 * Runs the scripted HTTPS service on a thread of its own while the test steers and inspects it
 * from outside. The accept loop spawns one coroutine per connection, which reads a single request,
 * has decide() check its proof, pick an answer and record it, then writes that answer with the
 * faults it asks for. Test-side setters and the connections meet in one State under one lock, held
 * by shared pointer so that both sides can reach it. Registrations move through it in steps:
 * offered, taken by an inbox request, then looked up by id.
 */
#include "maker_service/maker_service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "platform/https/client.hpp"
#include "platform/https/tls.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace maker_service {

namespace rt = platform::runtime;

// Header names are compared without regard to case and the first match wins. The sizes are
// compared first because std::equal reads as many characters of the asked name as the entry has;
// the casts keep std::tolower away from negative values.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const ServiceHeader& entry : headers) {
    if (entry.name.size() == name.size() &&
        std::equal(entry.name.begin(), entry.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return entry.value;
    }
  }
  return std::nullopt;
}

ScriptedAnswer ScriptedAnswer::json(unsigned status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers.push_back({"Content-Type", "application/json"});
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::redirect(unsigned status, std::string location) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.headers.push_back({"Location", std::move(location)});
  return answer;
}

// Shared by the test's threads and the service's own thread, so access goes through the lock,
// which is mutable for the const readers. The base address is the exception: the constructor sets
// it before the accept loop is spawned, and it does not change afterwards.
struct MakerService::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<ScriptedAnswer>> scripted;
  Handler handler;
  std::map<std::string, std::string> hosts;  // host id text -> identity text
  // None allows each reported identity; an empty list allows no device at all.
  std::optional<std::vector<std::string>> allowed;
  std::chrono::seconds clock_offset{0};
  std::chrono::milliseconds inbox_hold{0};
  std::vector<ReceivedRequest> requests;
  std::string base_address;
  ProofChecker checker;
  // Account linking, by registration id.
  std::deque<MakerService::Registration> waiting;
  std::map<std::string, MakerService::Registration> registrations;
  std::map<std::string, std::string> shown_codes;
  std::map<std::string, std::string> verification;
  std::map<std::string, std::string> confirmed_host_ids;
};

namespace maker_service_detail {

namespace http = boost::beast::http;

// The two longer prefixes begin with this one, so host_endpoint() also matches account-linking
// paths: "/api/hosts/pairing/X/requests" splits into "pairing" and "X/requests". scope_of() knows
// no such endpoint, which keeps decide() from checking the same proof twice and calling it
// Replayed.
constexpr std::string_view HOSTS_PREFIX = "/api/hosts/";
constexpr std::string_view INBOX_PREFIX = "/api/hosts/pairing/";
constexpr std::string_view REGISTRATIONS_PREFIX = "/api/hosts/registrations/";
constexpr std::string_view INBOX_SCOPE = "home:pairing-inbox";
constexpr std::string_view REGISTER_SCOPE = "home:register";

std::uint64_t service_now(std::chrono::seconds offset) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>((now + offset).count());
}

// The host id and the endpoint of "/api/hosts/<id>/<endpoint>".
std::optional<std::pair<std::string, std::string>> host_endpoint(std::string_view path) {
  if (!path.starts_with(HOSTS_PREFIX)) return std::nullopt;
  path.remove_prefix(HOSTS_PREFIX.size());
  // Only the first slash splits, so "/api/hosts/h1/metadata" gives "h1" and "metadata", and
  // further slashes stay in the endpoint.
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair(std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)));
}

// An empty scope marks an endpoint that is not one of the host's own, and decide() relies on that.
std::string scope_of(std::string_view endpoint) {
  if (endpoint == "metadata") return "home:metadata";
  if (endpoint == "device-pairing") return "home:device-pairing";
  return {};
}

std::string detail_body(std::string_view detail) {
  nlohmann::ordered_json body;
  body["detail"] = detail;
  return body.dump();
}

// Answers with the list the test set, or else echoes the identities the host reported. Entries
// without a text identity are skipped, while a body without an approved_clients array gets 422.
// The caller holds the state's lock.
ScriptedAnswer default_metadata(const MakerService::State& state, const ReceivedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("approved_clients") ||
      !body["approved_clients"].is_array()) {
    return ScriptedAnswer::json(422, detail_body("invalid metadata"));
  }
  std::vector<std::string> allowed;
  if (state.allowed) {
    allowed = *state.allowed;
  } else {
    for (const auto& client : body["approved_clients"]) {
      if (client.is_object() && client.contains("identity") && client["identity"].is_string()) {
        allowed.push_back(client["identity"].get<std::string>());
      }
    }
  }
  nlohmann::ordered_json answer;
  answer["allowed_device_identities"] = allowed;
  answer["pending_relays"] = false;
  return ScriptedAnswer::json(200, answer.dump());
}

// Hands the host's own expires_at back unchanged; a missing, negative or non-integer one gets 422.
ScriptedAnswer default_device_pairing(const ReceivedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("expires_at") || !body["expires_at"].is_number_unsigned()) {
    return ScriptedAnswer::json(422, detail_body("invalid device pairing request"));
  }
  nlohmann::ordered_json answer;
  answer["expires_at"] = body["expires_at"];
  answer["pending_relays"] = 0;
  return ScriptedAnswer::json(200, answer.dump());
}

// Records the request with its proof verdict and picks the answer.
// The proof check and the default answer of the account-linking endpoints; none for other
// paths.
// With `answer` false (a scripted answer comes instead) only the proof is checked.
std::optional<ScriptedAnswer> account_linking(MakerService::State& state, ReceivedRequest& request,
                                              std::string_view path, bool answer) {
  ProofExpectation expectation;
  expectation.audience = state.base_address;
  expectation.body = request.body;
  expectation.now = service_now(state.clock_offset);
  if (path.starts_with(INBOX_PREFIX)) {
    std::string_view rest = path.substr(INBOX_PREFIX.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.substr(slash) != "/requests") return std::nullopt;
    const std::string identity(rest.substr(0, slash));
    expectation.identity = identity;
    expectation.scope = INBOX_SCOPE;
    // Here the receipt is the digest of the scope's text and not of the request body.
    expectation.receipt = sha256_hex_reference(INBOX_SCOPE);
    // The verdict is stored before the scripted case returns, so a test can read it whatever
    // answer it scripted. A scripted inbox answer leaves the waiting registrations untouched.
    request.proof = state.checker.check(request.header("Authorization").value_or(""), expectation);
    if (!answer) return std::nullopt;
    if (*request.proof != ProofVerdict::Accepted) return ScriptedAnswer::json(401, detail_body("invalid host proof"));
    const auto waiting = std::find_if(state.waiting.begin(), state.waiting.end(),
                                      [&](const MakerService::Registration& entry) { return entry.host_identity == identity; });
    // With nothing waiting the answer is a 204 that carries the configured hold as its delay; the
    // connection's coroutine waits it out, not this function, which runs under the lock.
    if (waiting == state.waiting.end()) {
      ScriptedAnswer nothing;
      nothing.status = 204;
      nothing.delay = state.inbox_hold;
      return nothing;
    }
    // Copied before the erase, which invalidates the iterator.
    const MakerService::Registration offered = *waiting;
    state.waiting.erase(waiting);
    // From here on the registration's own paths are known; before an inbox request has taken it
    // they answer 404.
    state.registrations[offered.registration_id] = offered;
    nlohmann::ordered_json challenge;
    challenge["registration_id"] = offered.registration_id;
    challenge["host_identity"] = offered.host_identity;
    challenge["receipt_digest"] = offered.receipt_digest;
    challenge["display_name"] = offered.display_name;
    challenge["expires_at"] = offered.expires_at;
    return ScriptedAnswer::json(200, challenge.dump());
  }
  if (!path.starts_with(REGISTRATIONS_PREFIX)) return std::nullopt;
  std::string_view rest = path.substr(REGISTRATIONS_PREFIX.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string id(rest.substr(0, slash));
  const std::string_view step = rest.substr(slash + 1);
  const auto registration = state.registrations.find(id);
  // Without a registration there is no identity to check a proof against, so the request keeps no
  // verdict.
  if (registration == state.registrations.end()) {
    if (!answer) return std::nullopt;
    return ScriptedAnswer::json(404, detail_body("registration not found"));
  }
  expectation.identity = registration->second.host_identity;
  expectation.scope = REGISTER_SCOPE;
  expectation.receipt = registration->second.receipt_digest;
  request.proof = state.checker.check(request.header("Authorization").value_or(""), expectation);
  if (!answer) return std::nullopt;
  if (*request.proof != ProofVerdict::Accepted) return ScriptedAnswer::json(401, detail_body("invalid host proof"));
  if (step == "ready") {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("code") || !body["code"].is_string()) {
      return ScriptedAnswer::json(422, detail_body("invalid code"));
    }
    // A repeated report replaces the earlier code.
    state.shown_codes[id] = body["code"].get<std::string>();
    return ScriptedAnswer::json(200, "{}");
  }
  if (step == "verification") {
    nlohmann::ordered_json answer;
    const auto status = state.verification.find(id);
    answer["status"] = status == state.verification.end() ? std::string("pending") : status->second;
    return ScriptedAnswer::json(200, answer.dump());
  }
  if (step == "confirm") {
    const auto host_id = state.confirmed_host_ids.find(id);
    // Confirming depends only on the host id the test has set, not on the verification status.
    if (host_id == state.confirmed_host_ids.end()) return ScriptedAnswer::json(409, detail_body("not verified"));
    nlohmann::ordered_json answer;
    answer["host_id"] = host_id->second;
    return ScriptedAnswer::json(200, answer.dump());
  }
  if (step == "linked") return ScriptedAnswer::json(200, "{}");
  // An unknown step leaves the choice to the handler and then to the 404, with its proof already
  // checked.
  return std::nullopt;
}

// Picks the answer in a fixed order: scripted, 401 for a refused proof, account linking, the
// handler, then the defaults. The lock is held throughout, so requests are decided one at a time.
// The handler runs under it as well and must not call MakerService methods that take the same
// lock, since std::mutex is not recursive.
ScriptedAnswer decide(MakerService::State& state, ReceivedRequest request) {
  std::unique_lock guard(state.lock);
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::optional<ScriptedAnswer> answer;
  const auto scripted_for_path = state.scripted.find(path);
  // A used-up queue stays in the map, so an empty one counts as no script.
  const bool scripted = scripted_for_path != state.scripted.end() && !scripted_for_path->second.empty();
  std::optional<ScriptedAnswer> linking = account_linking(state, request, path, !scripted);
  const auto endpoint = host_endpoint(path);
  bool known_host = false;
  // Only the metadata and device-pairing endpoints are checked here; for an unregistered host the
  // verdict stays empty and the default answer is 404.
  if (endpoint && !scope_of(endpoint->second).empty()) {
    const auto host = state.hosts.find(endpoint->first);
    known_host = host != state.hosts.end();
    if (known_host) {
      ProofExpectation expectation;
      expectation.identity = host->second;
      expectation.audience = state.base_address;
      expectation.scope = scope_of(endpoint->second);
      expectation.body = request.body;
      expectation.now = service_now(state.clock_offset);
      request.proof = state.checker.check(request.header("Authorization").value_or(""), expectation);
    }
  }
  // A scripted answer is sent even when the proof was refused; the verdict is only recorded.
  if (scripted) {
    answer = std::move(scripted_for_path->second.front());
    scripted_for_path->second.pop_front();
  } else if (request.proof && *request.proof != ProofVerdict::Accepted) {
    answer = ScriptedAnswer::json(401, detail_body("invalid host proof"));
  } else if (linking) {
    answer = std::move(linking);
  } else if (state.handler) {
    answer = state.handler(request);
  }
  if (!answer) {
    if (endpoint && !scope_of(endpoint->second).empty() && request.method == "POST") {
      if (!known_host) {
        answer = ScriptedAnswer::json(404, detail_body("host not found"));
      } else if (endpoint->second == "metadata") {
        answer = default_metadata(state, request);
      } else {
        answer = default_device_pairing(request);
      }
    } else {
      answer = ScriptedAnswer::json(404, detail_body("Not Found"));
    }
  }
  // The request is recorded before its answer is sent, so a client that has the answer can count
  // on finding the request in requests(). Unlocking before the notification lets a woken waiter
  // take the lock at once.
  state.requests.push_back(std::move(request));
  guard.unlock();
  state.changed.notify_all();
  return std::move(*answer);
}

// The reason falls back from the scripted text to the standard phrase and then to "Unknown". A
// scripted content_length replaces the real size only with Length framing, and UntilClose
// announces no size at all.
std::string render_head(const ScriptedAnswer& answer) {
  std::string reason = answer.reason;
  if (reason.empty()) reason = std::string(platform::https::reason_phrase(answer.status));
  if (reason.empty()) reason = "Unknown";
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  for (const ServiceHeader& header : answer.headers) head += header.name + ": " + header.value + "\r\n";
  switch (answer.framing) {
    case ScriptedAnswer::Framing::Length:
      head += "Content-Length: " + answer.content_length.value_or(std::to_string(answer.body.size())) + "\r\n";
      break;
    case ScriptedAnswer::Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case ScriptedAnswer::Framing::UntilClose:
      break;
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string render_body(const ScriptedAnswer& answer) {
  if (answer.framing != ScriptedAnswer::Framing::Chunked) return answer.body;
  std::string body;
  constexpr std::size_t CHUNK = 4096;
  // A body of 10000 bytes goes out as chunks of 4096, 4096 and 1808, with the sizes written in
  // hexadecimal as 1000, 1000 and 710. An empty body skips the loop and sends only the closing
  // zero chunk.
  for (std::size_t offset = 0; offset < answer.body.size(); offset += CHUNK) {
    const std::string_view piece = std::string_view(answer.body).substr(offset, CHUNK);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    body += size;
    body += piece;
    body += "\r\n";
  }
  body += "0\r\n\r\n";
  return body;
}

// Does not return by itself; a held connection ends when the runtime cancels its coroutine.
rt::Task<void> hold_forever() {
  for (;;) {
    co_await rt::sleep(std::chrono::hours(24));
  }
}

// Serves one request and then ends, matching the "Connection: close" in each head. A failed
// handshake, a parse error or an early end of input returns without recording a request.
rt::Task<void> serve_connection(std::shared_ptr<MakerService::State> state, rt::AsyncFd socket,
                                platform::https::TlsServerContext context) {
  auto accepted = co_await platform::https::TlsStream::accept(std::move(socket), context);
  if (!accepted) co_return;
  platform::https::TlsStream stream = std::move(*accepted);
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  std::vector<char> pending;
  std::array<std::uint8_t, 16 * 1024> buffer{};
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code error;
      const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), error);
      // The parser may take less than it was offered, so the rest stays in pending. need_more is
      // no failure: if some bytes were used the remainder is tried again, and if none were, more
      // must be read first.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      if (error && error != http::error::need_more) co_return;
      if (parser.is_done()) break;
      if (used != 0) continue;
    }
    auto read = co_await stream.read(buffer);
    if (!read || *read == 0) co_return;
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
  }
  const auto& message = parser.get();
  ReceivedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    ServiceHeader header;
    header.name = std::string(field.name_string());
    header.value = std::string(field.value());
    request.headers.push_back(std::move(header));
  }
  request.body = message.body();
  // Deciding comes before any hold or delay, so wait_for_requests() already counts a request whose
  // answer is still held back.
  const ScriptedAnswer answer = decide(*state, std::move(request));
  if (answer.hold) {
    co_await hold_forever();
    co_return;
  }
  if (answer.delay.count() > 0) {
    auto holding = rt::sleep(answer.delay);
    co_await std::move(holding);
  }
  const std::string head = render_head(answer);
  auto wrote = co_await stream.write_all(platform::as_bytes(head));
  if (!wrote) co_return;
  if (answer.hold_after_head) {
    co_await hold_forever();
    co_return;
  }
  std::string body = render_body(answer);
  // The head still announces the full size: a body of 100 bytes is announced as 100 and ends after
  // 50. Chunked bodies are halved after rendering, so the cut may fall inside a chunk.
  if (answer.cut_short) body.resize(body.size() / 2);
  wrote = co_await stream.write_all(platform::as_bytes(body));
  if (!wrote || answer.cut_short) co_return;
  // Sent only after a complete body. With UntilClose framing this is how the client tells a
  // finished body from one that was cut off.
  stream.close_notify();
}

rt::Task<void> serve(std::shared_ptr<MakerService::State> state, int listener_fd,
                     platform::https::TlsServerContext context) {
  auto adopted = rt::AsyncFd::adopt(listener_fd);
  if (!adopted) co_return;
  rt::AsyncFd listener = std::move(*adopted);
  for (;;) {
    // The listener is awaited for readability and accept4 makes the new socket non-blocking, so
    // waiting for one client does not hold up the single worker thread.
    auto accepted = co_await listener.io(rt::Interest::Readable, [&listener] {
      return ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (!accepted) continue;
    auto socket = rt::AsyncFd::adopt(static_cast<int>(*accepted));
    if (!socket) continue;
    auto connection = serve_connection(state, std::move(*socket), context);
    rt::spawn(std::move(connection)).detach();  // the runtime's end cancels it
  }
}

}  // namespace maker_service_detail

// A runtime of its own lets the test block its thread, as in wait_for_requests(), while the
// service goes on answering.
struct MakerService::Server {
  rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 1, .thread_name = "maker-service"});
  std::uint16_t port = 0;
};

MakerService::MakerService(const TestCa& ca, std::vector<std::string> certificate_names, std::string address_host)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  const IssuedCertificate certificate = ca.issue(certificate_names);
  auto context = platform::https::TlsServerContext::create(certificate.chain_pem, certificate.private_key_pem);
  if (!context) throw std::runtime_error("maker service: TLS context refused the certificate");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port lets the system choose one, and getsockname writes it back into address. The
  // chain stops at the first failure, and the descriptor is closed here because nothing owns it
  // yet.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("maker service: cannot listen on loopback");
  }
  server_->port = ntohs(address.sin_port);
  state_->base_address = "https://" + address_host + ":" + std::to_string(server_->port);
  server_->runtime.spawn(maker_service_detail::serve(state_, fd, std::move(*context))).detach();
}

// Shutting the runtime down ends the accept loop and held connections while the state is still
// there.
MakerService::~MakerService() { server_->runtime.shutdown(); }

std::uint16_t MakerService::port() const { return server_->port; }
const std::string& MakerService::base_address() const { return state_->base_address; }

void MakerService::script(std::string path, ScriptedAnswer answer) {
  std::lock_guard guard(state_->lock);
  state_->scripted[std::move(path)].push_back(std::move(answer));
}

void MakerService::set_handler(Handler handler) {
  std::lock_guard guard(state_->lock);
  state_->handler = std::move(handler);
}

void MakerService::register_host(std::string host_id, std::string identity_text) {
  std::lock_guard guard(state_->lock);
  state_->hosts[std::move(host_id)] = std::move(identity_text);
}

void MakerService::set_allowed_identities(std::optional<std::vector<std::string>> identities) {
  std::lock_guard guard(state_->lock);
  state_->allowed = std::move(identities);
}

// Replaces the earlier offset and does not add to it. An offset of 120 seconds makes a freshly
// signed proof Expired, as it lives for 60.
void MakerService::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard guard(state_->lock);
  state_->clock_offset = offset;
}

void MakerService::set_inbox_hold(std::chrono::milliseconds hold) {
  std::lock_guard guard(state_->lock);
  state_->inbox_hold = hold;
}

// The registration only waits here; it reaches the host when an inbox request with the same
// identity text arrives.
void MakerService::offer_registration(Registration registration) {
  if (registration.receipt_digest.empty()) {
    registration.receipt_digest = sha256_hex_reference(registration.registration_id);
  }
  std::lock_guard guard(state_->lock);
  state_->waiting.push_back(std::move(registration));
}

std::optional<std::string> MakerService::shown_code(const std::string& registration_id) const {
  std::lock_guard guard(state_->lock);
  const auto code = state_->shown_codes.find(registration_id);
  if (code == state_->shown_codes.end()) return std::nullopt;
  return code->second;
}

// The text is passed on as given, and it may be set before the host has taken the registration.
void MakerService::set_verification(const std::string& registration_id, std::string status) {
  std::lock_guard guard(state_->lock);
  state_->verification[registration_id] = std::move(status);
}

void MakerService::set_confirmed_host_id(const std::string& registration_id, std::string host_id) {
  std::lock_guard guard(state_->lock);
  state_->confirmed_host_ids[registration_id] = std::move(host_id);
}

std::vector<ReceivedRequest> MakerService::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->requests;
}

// Counts requests since the service was created, not since this call, so it returns true at once
// if enough have already arrived. False means the bound passed first.
bool MakerService::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, bound, [&] { return state_->requests.size() >= count; });
}

}  // namespace maker_service
