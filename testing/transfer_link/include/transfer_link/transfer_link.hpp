#pragma once
// Joins file-transfer engines in one process. A frame sent from one identity to another
// leaves at the link's rate (the send completes when it has left, as a paced transport's
// would), may be lost, held back or duplicated, and arrives one delay later on the
// receiving engine's frame channel, or is dropped there when that channel is full. Every
// draw comes from the seed, and every wait is a timer of the current runtime, so on a
// virtual clock a run is exact and replays.
//
//   auto link = transfer_link::TransferLink::create({.one_way_delay = 25ms, .loss = 0.05});
//   auto [to_host, host_frames] = platform::runtime::mpsc::channel<InboundFrame>(128);
//   link->attach("host", std::move(to_host));
//   FileTransferEngine::start(link, "device", ...);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "korvane_client_lib/file_transfer/transfer_network.hpp"
#include "platform/runtime/notify.hpp"

namespace transfer_link {

using platform::Duration;
using platform::Instant;

struct LinkOptions {
  Duration one_way_delay{};
  std::uint64_t rate_bytes_per_second = 0;  // 0: frames leave at once
  double loss = 0.0;
  double reorder = 0.0;          // share of frames held back by reorder_delay
  Duration reorder_delay{};
  double duplicate = 0.0;        // share of frames delivered twice
  std::uint64_t seed = 1;
  std::optional<std::uint64_t> upload_rate;  // what assigned_upload_rate answers
};

struct LinkCounters {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t delivered = 0;
  std::uint64_t overflowed = 0;  // the receiver's frame channel was full
  std::uint64_t bytes_delivered = 0;
};

// Sees every frame before the link's draws: gives back the bytes to carry (changed or
// not) or nothing to drop the frame.
using FrameFilter = std::function<std::optional<std::vector<std::uint8_t>>(
    const std::string& from, const std::string& to, std::vector<std::uint8_t> bytes)>;

class TransferLink final : public korvane_client_lib::file_transfer::TransferNetwork,
                           public std::enable_shared_from_this<TransferLink> {
 public:
  static std::shared_ptr<TransferLink> create(LinkOptions options);
  explicit TransferLink(LinkOptions options);

  // Frames for `identity` arrive on `inbound`. Call inside the runtime that runs the link.
  void attach(std::string identity,
              platform::runtime::mpsc::Sender<korvane_client_lib::file_transfer::InboundFrame> inbound);
  void set_filter(FrameFilter filter);
  void set_loss(double loss);

  platform::runtime::Task<std::expected<void, korvane_client_lib::file_transfer::NetworkSendError>> send_live_session(
      std::string own, std::string peer, std::vector<std::uint8_t> payload) override;
  std::optional<std::uint64_t> assigned_upload_rate(std::string_view own) const override;

  LinkCounters counters() const;

 private:
  struct Arrival {
    std::string from;
    std::string to;
    std::vector<std::uint8_t> bytes;
  };

  static platform::runtime::Task<void> deliver(std::shared_ptr<TransferLink> link);
  void schedule(Instant at, Arrival arrival);

  const LinkOptions options_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::unordered_map<std::string, platform::runtime::mpsc::Sender<korvane_client_lib::file_transfer::InboundFrame>>
      inbound_;
  std::map<std::pair<std::string, std::string>, Instant> free_at_;  // per direction
  std::map<std::pair<Instant, std::uint64_t>, Arrival> arrivals_;
  std::uint64_t sequence_ = 0;
  FrameFilter filter_;
  double loss_;
  LinkCounters counters_;
  platform::runtime::Notify arrival_added_;
  bool delivering_ = false;
};

}  // namespace transfer_link
