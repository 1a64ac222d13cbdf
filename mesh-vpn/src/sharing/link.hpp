#pragma once
// The sharing link: the part of one service run on a member device that joins the sharing
// hub to the Home host and to the device's file-transfer engine. It applies the directories
// the host sends (narrowing the engine's peers before the mesh access when members leave,
// widening the access first otherwise), asks the host for introductions before outgoing
// transfers, saves verified downloads and removes abandoned part files on the blocking pool,
// and keeps the hub's view of the engine's transfers current. Its loop never waits on disk
// or network itself.

#include <atomic>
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
#include <variant>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "mesh/payloads.hpp"
#include "mesh_vpn/error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "sharing/directory.hpp"
#include "sharing/hub.hpp"
#include "sharing/introductions.hpp"
#include "telemetry/telemetry.hpp"

namespace mesh_vpn::sharing::link {

using korvane_client_lib::file_transfer::InboundFrame;
using korvane_client_lib::file_transfer::TransferObserver;
using korvane_client_lib::file_transfer::TransferTimings;
using korvane_client_lib::live_payload::AuthenticatedEndpoint;

inline constexpr std::string_view LOG_TARGET = "mesh_vpn::sharing::link";
inline constexpr std::size_t VERIFIED_CAPACITY = 4;
inline constexpr std::size_t LINK_COMMAND_CAPACITY = 16;

// The engine's timings for Home sharing.
TransferTimings link_timings();

// How the link ended, recorded once by the service: the refused-access end when the Home
// host refused the device with AccessDenied, the ordinary end otherwise.
class LinkEnd {
 public:
  void record(const VpnResult<void>& result);
  // The recorded end, or the ordinary end when none was recorded.
  std::uint8_t end() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint8_t> end_;
};

// What the link uses of the mesh pool and its network engine.
class SharingMesh {
 public:
  virtual ~SharingMesh() = default;
  virtual std::string local_identity() const = 0;
  // Nothing while the endpoint is the Home host's live authenticated endpoint.
  virtual VpnResult<void> bind_home_endpoint(std::string_view host, const AuthenticatedEndpoint& endpoint) const = 0;
  // Lets the Home host and exactly these members send sharing payloads to this device.
  virtual VpnResult<void> set_sharing_access(std::vector<std::string> members) = 0;
  // Drops the end-to-end peer session with the peer, so the next exchange makes a new one.
  virtual VpnResult<void> invalidate_peer_session(std::string_view peer) = 0;
  virtual platform::runtime::Task<VpnResult<void>> send_routed(std::string target, std::vector<std::uint8_t> payload) = 0;
};

// Starts the link's engine with its observer; the start error's debug form on failure.
using EngineStarter =
    std::function<std::expected<std::shared_ptr<SharingEngine>, std::string>(std::shared_ptr<TransferObserver>)>;
// The file-transfer engine on the current runtime, on the network's live sessions, with the
// link's timings and no peers yet.
EngineStarter engine_starter(std::shared_ptr<korvane_client_lib::file_transfer::TransferNetwork> network,
                             std::string identity,
                             platform::runtime::mpsc::Receiver<InboundFrame> frames);

// The engine's observer: wakes the link, and queues verified downloads without waiting.
class LinkObserver final : public TransferObserver {
 public:
  explicit LinkObserver(platform::runtime::mpsc::Sender<TransferId> verified) : verified_(std::move(verified)) {}
  void offer_received(korvane_client_lib::file_transfer::IncomingOfferView) override { notice_.notify_one(); }
  void verified(const TransferId& id) override;
  void changed() override { notice_.notify_one(); }
  const platform::runtime::Notify& notice() const { return notice_; }

 private:
  platform::runtime::Notify notice_;
  platform::runtime::mpsc::Sender<TransferId> verified_;
};

struct Committed {
  TransferId id;
  std::expected<std::filesystem::path, std::error_code> result;
};
struct Discarded {};
// An incoming offer was accepted or declined.
struct Decided {};
using StorageOutcome = std::variant<Committed, Discarded, Decided>;

// The link's working state, owned by its task.
class LinkTask {
 public:
  LinkTask(std::string host, std::shared_ptr<SharingHub> hub, std::shared_ptr<SharingMesh> mesh,
           std::shared_ptr<std::atomic<std::uint64_t>> revision, std::shared_ptr<telemetry::Telemetry> status,
           std::uint64_t link);

  void directory_frame(mesh::ReceivedPayload payload);
  void apply_directory(const ::mesh_vpn::directory::Directory& directory);
  void introduce(LinkCommand command);
  void introduction_deadlines(platform::Instant now);
  // Refreshes the hub's view of the engine's transfers, removes the part files of those that
  // ended unsaved, and decides each new incoming offer.
  void reconcile();
  void save_verified(const TransferId& id);
  void storage_done(const std::expected<StorageOutcome, platform::runtime::JoinError>& outcome);

  std::uint64_t link() const { return link_; }
  std::optional<platform::Instant> next_deadline() const { return pending_.next_deadline(); }
  platform::runtime::JoinSet<StorageOutcome>& storage_workers() { return storage_workers_; }
  platform::runtime::JoinSet<void>& senders() { return senders_; }

 private:
  void drop_frame(std::string_view reason);
  void update_access(const directory::DirectorySnapshot& snapshot);
  void send_introduction(const introductions::IntroductionSend& request);
  void decide_offers();

  std::string host_;
  std::string own_;
  std::shared_ptr<SharingHub> hub_;
  std::shared_ptr<SharingMesh> mesh_;
  std::shared_ptr<std::atomic<std::uint64_t>> revision_;
  introductions::PendingIntroductions pending_;
  platform::runtime::JoinSet<StorageOutcome> storage_workers_;
  platform::runtime::JoinSet<void> senders_;
  std::shared_ptr<telemetry::Telemetry> status_;
  std::uint64_t link_;
  directory::DirectoryStore store_;
  // Offers whose decision has been started; at most the engine's undecided offers.
  std::vector<TransferId> deciding_;
};

struct SharingLink {
  std::string host;  // the Home host's identity
  std::shared_ptr<SharingHub> hub;
  std::shared_ptr<SharingMesh> mesh;
  platform::runtime::mpsc::Receiver<mesh::ReceivedPayload> directory_lane;
  EngineStarter start_engine = {};
  std::shared_ptr<std::atomic<std::uint64_t>> directory_revision = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<LinkEnd> end = std::make_shared<LinkEnd>();
  std::uint8_t flag = 1;

  struct Advertisements {
    platform::runtime::watch::Receiver<SharingVisibility> visibility;
    std::shared_ptr<std::atomic<std::uint64_t>> directory_revision;
  };
  // What the service advertises to the Home host with its renewals.
  Advertisements advertisements() const;

  // Until cancelled or the hub's visibility watch ends; VpnError::Config "file transfer
  // engine rejected: <error>" when the engine cannot start (nothing is attached then).
  static platform::runtime::Task<VpnResult<void>> run(SharingLink link, platform::runtime::CancellationToken token,
                                                      std::shared_ptr<telemetry::Telemetry> status);
};

}  // namespace mesh_vpn::sharing::link
