#pragma once
// A test double of the maker's HTTPS service: a real HTTPS/1.1 server on loopback with a
// certificate from the test's own CA, running on a runtime thread of its own. Each test
// scripts its answers (per path, in order, then a handler or the service's default
// behaviour), injects faults (held answers, oversize bodies, redirects, broken framing) and
// reads back every request it received, with the verdict on its bearer proof.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "maker_service/bearer_proof.hpp"
#include "maker_service/test_ca.hpp"

namespace maker_service {

struct ServiceHeader {
  std::string name;
  std::string value;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<ServiceHeader> headers;
  std::string body;
  // The verdict on the request's bearer proof under the scope its endpoint requires; none for
  // a path that takes no proof.
  std::optional<ProofVerdict> proof;

  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedAnswer {
  enum class Framing : std::uint8_t { Length, Chunked, UntilClose };
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<ServiceHeader> headers;
  std::string body;
  Framing framing = Framing::Length;
  std::optional<std::string> content_length;  // sent instead of the body's length
  bool hold = false;       // never answer; the connection stays open until the service stops
  bool cut_short = false;  // close the connection after half of the body
  bool hold_after_head = false;  // send the head, then hold the connection without a body
  std::chrono::milliseconds delay{0};  // answer only after this long

  static ScriptedAnswer json(unsigned status, std::string body);
  static ScriptedAnswer redirect(unsigned status, std::string location);
};

class MakerService {
 public:
  using Handler = std::function<std::optional<ScriptedAnswer>(const ReceivedRequest&)>;

  // Serves on 127.0.0.1, port chosen by the system, with a certificate of `ca` for
  // `certificate_names`. The base address names the host `address_host` (which must resolve
  // to 127.0.0.1) and the port. Throws std::runtime_error when it cannot start.
  MakerService(const TestCa& ca, std::vector<std::string> certificate_names = {"localhost"},
               std::string address_host = "localhost");
  MakerService(const MakerService&) = delete;
  MakerService& operator=(const MakerService&) = delete;
  ~MakerService();

  std::uint16_t port() const;
  // "https://<address_host>:<port>": the base address and the audience of every proof.
  const std::string& base_address() const;

  // Answers the next request for exactly `path` (the target without its query) with `answer`;
  // several answers for one path are used in order.
  void script(std::string path, ScriptedAnswer answer);
  // Consulted after the scripted answers; returning none falls back to the default.
  void set_handler(Handler handler);

  // The host known to the service: its id (lower-case hyphenated text) and identity text.
  // Proofs on its paths must be made by that identity.
  void register_host(std::string host_id, std::string identity_text);
  // The identities the default metadata answer allows (default: every reported one).
  void set_allowed_identities(std::optional<std::vector<std::string>> identities);
  // Seconds added to the service's clock when it checks proof lifetimes.
  void set_clock_offset(std::chrono::seconds offset);
  // How long an inbox request with nothing waiting is held before its 204, as a service that
  // holds such requests open does (default: answered at once).
  void set_inbox_hold(std::chrono::milliseconds hold);

  // Account linking. A registration request waiting for the host with this identity: the
  // next inbox request takes it (later ones answer 204). Its receipt digest is the SHA-256
  // of the registration id's text unless given.
  struct Registration {
    std::string registration_id;  // lower-case hyphenated UUID text
    std::string host_identity;
    std::string display_name;
    std::uint64_t expires_at = 0;
    std::string receipt_digest;   // 64 hexadecimal digits
  };
  void offer_registration(Registration registration);
  // The code the host reported as shown for a registration, once it has.
  std::optional<std::string> shown_code(const std::string& registration_id) const;
  // The owner's answer: "verified" or "expired" from then on ("pending" before).
  void set_verification(const std::string& registration_id, std::string status);
  // The host id the confirm request answers with.
  void set_confirmed_host_id(const std::string& registration_id, std::string host_id);

  std::vector<ReceivedRequest> requests() const;
  // Waits until `count` requests have been received, at most `bound` of real time.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace maker_service
