#include "relay_lib/mining/producer.hpp"

#include <chrono>

#include "relay_lib/api/packager.hpp"
#include "relay_lib/commands.hpp"
#include "relay_lib/metrics/relay_metrics.hpp"
#include "relay_lib/pow/command_policy.hpp"
#include "relay_lib/pow/verify.hpp"

namespace relay_lib::mining::producer {

const rt::Semaphore& pow_producer_budget() {
  static const rt::Semaphore budget(POW_PRODUCER_PERMITS);
  return budget;
}

std::string to_string(const PowProducerError& error) {
  switch (error.kind) {
    case PowProducerError::Kind::CapacityExhausted: return "proof-of-work producer capacity exhausted";
    case PowProducerError::Kind::BudgetClosed: return "proof-of-work producer budget closed";
    case PowProducerError::Kind::Worker:
      return "proof-of-work producer worker failed: " +
             (error.source ? rt::to_string(*error.source) : std::string("unknown failure"));
    case PowProducerError::Kind::Packaging: return "proof-of-work packet packaging failed: " + error.detail;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, PowProducerError> mine_and_pack_block(
    const crypto::SigningKey& signing_key, block::Block block, const std::optional<std::string>& target,
    std::optional<std::uint16_t> command, std::optional<std::uint32_t> ttl, const AbandonFlag& abandon) {
  metrics::RelayMetrics& relay_metrics = metrics::METRICS.get();
  const bool timed = command == commands::CHANNEL_HANDSHAKE_REQUEST;
  auto mined = timed ? block::MinedBlock::mine_until_abandoned_timed(std::move(block), abandon, platform::system_clock())
                     : block::MinedBlock::mine_until_abandoned(std::move(block), abandon);
  if (!mined) return std::unexpected(PowProducerError::packaging(block::to_string(mined.error())));
  if (mined->mining_time) {
    relay_metrics.record_genesis_latency(
        std::chrono::duration<double, std::milli>(*mined->mining_time).count());
  }
  std::optional<std::string_view> target_view;
  if (target) target_view = *target;
  auto envelope = api::Packager::pack_block(signing_key, true, *mined, target_view, command, false, ttl);
  if (!envelope) return std::unexpected(PowProducerError::packaging(api::to_string(envelope.error())));
  return std::move(*envelope);
}

// Not coroutines themselves: the jobs go straight into run_mining_task's frame.
rt::Task<std::expected<std::vector<std::uint8_t>, PowProducerError>> mine_and_pack(
    crypto::SigningKey signing_key, block::Block block, std::optional<std::string> target,
    std::optional<std::uint16_t> command, std::optional<std::uint32_t> ttl) {
  return run_mining_task([signing_key = std::move(signing_key), block = std::move(block),
                          target = std::move(target), command, ttl](const AbandonFlag& abandon) mutable {
    return mine_and_pack_block(signing_key, std::move(block), target, command, ttl, abandon);
  });
}

rt::Task<std::expected<block::Block, PowProducerError>> mine_block(block::Block block) {
  return run_mining_task([block = std::move(block)](const AbandonFlag& abandon) mutable
                         -> std::expected<block::Block, PowProducerError> {
    block.mine_until_abandoned(abandon);
    return std::move(block);
  });
}

rt::Task<bool> verify_pow_off_runtime(Blake3Hash hash, std::uint64_t nonce, CheckCeiling ceiling) {
  auto handle =
      rt::spawn_blocking([hash, nonce, ceiling] { return pow::verify_pow_within(hash, nonce, ceiling); });
  auto outcome = co_await std::move(handle);
  co_return outcome.value_or(false);
}

}  // namespace relay_lib::mining::producer
