/*
 * Holds the state behind all transfers of one engine and the handlers that change it. Inputs reach
 * the on_ methods; a transfer's own handlers answer with a Step, which apply takes together with
 * the id, so IncomingTransfer never needs access to the map that holds it.
 */
#pragma once
// The one task of a file-transfer engine: it owns every transfer, handles one input at a
// time, carries transfers from creation to their tombstones and drives every timer from
// one deadline queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "engine_state.hpp"
#include "file_transfer/core.hpp"
#include "file_transfer/incoming.hpp"
#include "file_transfer/outgoing.hpp"
#include "file_transfer/tombstones.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/seeded_hash.hpp"

namespace korvane_client_lib::file_transfer::engine_detail {

using Transfer = std::variant<IncomingTransfer, OutgoingTransfer>;

class EngineTask {
 public:
  EngineTask(Core core, std::shared_ptr<TransferObserver> observer, std::shared_ptr<Shared> shared, PeerSet peers);

  static platform::runtime::Task<void> run(std::unique_ptr<EngineTask> task, Inputs inputs);

 private:
  // --- inputs (engine_task.cpp)
  platform::runtime::Task<void> stop(std::uint8_t reason, Inputs& inputs);
  void on_command(Command command);
  void on_frame(InboundFrame frame);
  void on_offer(const std::string& peer, const TransferId& id, const wire::Offer& offer);
  void on_peers(const PeerUpdate& update);
  void on_io(const IoEvent& event);
  void on_chunk_sent(const ChunkSent& report);
  // A true `stored` does not settle the matter: ReceivedFile::commit can still fail, for example
  // with EEXIST when the destination name has been taken meanwhile.
  void commit(const std::string& peer, const TransferId& id, bool stored);

  // --- lifecycle (lifecycle.cpp)
  void apply(const TransferId& id, Step step);
  void publish(const TransferId& id);
  void finish(const TransferId& id, const Ending& ending);
  void bury(const TransferId& id, const std::string& peer, std::optional<Reply> terminal,
            std::optional<Duration> repeat_interval);
  void forget(const TransferId& id, const std::string& peer);
  void on_deadlines();
  // An incoming transfer uses its one Timeout deadline for four waits in turn (decision, idle,
  // finalization, commit), so its state tells which of them ran out.
  void on_timeout(const TransferId& id);
  void on_closing(const TransferId& id);
  void sample_progress();
  void queue_reply(const std::string& peer, const TransferId& id, const Reply& reply, ControlOrigin origin);

  Core core_;
  std::shared_ptr<TransferObserver> observer_;
  std::shared_ptr<Shared> shared_;
  PeerSet peers_;
  // Erasing an incoming transfer destroys its ReceivedFile, which removes a part file not yet
  // committed.
  std::unordered_map<TransferId, Transfer> transfers_;
  Tombstones tombstones_;
  std::unordered_map<std::string, std::size_t, platform::SeededHash, std::equal_to<>> incoming_per_peer_;
  std::unordered_set<TransferId> progressed_;
  std::size_t pending_offers_ = 0;
  bool accepting_ = true;
  bool changed_ = false;
  std::uint8_t peer_reason_ = stop_reason::PEER_LEFT;
  platform::runtime::Notify never_;  // the timer's wait while no deadline is pending
};

// The peer comes back by reference, so copy it before erasing the transfer if it is still needed.
const std::string& peer_of(const Transfer& transfer);
TransferView view_of(const Transfer& transfer);

}  // namespace korvane_client_lib::file_transfer::engine_detail
