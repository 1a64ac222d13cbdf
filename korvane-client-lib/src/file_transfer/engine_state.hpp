#pragma once
// What the engine handle and the engine task share: the table of views and counters under
// one mutex, the commands, and the task's inputs.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "file_transfer/files.hpp"
#include "file_transfer/io.hpp"
#include "file_transfer/lanes.hpp"
#include "korvane_client_lib/file_transfer/engine.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/seeded_hash.hpp"

namespace korvane_client_lib::file_transfer::engine_detail {

// Held only for short sections that never wait and never call the observer.
struct Shared {
  std::mutex mutex;
  PeerSet peers;
  std::unordered_map<TransferId, TransferView> views;  // live transfers and the tombstoned
  std::unordered_set<TransferId> settling;              // terminal frame still being repeated
  std::unordered_map<std::string, std::size_t, platform::SeededHash, std::equal_to<>> outgoing_per_peer;
  std::size_t outgoing_total = 0;
  std::size_t accepted_incoming = 0;  // accepted by the application, accepts still queued included

  void lower_outgoing(const std::string& peer);
  void lower_accepted();
};

struct PeerUpdate {
  PeerSet peers;
  std::uint8_t reason = stop_reason::PEER_LEFT;
};

namespace command {
struct SendFile {
  std::string peer;
  OutgoingFile file;
  TransferId id;
};
struct AcceptOffer {
  std::string peer;
  TransferId id;
  OwnedFd file;
  ReceivedFile received;
};
struct DeclineOffer {
  std::string peer;
  TransferId id;
  std::uint8_t reason = 0;
};
struct CancelTransfer {
  std::string peer;
  TransferId id;
};
struct CommitTransfer {
  std::string peer;
  TransferId id;
  bool stored = false;
};
}  // namespace command

struct Command {
  std::variant<command::SendFile, command::AcceptOffer, command::DeclineOffer, command::CancelTransfer,
               command::CommitTransfer>
      request;
};

struct Controls {
  platform::runtime::mpsc::Sender<Command> commands;
  platform::runtime::watch::Sender<PeerUpdate> peers;
  platform::runtime::watch::Sender<bool> accepting;
  std::optional<platform::runtime::oneshot::Sender<std::uint8_t>> stop;
  std::optional<platform::runtime::JoinHandle<void>> task;
};

struct Inputs {
  platform::runtime::oneshot::Receiver<std::uint8_t> stop;
  platform::runtime::watch::Receiver<PeerUpdate> peers;
  platform::runtime::watch::Receiver<bool> accepting;
  platform::runtime::mpsc::Receiver<Command> commands;
  platform::runtime::mpsc::Receiver<ChunkSent> chunk_reports;
  platform::runtime::mpsc::Receiver<IoEvent> io_events;
  platform::runtime::mpsc::Receiver<InboundFrame> frames;
};

}  // namespace korvane_client_lib::file_transfer::engine_detail
