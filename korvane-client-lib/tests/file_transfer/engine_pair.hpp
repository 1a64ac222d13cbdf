#pragma once
// Two file-transfer engines, "device" and "host", joined by an in-process link on a
// virtual clock, with real files in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane_client_lib/file_transfer/engine.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "test_support/temporary_folder.hpp"
#include "transfer_link/transfer_link.hpp"

namespace korvane_client_lib::file_transfer::testing {

inline constexpr std::string_view DEVICE = "device-identity";
inline constexpr std::string_view HOST = "host-identity";

using test_support::TemporaryFolder;

// `size` bytes of a pattern that differs from chunk to chunk.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& contents);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

class RecordingObserver final : public TransferObserver {
 public:
  void offer_received(IncomingOfferView offer) override;
  void verified(const TransferId& id) override;
  void changed() override;

  std::vector<IncomingOfferView> offers() const;
  std::vector<TransferId> verified_ids() const;
  std::size_t changes() const;
  // Wakes whoever waits for the engine's next notice.
  platform::runtime::Notify& notices() { return notices_; }

 private:
  mutable std::mutex mutex_;
  std::vector<IncomingOfferView> offers_;
  std::vector<TransferId> verified_;
  std::size_t changes_ = 0;
  platform::runtime::Notify notices_;
};

struct Side {
  explicit Side(std::string_view own) : identity(own) {}

  std::string identity;
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::optional<FileTransferEngine> engine;

  std::optional<TransferView> view(const TransferId& id) const;
};

// The view test of `id` on `side` until it holds, for at most `limit` on the runtime's clock.
platform::runtime::Task<bool> eventually(Side& side, std::function<bool()> holds,
                                         Duration limit = std::chrono::seconds(3'600));
platform::runtime::Task<bool> ended(Side& side, const TransferId& id, Duration limit = std::chrono::seconds(3'600));

class EnginePair {
 public:
  // Inside a runtime: starts both engines, each with the other in its peer set.
  EnginePair(transfer_link::LinkOptions link, TransferTimings timings = {});

  std::shared_ptr<transfer_link::TransferLink> link;
  Side device{DEVICE};
  Side host{HOST};
  TemporaryFolder folder{"file-transfer-"};

  // Offers `contents` (written to a file first) from the device to the host.
  TransferId offer(const std::vector<std::uint8_t>& contents, std::string name = "file.bin");
  // Waits for the offer at the host and accepts it into the folder's "received-<name>".
  platform::runtime::Task<bool> accept(const TransferId& id, std::string name = "file.bin");
  platform::runtime::Task<void> shutdown();
};

// A link with these impairments (every other option left at its default).
transfer_link::LinkOptions impaired(Duration one_way_delay, std::uint64_t rate_bytes_per_second = 0, double loss = 0,
                                    double reorder = 0, Duration reorder_delay = {}, double duplicate = 0,
                                    std::uint64_t seed = 1);

// Every frame the link carries (before its losses), decoded.
struct SeenFrame {
  std::string from;
  TransferId id;
  std::size_t kind = 0;  // the payload's index: 0 Offer .. 8 Stop
  std::uint8_t reason = NO_REASON;  // of Refuse, Stop and Verdict
  Instant at{};
};
class FrameLog {
 public:
  // Installs itself as the link's filter; `change` may rewrite or drop frames first.
  explicit FrameLog(transfer_link::TransferLink& link, transfer_link::FrameFilter change = {});
  std::vector<SeenFrame> frames() const;
  std::size_t count(std::string_view from, std::size_t kind) const;
  // Polls the runtime's clock every 10 ms until `from` has sent `at_least` frames of
  // `kind`, for at most `limit`.
  platform::runtime::Task<bool> wait_for(std::string_view from, std::size_t kind, std::size_t at_least,
                                         Duration limit = std::chrono::seconds(600)) const;

 private:
  std::shared_ptr<std::vector<SeenFrame>> frames_ = std::make_shared<std::vector<SeenFrame>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};
inline constexpr std::size_t OFFER = 0;
inline constexpr std::size_t OFFER_RECEIVED = 1;
inline constexpr std::size_t ACCEPT = 2;
inline constexpr std::size_t REFUSE = 3;
inline constexpr std::size_t CHUNK = 4;
inline constexpr std::size_t ACK = 5;
inline constexpr std::size_t FINISH = 6;
inline constexpr std::size_t VERDICT = 7;
inline constexpr std::size_t STOP = 8;

void expect_final(const Side& side, const TransferId& id, Phase phase, std::uint8_t reason);

}  // namespace korvane_client_lib::file_transfer::testing
