#pragma once
// What the file-transfer benchmarks watch of an engine: the offer that reached it and
// whether its transfer was verified. Every engine of a benchmark runs on one runtime
// thread, which also reads these.

#include <optional>

#include "korvane_client_lib/file_transfer/engine.hpp"

namespace transfer_bench_support {

class TransferWatch final : public korvane_client_lib::file_transfer::TransferObserver {
 public:
  void offer_received(korvane_client_lib::file_transfer::IncomingOfferView offer) override { offered = offer.id; }
  void verified(const korvane_client_lib::file_transfer::TransferId&) override { done = true; }
  void changed() override {}

  std::optional<korvane_client_lib::file_transfer::TransferId> offered;
  bool done = false;
};

}  // namespace transfer_bench_support
