#pragma once
// The desktop side of Home file sharing, across service runs: the owner's visibility, the
// one sharing link of the current run with its file-transfer engine, the transfers that link
// has seen, the history of ended transfers, and the status snapshot rebuilt after every
// change. Every operation that names a link acts only while that link is the attached one,
// so late work of an ended link cannot touch a newer one.
//
// Lock order: the hub's mutex, then the engine's own lock (engine calls only queue work).
// The change callback runs after the mutex is released, so it may read the hub.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "mesh_vpn/home/sharing.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/seeded_hash.hpp"
#include "sharing/directory.hpp"
#include "sharing/history.hpp"
#include "sharing/status.hpp"
#include "sharing/storage.hpp"

namespace mesh_vpn::sharing {

using home::sharing::SharingVisibility;
using korvane_client_lib::file_transfer::PeerSet;
using korvane_client_lib::file_transfer::TransferError;
using korvane_client_lib::file_transfer::TransferId;
using korvane_client_lib::file_transfer::TransferView;
using status::FileSharingSnapshot;

inline constexpr std::string_view SESSION_LOG_TARGET = "mesh_vpn::sharing::session";

// End codes the sharing system gives transfers and links.
inline constexpr std::uint8_t END_LINK_ENDED = 15;
inline constexpr std::uint8_t END_ACCESS_DENIED = 16;
inline constexpr std::uint8_t END_INTRODUCTION_REFUSED = 17;
inline constexpr std::uint8_t END_NONE = status::NO_DETAIL;

// What the hub and the link use of a file-transfer engine.
class SharingEngine {
 public:
  virtual ~SharingEngine() = default;
  virtual void set_accepting(bool accepting) const = 0;
  virtual void set_peers(PeerSet peers, std::uint8_t reason) const = 0;
  // Accepts an offer into the part file `part`, which the engine creates; the storage moves
  // it into place before the commit result says stored.
  virtual std::expected<void, TransferError> accept_offer(std::string_view peer, const TransferId& id,
                                                          const std::filesystem::path& part) const = 0;
  virtual std::expected<void, TransferError> decline_offer(std::string_view peer, const TransferId& id,
                                                           std::uint8_t reason) const = 0;
  virtual std::expected<void, TransferError> cancel(std::string_view peer, const TransferId& id) const = 0;
  virtual std::expected<void, TransferError> commit_result(std::string_view peer, const TransferId& id,
                                                           bool stored) const = 0;
  virtual std::vector<TransferView> transfers() const = 0;
  // Stops the engine with the shutdown reason and waits for its task.
  virtual platform::runtime::Task<void> shutdown() = 0;
};

// The file-transfer engine behind that interface.
class EngineHandle final : public SharingEngine {
 public:
  explicit EngineHandle(std::shared_ptr<korvane_client_lib::file_transfer::FileTransferEngine> engine)
      : engine_(std::move(engine)) {}
  void set_accepting(bool accepting) const override { engine_->set_accepting(accepting); }
  void set_peers(PeerSet peers, std::uint8_t reason) const override;
  std::expected<void, TransferError> accept_offer(std::string_view peer, const TransferId& id,
                                                  const std::filesystem::path& part) const override {
    return engine_->accept_offer_part(peer, id, part);
  }
  std::expected<void, TransferError> decline_offer(std::string_view peer, const TransferId& id,
                                                   std::uint8_t reason) const override;
  std::expected<void, TransferError> cancel(std::string_view peer, const TransferId& id) const override {
    return engine_->cancel(peer, id);
  }
  std::expected<void, TransferError> commit_result(std::string_view peer, const TransferId& id,
                                                   bool stored) const override {
    return engine_->commit_result(peer, id, stored);
  }
  std::vector<TransferView> transfers() const override { return engine_->transfers(); }
  platform::runtime::Task<void> shutdown() override;
  const std::shared_ptr<korvane_client_lib::file_transfer::FileTransferEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<korvane_client_lib::file_transfer::FileTransferEngine> engine_;
};

// An introduction the link is to ask for before an outgoing transfer to a member.
struct LinkCommand {
  std::string target;
  TransferId transfer;
};

// Where an accepted incoming transfer is received and is to be saved.
struct PartPath {
  std::filesystem::path folder;
  std::filesystem::path part;
};

// What saving a verified download needs.
struct VerifiedDownload {
  std::filesystem::path part;
  std::filesystem::path folder;
  std::string name;
  TransferId id;
};

// What is left of a retired link: part files to delete, and its engine.
struct Detached {
  std::vector<std::filesystem::path> discard;
  std::shared_ptr<SharingEngine> engine;
};

class SharingHub {
  struct Private {};

 public:
  using ChangeCallback = std::function<void()>;

