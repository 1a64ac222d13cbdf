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
#include <vector>

#include "platform/runtime/task.hpp"

namespace korvane_client_lib::file_transfer {

class TransferNetwork {
 public:
  virtual ~TransferNetwork() = default;

  // One payload from `own` to `peer` over their live peer session; the error's text when
  // it could not be sent.
  virtual platform::runtime::Task<std::expected<void, std::string>> send_live_session(
      std::string own, std::string peer, std::vector<std::uint8_t> payload) = 0;

  // Bytes per second the relays assigned to `own` for uploads; nothing when none is known.
  virtual std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const = 0;
};

}  // namespace korvane_client_lib::file_transfer
