#pragma once
// The single door through which the whole process mines: every job runs on the runtime's
// blocking pool under one budget of four, and every job is abandonable. When the task
// waiting for a job goes away (its frame is destroyed by a timeout, an abort or a lost
// select), the job stops before its next nonce attempt; its permit is held until it has
// really stopped.
//
//   auto envelope = co_await producer::mine_and_pack(key, std::move(block), target, 1, ttl);
//   auto packet = co_await producer::run_mining_task([...](const AbandonFlag& abandon) {
//     return build_and_mine(..., abandon);   // std::expected<T, E>, E built from PowProducerError
//   });
//
// Inside a coroutine, build the job (or the Task) as a named local before awaiting it:
// g++ 12 mishandles lambda temporaries with non-trivial captures inside a co_await
// expression (their captured strings end up pointing into the old frame).

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/join_error.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/block/block.hpp"
#include "relay_lib/crypto/keys.hpp"
#include "relay_lib/pow/search.hpp"
#include "relay_lib/pow/verify.hpp"

namespace relay_lib::mining::producer {

namespace rt = platform::runtime;
using pow::AbandonFlag;
using pow::Blake3Hash;
using pow::CheckCeiling;

inline constexpr std::size_t POW_PRODUCER_PERMITS = 4;

// POW_PRODUCER_BUDGET: created on first use, never closed.
const rt::Semaphore& pow_producer_budget();

struct PowProducerError {
  enum class Kind : std::uint8_t {
    CapacityExhausted,  // not produced here: acquisition waits instead
    BudgetClosed,
    Worker,     // the blocking pool's join failure is the source
    Packaging,  // detail
  };
  Kind kind;
  std::string detail;
  std::optional<rt::JoinError> source;

  static PowProducerError budget_closed() { return {Kind::BudgetClosed, {}, std::nullopt}; }
  static PowProducerError worker(rt::JoinError failure) { return {Kind::Worker, {}, std::move(failure)}; }
  static PowProducerError packaging(std::string text) {
    return {Kind::Packaging, std::move(text), std::nullopt};
  }
};

std::string to_string(const PowProducerError& error);

using SharedAbandonFlag = std::shared_ptr<AbandonFlag>;

// Holds the waiting side's reference to a job's abandon flag; releasing it (or dropping
// it) raises the flag. After the job has finished this changes nothing.
class AbandonOnDrop {
 public:
  explicit AbandonOnDrop(SharedAbandonFlag flag) : flag_(std::move(flag)) {}
  AbandonOnDrop(AbandonOnDrop&& other) noexcept : flag_(std::move(other.flag_)) {}
  AbandonOnDrop& operator=(AbandonOnDrop&&) = delete;
  ~AbandonOnDrop() { release(); }

  void release() noexcept {
    if (flag_) flag_->store(true, std::memory_order_relaxed);
    flag_.reset();
  }

 private:
  SharedAbandonFlag flag_;
};

template <class Job>
using MiningResult = std::invoke_result_t<Job&, const AbandonFlag&>;

template <class Job>
concept MiningJob = requires {
  typename MiningResult<Job>::error_type;
}
&&std::constructible_from<typename MiningResult<Job>::error_type, PowProducerError>;

// On the blocking pool: runs the job, then gives back the permit and the job's reference
// to the flag; a job that throws releases both while unwinding.
template <MiningJob Job>
MiningResult<Job> run_mining_task_with_permit(rt::SemaphorePermit permit, SharedAbandonFlag abandon,
                                              Job job) {
  MiningResult<Job> result = job(*abandon);
  permit.release();
  abandon.reset();
  return result;
}

// With a permit held: hands the job to the blocking pool and waits for it. Destroying
// this coroutine while it waits raises the job's flag.
template <MiningJob Job>
rt::Task<MiningResult<Job>> run_abandonable_mining_task(rt::SemaphorePermit permit, Job job) {
  using Error = typename MiningResult<Job>::error_type;
  auto abandon = std::make_shared<AbandonFlag>(false);
  AbandonOnDrop guard(abandon);
  auto handle = rt::spawn_blocking([permit = std::move(permit), abandon, job = std::move(job)]() mutable {
    return run_mining_task_with_permit(std::move(permit), std::move(abandon), std::move(job));
  });
  auto outcome = co_await std::move(handle);
  if (!outcome) co_return std::unexpected(Error(PowProducerError::worker(std::move(outcome.error()))));
  co_return std::move(*outcome);
}

// Runs any mining job under the given budget: waits for a permit as long as it takes
// (a closed budget starts nothing), then runs the job abandonably.
template <MiningJob Job>
rt::Task<MiningResult<Job>> run_mining_task_on(rt::Semaphore budget, Job job) {
  using Error = typename MiningResult<Job>::error_type;
  auto permit = co_await budget.acquire();
  if (!permit) co_return std::unexpected(Error(PowProducerError::budget_closed()));
  // Named rather than a temporary of the co_await expression (g++ 12 mishandles those).
  auto running = run_abandonable_mining_task(std::move(*permit), std::move(job));
  co_return co_await std::move(running);
}

// Runs any mining job under the process-wide budget.
template <MiningJob Job>
rt::Task<MiningResult<Job>> run_mining_task(Job job) {
  return run_mining_task_on(pow_producer_budget(), std::move(job));
}

// The blocking job of mine_and_pack: mines (timed for the handshake command, whose
// duration is recorded as genesis latency) and packs into a signed envelope.
std::expected<std::vector<std::uint8_t>, PowProducerError> mine_and_pack_block(
    const crypto::SigningKey& signing_key, block::Block block, const std::optional<std::string>& target,
    std::optional<std::uint16_t> command, std::optional<std::uint32_t> ttl, const AbandonFlag& abandon);

// Mines a block and packs it into a signed envelope.
rt::Task<std::expected<std::vector<std::uint8_t>, PowProducerError>> mine_and_pack(
    crypto::SigningKey signing_key, block::Block block, std::optional<std::string> target,
    std::optional<std::uint16_t> command, std::optional<std::uint32_t> ttl);

// Mines a block in place and hands it back (with the stop nonce if it was abandoned).
rt::Task<std::expected<block::Block, PowProducerError>> mine_block(block::Block block);

// The proof check of a received block off the runtime's worker threads, with the ceiling
// of work the receiver is willing to check.
rt::Task<bool> verify_pow_off_runtime(Blake3Hash hash, std::uint64_t nonce, CheckCeiling ceiling);

}  // namespace relay_lib::mining::producer
