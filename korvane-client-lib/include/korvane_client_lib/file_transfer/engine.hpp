#pragma once
// The file-transfer engine: moves whole files between the local identity and its peers
// over live peer sessions. The owner holds the handle, whose operations are cheap and never
// wait: they check a request against the shared table of views and queue a command. One
// engine task owns every transfer and handles one input at a time: the stop request, the
// peer set, the accept setting, commands, its deadline timer, the lanes' chunk reports,
// file I/O events and frames from peers, always preferred in that order.
//
//   auto engine = FileTransferEngine::start(network, identity, std::move(frames), observer, peers, timings);
//   auto id = engine->send_file(peer, "/home/me/report.pdf", "report.pdf", "application/pdf");
//   engine->accept_offer(peer, offered_id, downloads / names::sanitize_received_name(view.name));
//   co_await std::move(*engine).shutdown(*TransferStop::from_value(8));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_client_lib/file_transfer/transfer_network.hpp"
#include "korvane_client_lib/file_transfer/types.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::file_transfer {

// Limits the engine applies to the owner's requests.
inline constexpr std::size_t MAX_OUTGOING_PER_PEER = 4;
inline constexpr std::size_t MAX_OUTGOING = 32;
inline constexpr std::size_t MAX_ACCEPTED_INCOMING = 16;
// Limits of incoming offers.
inline constexpr std::size_t MAX_UNDECIDED_OFFERS = 8;
inline constexpr std::size_t MAX_INCOMING_PER_PEER = 2;
inline constexpr std::size_t COMMAND_CAPACITY = 16;

// One frame received from a peer: the sender and the whole KMFT buffer.
struct InboundFrame {
  std::string peer;
  std::vector<std::uint8_t> bytes;
};

// Called on the engine task, one call at a time; must not block.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // A new incoming offer was admitted and its view published.
  virtual void offer_received(IncomingOfferView offer) = 0;
  // A received file arrived whole and matches the sender's digest; its view (phase 7) is
  // published. The owner answers with commit_result.
  virtual void verified(const TransferId& id) = 0;
  // At least one view changed while the task handled its last input.
  virtual void changed() = 0;
};

namespace engine_detail {
struct Shared;
struct Controls;
}  // namespace engine_detail

class FileTransferEngine {
 public:
  // Inside the runtime that is to run the engine task. InvalidTimings when the timings are
  // out of range.
  static std::expected<FileTransferEngine, TransferError> start(
      std::shared_ptr<TransferNetwork> network, std::string identity,
      platform::runtime::mpsc::Receiver<InboundFrame> frames, std::shared_ptr<TransferObserver> observer,
      PeerSet peers, TransferTimings timings);

  FileTransferEngine(FileTransferEngine&&) noexcept;
  FileTransferEngine& operator=(FileTransferEngine&&) = delete;
  // Without shutdown, the engine stops with reason 8.
  ~FileTransferEngine();

  // Offers a regular file to a peer of the set under `name` (1 to 255 bytes, no control or
  // format characters) and the optional media type; the new transfer's id.
  std::expected<TransferId, TransferError> send_file(std::string_view peer, const std::filesystem::path& source,
                                                     std::string name,
                                                     std::optional<std::string> media_type = std::nullopt) const;
  // Accepts an offer into `destination`, which must not exist yet: the file is received
  // into a part file beside it and takes its name only on commit_result(..., true).
  std::expected<void, TransferError> accept_offer(std::string_view peer, const TransferId& id,
                                                  const std::filesystem::path& destination) const;
  // Accepts an offer into the part file `part`, which must not exist yet; it is created
  // locked. The owner moves it into place itself before commit_result(..., true); when the
  // transfer ends otherwise the engine removes it.
  std::expected<void, TransferError> accept_offer_part(std::string_view peer, const TransferId& id,
                                                       const std::filesystem::path& part) const;
  // Declines an offer still awaiting the decision, with the reason the peer is told.
  std::expected<void, TransferError> decline_offer(std::string_view peer, const TransferId& id,
                                                   TransferStop reason) const;

  void set_accepting(bool accepting) const;
  // Transfers of peers that are not in the set end with `reason` (received files that wait
  // for their commit stay).
  void set_peers(PeerSet peers, TransferStop reason) const;
  std::expected<void, TransferError> cancel(std::string_view peer, const TransferId& id) const;
  // The application's answer to verified(): true commits the received file under its
  // destination name (a name taken meanwhile makes it not stored); false discards it.
  std::expected<void, TransferError> commit_result(std::string_view peer, const TransferId& id, bool stored) const;
  std::vector<TransferView> transfers() const;

  // Stops the engine with `reason`, ending every transfer, and waits for its task. Later
  // requests on the handle answer Stopped; transfers() keeps the final views.
  platform::runtime::Task<void> shutdown(TransferStop reason) &&;

 private:
  FileTransferEngine(std::shared_ptr<engine_detail::Shared> shared, std::unique_ptr<engine_detail::Controls> controls);

  std::shared_ptr<engine_detail::Shared> shared_;
  // The command sender, the two watches, the stop request and the task's handle.
  std::unique_ptr<engine_detail::Controls> controls_;
};

}  // namespace korvane_client_lib::file_transfer
