#include "relay_lib/circuit/relay_error.hpp"

#include <gtest/gtest.h>

#include "pool_fixture.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"

namespace relay_lib::circuit {
namespace {

using namespace std::chrono_literals;
using relay_error::ControlProvenance;
using relay_error::RelayErrorOutcome;
using Kind = RelayErrorOutcome::Kind;

std::string new_identity() {
  return crypto::AsymCrypt::verifying_key_to_string(crypto::AsymCrypt::generate_key_pair_signing().second);
}

class RelayErrors : public testing::PoolFixture {
 protected:
  RelayErrors() : relay_(new_identity()), next_hop_(new_identity()) {}

  std::vector<std::uint8_t> report(std::string_view data, Duration skew = 0s, std::string author = {},
                                   std::vector<block::Bytes> route = {}) {
    block::Block block = block::Block::create(1, {}, pow::MINIMUM_EXPRESS_DIFFICULTY, std::move(route),
                                              block::Bytes(data.begin(), data.end()),
                                              author.empty() ? relay_ : author, clock_);
    block.timestamp += std::chrono::duration_cast<std::chrono::nanoseconds>(skew).count();
    auto buffer = block.serialized_buffer();
    EXPECT_TRUE(buffer);
    return {buffer->GetBufferPointer(), buffer->GetBufferPointer() + buffer->GetSize()};
  }
  RelayErrorOutcome apply(const std::vector<std::uint8_t>& payload, std::optional<std::string> signer = std::nullopt,
                          bool routed = false) {
    return relay_error::apply_relay_error(*manager_, ControlProvenance{relay_, signer.value_or(relay_), routed},
                                          payload);
  }

  std::string relay_;
  std::string next_hop_;
};

TEST_F(RelayErrors, RejectedReports) {
  const auto good = report(next_hop_);
  EXPECT_EQ(apply(good, relay_, true).kind, Kind::Routed);
  EXPECT_EQ(apply(good, new_identity()).kind, Kind::UntrustedSigner);
  EXPECT_EQ(relay_error::apply_relay_error(*manager_, ControlProvenance{relay_, std::nullopt, false}, good).kind,
            Kind::UntrustedSigner);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"not a block", {1, 2, 3, 4, 5, 6, 7, 8}, Kind::Malformed},
      {"another author", report(next_hop_, 0s, new_identity()), Kind::Malformed},
      {"a routed block", report(next_hop_, 0s, {}, {block::Bytes{1, 2}}), Kind::Malformed},
      {"10 s old", report(next_hop_, -10s), Kind::Stale},
      {"10 s ahead", report(next_hop_, 10s), Kind::Stale},
      {"only white space", report(" \n\t "), Kind::Malformed},
      {"the relay itself", report(relay_), Kind::Malformed},
      {"not an identity", report("next-hop"), Kind::Malformed},
      {"not UTF-8", report("\xff\xfe"), Kind::Malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(c.payload).kind, c.kind) << c.name;
}

TEST_F(RelayErrors, AcceptedReportsQuarantineOnceWithinFiveSeconds) {
  const CircuitId adjacent = insert({"owner", relay_, next_hop_});
  verify(adjacent);
  verify(insert({"owner", "other"}));
  EXPECT_EQ(apply(report("\n  " + next_hop_ + "  ", 5s)), (RelayErrorOutcome{Kind::NextHopUnreachable, next_hop_, 1}));
  EXPECT_EQ(apply(report(next_hop_, -5s)), (RelayErrorOutcome{Kind::NextHopUnreachable, next_hop_, 0}));
  bool quarantined = false;
  manager_->inspect_health(adjacent, [&](const health::CircuitHealth& h) { quarantined = h.quarantined(); });
  EXPECT_TRUE(quarantined);
}

TEST_F(RelayErrors, DepartureCorroboration) {
  const std::string departed = new_identity();
  const ControlProvenance authentic{relay_, relay_, false};
  EXPECT_TRUE(relay_error::relay_departure_is_corroborated(*manager_, {departed, departed, false}, departed, false));
  EXPECT_TRUE(relay_error::relay_departure_is_corroborated(*manager_, authentic, departed, true));
  EXPECT_FALSE(relay_error::relay_departure_is_corroborated(*manager_, {relay_, relay_, true}, departed, true));
  EXPECT_FALSE(relay_error::relay_departure_is_corroborated(*manager_, authentic, departed, false));

  // A circuit entered elsewhere already recorded the departed relay as failed.
  const CircuitId through = insert({"owner", "entry", departed});
  manager_->quarantine_circuit(through, clock_.now(), std::string_view(departed));
  EXPECT_TRUE(relay_error::relay_departure_is_corroborated(*manager_, authentic, departed, false));
  // Circuits that start with the reporting relay do not count.
  EXPECT_FALSE(relay_error::relay_departure_is_corroborated(*manager_, {"entry", "entry", false}, departed, false));
}

}  // namespace
}  // namespace relay_lib::circuit
