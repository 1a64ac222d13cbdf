#pragma once
// The device handlers of the administration page: the registered devices and their removal,
// and the pairing endpoints (the long poll of the pairing state, a decision on a comparison,
// cancelling an invitation). They reach the Home host runtime only through `Devices`, which
// the program wires to the backend controller and tests script.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/task.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/http.hpp"

namespace vantorel_host::web_admin::devices {

// The refusals of the Home pairing model.
enum class PairingError : std::uint8_t {
  HostStopped,
  AccountNotLinked,
  Busy,
  Changed,
  UnknownDevice,
  Internal,
  PairingUnavailable,
};

// Why a pairing failed.
enum class EnrollmentFailure : std::uint8_t {
  Unspecified,
  AccountNotLinked,
  IdentityOwnership,
  RegistrationUnavailable,
  Rejected,
  Capacity,
};

enum class PairingState : std::uint8_t { Idle, Inviting, Comparing, Paired, Rejected, Expired, Failed };

using Id16 = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

// One registered device as the Home host runtime lists it.
struct HostDevice {
  std::string identity;  // 43 characters of unpadded URL-safe base64
  std::string display_name;
  bool confirmed = false;
  bool connected = false;
};

// The pairing host's state. Only the fields of `state` are read: an invitation for
// inviting; everything but the failure for comparing; the pair id and identity for paired;
// the failure for failed.
struct PairingSnapshot {
  std::uint64_t revision = 0;
  PairingState state = PairingState::Idle;
  Id16 invitation_id{};
  std::chrono::milliseconds expires_in{0};
  Id16 pair_id{};
  std::string client_identity{};
  std::string client_name{};
  std::string verification_code{};
  Digest32 transcript_digest{};
  bool client_approved = false;
  EnrollmentFailure failure = EnrollmentFailure::Unspecified;
};

// A decision on the comparison: a decline, or an approval of the transcript digest.
struct Decision {
  bool reject = false;
  Digest32 digest{};
};

// A new invitation whose pairing window the maker's service has opened.
struct OpenedInvitation {
  std::string text;  // unpadded URL-safe base64 of the invitation envelope
  Id16 id{};
  std::chrono::nanoseconds time_left{0};  // at most 300 s
};

// What the device handlers need of the backend controller and its Home host runtime. Every
// call that finds no Home host runtime answers HostStopped.
class Devices {
 public:
  virtual ~Devices() = default;
  // The registrations in the registry's order, confirmed and pending.
  virtual std::expected<std::vector<HostDevice>, PairingError> list() = 0;
  // Removes the registration of a canonical identity text, saves the registry, rebuilds the
  // running service's allowed-device list (revoking leases it no longer admits) and
  // publishes the status. UnknownDevice without a registration; Internal when saving or the
  // rebuild fails.
  virtual platform::runtime::Task<std::expected<void, PairingError>> remove(std::string identity) = 0;
  // Creates an invitation and opens its pairing window at the maker's service. Refusals:
  // HostStopped, AccountNotLinked, Busy while a pairing is inviting or comparing, Internal,
  // and, once the invitation exists, PairingUnavailable or Changed, which also fail it.
  virtual platform::runtime::Task<std::expected<OpenedInvitation, PairingError>> create_invitation() = 0;
  virtual std::expected<PairingSnapshot, PairingError> pairing() = 0;
  // The pairing state once its revision differs from `revision`, an active invitation or
  // comparison expires, or `wait` has passed.
  virtual platform::runtime::Task<std::expected<PairingSnapshot, PairingError>> await_pairing_change(
      std::uint64_t revision, std::chrono::milliseconds wait) = 0;
  // Changed when no device is comparing, the pair id is not current or the digest differs.
  virtual std::expected<void, PairingError> decide(const Id16& pair_id, const Decision& decision) = 0;
  // Changed when no invitation is active, the id differs or the pairing has finished.
  virtual std::expected<void, PairingError> cancel(const Id16& invitation_id) = 0;
};

inline constexpr auto PAIRING_WAIT = std::chrono::seconds(55);

std::string_view code(PairingError error);
unsigned status_of(PairingError error);
std::string_view message(PairingError error);
std::string_view failure_code(EnrollmentFailure failure);
std::string_view failure_message(EnrollmentFailure failure);

// The error answer of every device handler: {"error": code or null, "message": text}.
Response action_error(unsigned status, std::optional<std::string_view> error, std::string_view message);
Response refusal(PairingError error);
// The pairing view, every key always present; the status document embeds it as well.
nlohmann::ordered_json view(const PairingSnapshot& snapshot);
nlohmann::ordered_json device_list(const std::vector<HostDevice>& devices);

platform::runtime::Task<Response> list(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> remove(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> begin(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> pairing(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> decide(std::shared_ptr<Administration> administration, Request request);
platform::runtime::Task<Response> cancel(std::shared_ptr<Administration> administration, Request request);

}  // namespace vantorel_host::web_admin::devices
