#pragma once
// Peer-session control frames (FlatBuffers, file identifier "KMPS"): the four messages of
// one session establishment between two identities, carried end to end through the relay
// mesh. The initiator sends Request and Establishment, the responder answers with
// Challenge and Confirmation; all four carry the initiator's 32-byte request id.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "relay_lib/transport/peer_authentication/error.hpp"

namespace relay_lib::transport::peer_authentication::control {

inline constexpr std::size_t MAX_FRAME_BYTES = 4'096;
inline constexpr std::size_t MAX_ESTABLISHMENT_BYTES = 2'048;
inline constexpr std::uint16_t FORMAT_VERSION = 1;
inline constexpr std::array<std::uint8_t, 3> NETWORK_VERSION = {0, 1, 168};

using RequestId = std::array<std::uint8_t, 32>;
using ControlBytes = std::array<std::uint8_t, 32>;

struct Request {
  friend bool operator==(const Request&, const Request&) = default;
};
struct Challenge {
  ControlBytes challenge{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
// After decoding, a view into the received frame.
struct Establishment {
  platform::ByteView establishment;
  friend bool operator==(const Establishment& a, const Establishment& b) {
    return std::equal(a.establishment.begin(), a.establishment.end(), b.establishment.begin(), b.establishment.end());
  }
};
struct Confirmation {
  ControlBytes confirmation{};
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// The variant's index is the phase number on the wire.
using ControlBody = std::variant<Request, Challenge, Establishment, Confirmation>;

struct ControlFrame {
  RequestId request_id{};
  ControlBody body;
};

// The finished frame. Checks nothing: the caller keeps an establishment within 2,048 bytes.
std::vector<std::uint8_t> encode(const RequestId& request_id, const ControlBody& body);

// Validates one received frame: ControlTooLarge above 4,096 bytes, MalformedControl for
// every other defect. The result lives no longer than the frame.
std::expected<ControlFrame, PeerSessionError> decode(platform::ByteView frame);

}  // namespace relay_lib::transport::peer_authentication::control
