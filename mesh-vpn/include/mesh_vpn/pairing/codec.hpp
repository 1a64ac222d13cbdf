#pragma once
// The device-pairing envelope "KMPA": the typed messages of a pairing, the status record the
// host publishes, their encoder and the strict decoder for frames from devices, and the
// invitation text the owner shows. The codec keeps no state; every operation may run on any
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/error.hpp"
#include "mesh_vpn/pairing/identifiers.hpp"
#include "platform/bytes.hpp"

namespace mesh_vpn::pairing {

inline constexpr std::uint16_t PAIRING_VERSION = 2;
inline constexpr std::size_t PAIRING_FRAME_MIN_BYTES = 8;
inline constexpr std::size_t PAIRING_FRAME_MAX_BYTES = 2048;
inline constexpr std::size_t COMPARISON_CODE_DIGITS = 8;

// The invitation a pairing starts with: shown to the owner as text, entered on the device.
struct PairingInvitation {
  std::string host_identity;
  PairInvitationId invitation_id;
  PairingSecret secret;
  friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

// The host's published pairing state, shown to the owner and sent to the device.
struct PairingSnapshot {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Inviting {
    PairInvitationId invitation_id;
    std::uint64_t remaining_millis = 0;
    friend bool operator==(const Inviting&, const Inviting&) = default;
  };
  struct Comparing {
    std::string client_identity;
    std::string client_name;
    std::string code;  // the comparison code, 8 ASCII digits
    PairInvitationId invitation_id;
    PairSessionId pair_id;
    PairTranscriptDigest digest;
    std::uint64_t remaining_millis = 0;
    bool host_approved = false;
    bool client_approved = false;
    friend bool operator==(const Comparing&, const Comparing&) = default;
  };
  struct Paired {
    std::string client_identity;
    std::optional<std::string> host_name;
    PairSessionId pair_id;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  struct Rejected {
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Expired {
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Failed {
    EnrollmentFailure failure = EnrollmentFailure::Unspecified;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  // In the order of their state codes, 1 to 7.
  using State = std::variant<Idle, Inviting, Comparing, Paired, Rejected, Expired, Failed>;
  State state;

  // The state code, 1 (Idle) to 7 (Failed).
  std::uint8_t code() const { return static_cast<std::uint8_t>(state.index() + 1); }
  friend bool operator==(const PairingSnapshot&, const PairingSnapshot&) = default;
};

// The messages, one per envelope kind (1 to 7, in this order).
namespace message {

struct Invitation {  // host, as the invitation text
  std::string host_identity;
  PairInvitationId invitation_id;
  PairingSecret secret;
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};
struct Begin {  // device
  std::string host_identity;
  PairInvitationId invitation_id;
  PairingSecret secret;
  PairNonce client_nonce;
  std::string client_name;
  friend bool operator==(const Begin&, const Begin&) = default;
};
struct Challenge {  // host
  PairInvitationId invitation_id;
  PairSessionId pair_id;
  PairNonce host_nonce;
  PairTranscriptDigest digest;
  std::uint64_t remaining_millis = 0;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Approve {  // device
  PairSessionId pair_id;
  PairTranscriptDigest digest;
  friend bool operator==(const Approve&, const Approve&) = default;
};
struct Reject {  // device
  PairSessionId pair_id;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Cancel {  // device
  PairInvitationId invitation_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Status {  // host
  PairingSnapshot snapshot;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace message

using Message = std::variant<message::Invitation, message::Begin, message::Challenge, message::Approve,
                             message::Reject, message::Cancel, message::Status>;

// The envelope kind of a message, 1 (Invitation) to 7 (Status).
inline std::uint8_t kind_of(const Message& message) { return static_cast<std::uint8_t>(message.index() + 1); }

namespace codec {

// The envelope bytes of a message. Identities and names are validated first: an identity
// as validate_identity does, a device name with the configuration error "device name is
// invalid", a paired status's host name by the Home display-name rule. A secret of zeros and
// a comparison code that is not 8 digits are written as given.
VpnResult<std::vector<std::uint8_t>> encode(const Message& message);

// The message of a frame from a device or the host. Refuses, with the protocol errors of the
// codec, a frame outside 8 to 2048 bytes or without "KMPA", one the verifier refuses, any
// missing or invalid field of its kind, and any field its kind does not carry.
VpnResult<Message> decode(platform::ByteView frame);

// The invitation text: the envelope of an Invitation without remaining time, as unpadded
// URL-safe base64.
VpnResult<std::string> encode_pairing_invitation(const PairingInvitation& invitation);

// A canonical identity text: 43 bytes that read as a key ("invalid pairing identity") and
// write back to the same text ("noncanonical pairing identity").
VpnResult<void> validate_identity(std::string_view text);

// A device name by the display-name rule, else the configuration error "device name is
// invalid".
VpnResult<void> validate_client_name(std::string_view name);

}  // namespace codec
}  // namespace mesh_vpn::pairing
