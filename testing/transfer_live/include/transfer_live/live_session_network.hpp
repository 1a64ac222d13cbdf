#pragma once
// What a file-transfer engine needs of the network, given by a client stack's live peer
// sessions: each frame goes to the peer as one live-session payload through the relay, and
// the file-transfer frames the stack commits come back on the engine's frame channel, as
// the network engine's live sink hands them to the engine's owner. Other payloads are
// counted and left alone.
//
//   auto network = LiveSessionNetwork::create(pair.device);         // inside the runtime
//   auto [to_engine, frames] = platform::runtime::mpsc::channel<InboundFrame>(256);
//   network->deliver_to(std::move(to_engine));
//   auto engine = FileTransferEngine::start(network, pair.device->identity(), std::move(frames), ...);

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_stack/client_stack.hpp"
#include "korvane_client_lib/file_transfer/engine.hpp"
#include "korvane_client_lib/file_transfer/transfer_network.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/mpsc.hpp"

namespace transfer_live {

struct DeliveryCounters {
  std::atomic<std::uint64_t> frames{0};       // handed to the engine
  std::atomic<std::uint64_t> overflowed{0};   // dropped: the engine's frame channel was full
  std::atomic<std::uint64_t> other{0};        // payloads that are not file-transfer frames
  std::atomic<std::uint64_t> send_failures{0};
};

class LiveSessionNetwork final : public korvane_client_lib::file_transfer::TransferNetwork {
 public:
  static std::shared_ptr<LiveSessionNetwork> create(std::shared_ptr<client_stack::ClientStack> stack);
  ~LiveSessionNetwork() override;

  // Starts handing the stack's committed file-transfer frames to `frames`, dropping (and
  // counting) what a full channel cannot take, as the owner's bounded lanes do. Inside the
  // runtime that runs the stack; once.
  void deliver_to(platform::runtime::mpsc::Sender<korvane_client_lib::file_transfer::InboundFrame> frames);
  // Stops the delivery.
  void stop();

  platform::runtime::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>> send_live_session(
      std::string own, std::string peer, std::vector<std::uint8_t> payload) override;
  // The effective upload rate of the stack's identity, when its relays assigned one.
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const override;

  const DeliveryCounters& counters() const { return *counters_; }

 private:
  explicit LiveSessionNetwork(std::shared_ptr<client_stack::ClientStack> stack) : stack_(std::move(stack)) {}

  std::shared_ptr<client_stack::ClientStack> stack_;
  std::shared_ptr<DeliveryCounters> counters_ = std::make_shared<DeliveryCounters>();
  std::optional<platform::runtime::JoinHandle<void>> delivery_;
};

}  // namespace transfer_live
