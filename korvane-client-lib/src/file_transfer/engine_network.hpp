#pragma once
// The file-transfer engine's network on the network engine: each frame leaves as one
// live-session payload of the local identity's peer session with the peer, and the upload
// rate is the one the identity's relays assigned. The adapter holds the network engine
// weakly: a transfer engine never keeps a network engine alive that its owner shut down,
// and its sends then fail with "network manager stopped".
//
//   auto network = std::make_shared<EngineTransferNetwork>(engine);
//   auto transfers = FileTransferEngine::start(network, identity, std::move(frames), observer, peers, {});

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_client_lib/file_transfer/transfer_network.hpp"

namespace korvane_client_lib::network {
class NetworkEngine;
}

namespace korvane_client_lib::file_transfer {

class EngineTransferNetwork final : public TransferNetwork {
 public:
  explicit EngineTransferNetwork(std::weak_ptr<network::NetworkEngine> engine) : engine_(std::move(engine)) {}

  platform::runtime::Task<std::expected<void, NetworkSendError>> send_live_session(
      std::string own, std::string peer, std::vector<std::uint8_t> payload) override;
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const override;

 private:
  std::weak_ptr<network::NetworkEngine> engine_;
};

}  // namespace korvane_client_lib::file_transfer
