#pragma once
// The values of a device pairing: fixed-size identifiers that are never all zero, with their
// lower-case hexadecimal text; the invitation's secret; the enrollment failure a failed
// pairing carries; and the random source that draws them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"
#include "platform/bytes.hpp"
#include "platform/constant_time.hpp"
#include "platform/secret.hpp"

namespace mesh_vpn::pairing {

inline constexpr std::size_t PAIR_ID_LEN = 16;
inline constexpr std::size_t PAIR_NONCE_LEN = 32;
inline constexpr std::size_t PAIR_DIGEST_LEN = 32;
inline constexpr std::size_t PAIRING_SECRET_LEN = 32;

// A protocol error with one of the codec's fixed texts.
VpnError invalid(std::string_view text);

template <std::size_t N, class Tag, bool READ_FROM_TEXT>
class PairValue {
 public:
  static constexpr std::size_t SIZE = N;

  // Refuses all zero with "pairing identifier is empty".
  static VpnResult<PairValue> from_bytes(std::span<const std::uint8_t, N> bytes);
  // Exactly 2N ASCII hexadecimal digits of either case, else "invalid pairing identifier".
  static VpnResult<PairValue> from_text(std::string_view text)
    requires READ_FROM_TEXT;

  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  // Two lower-case digits per byte, in byte order.
  std::string to_string() const;

  // Digests are compared against what a device sent: no early exit on the first difference.
  friend bool operator==(const PairValue& a, const PairValue& b) {
    return platform::constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  explicit PairValue(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

  std::array<std::uint8_t, N> bytes_;
};

struct PairInvitationTag;
struct PairSessionTag;
struct PairNonceTag;
struct PairTranscriptTag;

using PairInvitationId = PairValue<PAIR_ID_LEN, PairInvitationTag, true>;        // one invitation
using PairSessionId = PairValue<PAIR_ID_LEN, PairSessionTag, true>;              // one attempt under it
using PairNonce = PairValue<PAIR_NONCE_LEN, PairNonceTag, false>;                 // a side's transcript input
using PairTranscriptDigest = PairValue<PAIR_DIGEST_LEN, PairTranscriptTag, true>;  // the keyed transcript digest

// The key of the transcript digest; it travels only inside the invitation.
using PairingSecret = platform::SecretArray<PAIRING_SECRET_LEN>;

// Why an enrollment failed, carried by a failed pairing as its wire code. Code 2 is reserved
// and reads as Unspecified.
enum class EnrollmentFailure : std::uint8_t {
  Unspecified = 0,
  Capacity = 1,
  AccountNotLinked = 3,
  IdentityOwnership = 4,
  RegistrationUnavailable = 5,
  Rejected = 6,
};

inline constexpr std::uint8_t ENROLLMENT_FAILURE_CODE_MAX = 6;

// The variant's name, as the log lines write it.
std::string_view to_string(EnrollmentFailure failure);

// Fills the bytes from the operating system's entropy source, at most 256 bytes per call;
// a failure is the service-state error "pairing randomness unavailable".
VpnResult<void> random_bytes(platform::MutableByteView out);

// A fresh identifier or nonce; all zero (never in practice) is "pairing identifier is empty".
template <class Value>
VpnResult<Value> random_value() {
  std::array<std::uint8_t, Value::SIZE> bytes{};
  if (auto drawn = random_bytes(bytes); !drawn) return std::unexpected(std::move(drawn.error()));
  return Value::from_bytes(bytes);
}

VpnResult<PairingSecret> random_secret();

}  // namespace mesh_vpn::pairing
