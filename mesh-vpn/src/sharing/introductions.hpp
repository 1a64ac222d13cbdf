#pragma once
// The introduction requests this member has sent to its Home host for outgoing transfers,
// until the host answers or they expire: at most 4 at once, each sent at most 3 times, 2 s
// apart. Owned by one link task; no lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mesh_vpn/directory.hpp"
#include "platform/clock.hpp"
#include "relay_lib/file_transfer/types.hpp"

namespace mesh_vpn::sharing::introductions {

using ::mesh_vpn::directory::IntroductionOutcome;
using ::mesh_vpn::directory::IntroductionRequestId;
using relay_lib::file_transfer::TransferId;

inline constexpr std::size_t MAX_PENDING_INTRODUCTIONS = 4;
inline constexpr platform::Duration INTRODUCTION_SEND_WAIT = std::chrono::seconds(2);
inline constexpr std::uint32_t INTRODUCTION_MAX_SENDS = 3;

// A request to encode and send (again).
struct IntroductionSend {
  std::string target;
  IntroductionRequestId request_id;
  friend bool operator==(const IntroductionSend&, const IntroductionSend&) = default;
};

// The host never answered: the transfer goes on without the introduction.
struct IntroductionExpired {
  TransferId transfer;
  friend bool operator==(const IntroductionExpired&, const IntroductionExpired&) = default;
};

using IntroductionDue = std::variant<IntroductionSend, IntroductionExpired>;

class PendingIntroductions {
 public:
  // The request to send, or nothing while 4 are pending.
  std::optional<IntroductionSend> begin(platform::Instant now, std::string target, const TransferId& transfer);
  // What is due at `now`, in deadline order.
  std::vector<IntroductionDue> due(platform::Instant now);
  // The transfer to fail when the host refused; nothing for a grant or an unknown request.
  std::optional<TransferId> complete(const IntroductionRequestId& request_id, const IntroductionOutcome& outcome);

  std::optional<platform::Instant> next_deadline() const;
  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::string target;
    platform::Instant deadline;
    std::uint64_t sequence = 0;
    TransferId transfer;
    std::uint32_t attempts = 0;
  };
  struct RequestIdLess {
    bool operator()(const IntroductionRequestId& a, const IntroductionRequestId& b) const { return a.bytes < b.bytes; }
  };
  using DeadlineKey = std::pair<platform::Instant, std::uint64_t>;

  std::map<IntroductionRequestId, Pending, RequestIdLess> pending_;
  std::map<DeadlineKey, IntroductionRequestId> deadlines_;
  std::uint64_t sequence_ = 0;
};

}  // namespace mesh_vpn::sharing::introductions