  static std::shared_ptr<SharingHub> create(std::optional<std::filesystem::path> downloads,
                                            SharingVisibility visibility, ChangeCallback changed);
  SharingHub(Private, std::optional<std::filesystem::path> downloads, SharingVisibility visibility,
             ChangeCallback changed);
  SharingHub(const SharingHub&) = delete;
  SharingHub& operator=(const SharingHub&) = delete;

  const storage::DownloadsStorage& storage() const { return storage_; }
  std::shared_ptr<const FileSharingSnapshot> snapshot() const;

  void set_visibility(SharingVisibility visibility);
  SharingVisibility visibility() const { return visibility_.borrow(); }
  platform::runtime::watch::Receiver<SharingVisibility> subscribe_visibility() const {
    return visibility_.subscribe();
  }
  // The service run ended.
  void mark_disconnected();

  // Attaches a new link (retiring one still attached); its id.
  std::uint64_t attach(std::shared_ptr<SharingEngine> engine, platform::runtime::mpsc::Sender<LinkCommand> commands,
                       std::uint8_t flag);
  std::optional<Detached> detach(std::uint64_t link, std::uint8_t end);
  void publish_directory(std::uint64_t link, std::shared_ptr<const directory::DirectorySnapshot> directory);
  void set_peers(std::uint64_t link, PeerSet peers, std::uint8_t reason);
  // Runs the action on the link's engine while the link is attached; whether it ran.
  bool with_link(std::uint64_t link, const std::function<void(const SharingEngine&)>& action);
  // Registers the part file of an accepted incoming transfer, so that a verified download
  // can be saved and an unfinished one removed. False unless the link is attached.
  bool register_part(std::uint64_t link, const TransferId& id, PartPath part);
  // The incoming offers awaiting a decision at the link's last reconciliation.
  std::vector<TransferView> undecided_offers(std::uint64_t link) const;
  // Registers the part file, then has the link's engine accept the offer into it; the
  // registration goes again when the engine refuses. Stopped when the link is not attached.
  std::expected<void, TransferError> accept_incoming(std::uint64_t link, const TransferView& offer, PartPath part);
  std::optional<VerifiedDownload> verified(std::uint64_t link, const TransferId& id) const;
  void committed(std::uint64_t link, const TransferId& id,
                 const std::expected<std::filesystem::path, std::error_code>& result);
  // Part files of incoming transfers that ended without a verified download.
  std::vector<std::filesystem::path> reconcile(std::uint64_t link);
  void fail_outgoing(std::uint64_t link, const TransferId& id, std::uint8_t end);
  // Asks the attached link to have the Home host introduce this device to `target` before
  // the outgoing transfer starts; false when no link is attached or its queue is full.
  bool request_introduction(std::string target, const TransferId& transfer);

 private:
  struct IdHash {
    std::size_t operator()(const TransferId& id) const noexcept { return hash(id.bytes()); }
    platform::SeededHash hash;
  };
  template <class V>
  using IdMap = std::unordered_map<TransferId, V, IdHash>;

  struct Tracked {
    std::string peer;
    std::string name;
    std::uint64_t sequence = 0;
    std::uint64_t size = 0;
    bool recorded = false;
  };

  struct LinkState {
    std::vector<TransferView> transfers;
    std::shared_ptr<SharingEngine> engine;
    platform::runtime::mpsc::Sender<LinkCommand> commands;
    IdMap<PartPath> parts;
    IdMap<std::filesystem::path> saved;
    IdMap<std::uint8_t> ends;
    std::uint64_t id = 0;
    std::shared_ptr<const directory::DirectorySnapshot> directory;
    std::uint8_t flag = 0;
  };

  struct HubState {
    std::optional<LinkState> link;
    IdMap<Tracked> tracked;
    history::History history;
    std::shared_ptr<const FileSharingSnapshot> snapshot;
    std::uint64_t next_link = 0;
    std::uint64_t tracking_sequence = 0;
    std::uint64_t revision = 0;
    std::uint8_t last_connection = 0;

    Tracked& track(const TransferView& view);
    void record(LinkState& link, const TransferView& view, std::uint8_t override_detail,
                std::vector<std::filesystem::path>& discard);
    Detached retire(LinkState link, std::uint8_t end);
    void rebuild(SharingVisibility visibility);
    bool matches(std::uint64_t id) const { return link && link->id == id; }
  };

  static std::optional<std::string> member_name(const LinkState& link, std::string_view peer);
  void rebuild_locked();
  void notify() const {
    if (changed_) changed_();
  }

  storage::DownloadsStorage storage_;
  platform::runtime::watch::Sender<SharingVisibility> visibility_;
  ChangeCallback changed_;
  mutable std::mutex mutex_;
  HubState state_;
};

}  // namespace mesh_vpn::sharing
