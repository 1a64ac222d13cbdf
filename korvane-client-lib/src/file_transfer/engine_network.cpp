#include "file_transfer/engine_network.hpp"

#include "korvane_client_lib/network/engine.hpp"
#include "korvane_client_lib/network/peer_sessions/live_send.hpp"

namespace korvane_client_lib::file_transfer {

platform::runtime::Task<std::expected<void, NetworkSendError>> EngineTransferNetwork::send_live_session(
    std::string own, std::string peer, std::vector<std::uint8_t> payload) {
  std::shared_ptr<network::NetworkEngine> engine = engine_.lock();
  if (!engine) co_return std::unexpected(NetworkSendError::network_stopped());
  auto sending = network::peer_sessions::send_live_session(*engine, std::move(own), std::move(peer), std::move(payload));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(NetworkSendError::send(sent.error().message()));
  co_return std::expected<void, NetworkSendError>();
}

std::optional<std::uint64_t> EngineTransferNetwork::assigned_upload_rate(std::string_view own) const {
  std::shared_ptr<network::NetworkEngine> engine = engine_.lock();
  if (!engine) return std::nullopt;
  return engine->assigned_upload_rate(own);
}

}  // namespace korvane_client_lib::file_transfer
