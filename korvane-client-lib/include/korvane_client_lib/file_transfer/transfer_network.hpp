#pragma once
// What the file-transfer engine needs of the network engine: sending one frame to a peer
// as a live-session payload, and the upload rate the relays assigned to the local identity.
// The network engine provides it for its registered identities; tests join two transfer
// engines through an in-process link.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/task.hpp"

namespace korvane_client_lib::file_transfer {

// Why a frame could not be sent.
struct NetworkSendError {
  enum class Kind : std::uint8_t {
    NetworkStopped = 0,  // the network engine is gone: "network manager stopped"
    Send = 1,            // the network could not send it (text: its error)
  };
  Kind kind = Kind::Send;
  std::string text{};
  bool operator==(const NetworkSendError&) const = default;

  static NetworkSendError network_stopped() { return {Kind::NetworkStopped, "network manager stopped"}; }
  static NetworkSendError send(std::string text) { return {Kind::Send, std::move(text)}; }
};

inline const std::string& to_string(const NetworkSendError& error) { return error.text; }

class TransferNetwork {
 public:
  virtual ~TransferNetwork() = default;

  // One payload from `own` to `peer` over their live peer session.
  virtual platform::runtime::Task<std::expected<void, NetworkSendError>> send_live_session(
      std::string own, std::string peer, std::vector<std::uint8_t> payload) = 0;

  // Bytes per second the relays assigned to `own` for uploads; nothing when none is known.
  virtual std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const = 0;
};

}  // namespace korvane_client_lib::file_transfer
