#include "client/proof_checks.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/oneshot.hpp"

namespace korvane_client_lib::client {

namespace proof_checks_detail {

namespace rt = platform::runtime;
using relay_lib::pow::CheckedProof;
using Answers = std::vector<CheckedProof>;

// The proofs of one piece of a check call, answered one by one, with the lane's room they
// take until the last is answered; under the scheduler's lock.
struct Batch {
  Answers proofs;
  std::size_t unanswered = 0;
  std::optional<rt::oneshot::Sender<Answers>> done;
  rt::SemaphorePermit room;
};

struct Item {
  std::shared_ptr<Batch> batch;
  std::size_t index = 0;
};

// A lane's waiting proofs; under the scheduler's lock.
struct LaneQueue {
  std::deque<Item> items;
  bool listed = false;  // among the lanes whose turn comes
  bool closed = false;
};

// What a batch hands over, once the lock is let go, when its last proof is answered.
struct Settled {
  std::optional<rt::oneshot::Sender<Answers>> done;
  Answers answers;
  rt::SemaphorePermit room;

  void deliver() {
    room.release();
    if (done) (void)std::move(*done).send(std::move(answers));
  }
};

class Scheduler {
 public:
  static Scheduler& shared() {
    // Never destroyed: its threads may still finish a hash while the process exits.
    static Scheduler* const scheduler = new Scheduler();
    return *scheduler;
  }

  // Queues the batch's proofs on the lane, or answers false when the lane is closed or the
  // queue has no room for them all.
  void submit(const std::shared_ptr<LaneQueue>& lane, const std::shared_ptr<Batch>& batch) {
    const std::size_t count = batch->proofs.size();
    {
      std::unique_lock guard(lock_);
      if (lane->closed || queued_ + count > PROOF_CHECK_QUEUE_LIMIT) {
        Settled refused{std::move(batch->done), std::move(batch->proofs), std::move(batch->room)};
        batch->done.reset();
        guard.unlock();
        refused.deliver();
        return;
      }
      batch->unanswered = count;
      for (std::size_t index = 0; index < count; ++index) lane->items.push_back(Item{batch, index});
      queued_ += count;
      if (!lane->listed) {
        lane->listed = true;
        turns_.push_back(lane);
      }
    }
    // One job per proof; a job takes whichever proof's turn it is when it runs.
    for (std::size_t index = 0; index < count; ++index) {
      auto job = pool_.spawn([this] { run_next(); });
      (void)job;  // detached
    }
  }

  void close(const std::shared_ptr<LaneQueue>& lane) {
    std::vector<Settled> settled;
    {
      std::lock_guard guard(lock_);
      lane->closed = true;
      while (!lane->items.empty()) {
        Item item = std::move(lane->items.front());
        lane->items.pop_front();
        --queued_;
        settled.push_back(answer(std::move(item), false));
      }
    }
    for (Settled& one : settled) one.deliver();
  }

 private:
  Scheduler()
      : pool_(rt::BlockingPoolOptions{.max_threads = PROOF_CHECK_THREADS, .thread_name = "pow-check"}) {}

  // On a pool thread: the next lane's oldest proof.
  void run_next() {
    std::optional<Item> item;
    std::optional<CheckedProof> proof;
    bool wanted = false;
    {
      std::lock_guard guard(lock_);
      while (!turns_.empty() && !item) {
        std::shared_ptr<LaneQueue> lane = std::move(turns_.front());
        turns_.pop_front();
        if (lane->items.empty()) {
          lane->listed = false;
          continue;
        }
        item.emplace(std::move(lane->items.front()));
        lane->items.pop_front();
        if (lane->items.empty()) {
          lane->listed = false;
        } else {
          turns_.push_back(std::move(lane));
        }
      }
      if (!item) return;  // its proof was answered when its lane closed
      proof = item->batch->proofs[item->index];
      wanted = item->batch->done && !item->batch->done->is_closed();
    }
    // A proof nobody waits for any more is not worth its hash.
    const bool valid = wanted && relay_lib::pow::verify_pow(proof->hash, proof->nonce);
    Settled settled;
    {
      std::lock_guard guard(lock_);
      --queued_;
      settled = answer(std::move(*item), valid);
    }
    settled.deliver();
  }

  // Under the lock.
  static Settled answer(Item item, bool valid) {
    Batch& batch = *item.batch;
    batch.proofs[item.index].valid = valid;
    Settled settled;
    if (--batch.unanswered == 0) {
      settled.done = std::move(batch.done);
      settled.answers = std::move(batch.proofs);
      settled.room = std::move(batch.room);
      batch.done.reset();
    }
    return settled;
  }

  std::mutex lock_;
  std::deque<std::shared_ptr<LaneQueue>> turns_;
  std::size_t queued_ = 0;
  rt::BlockingPool pool_;
};

}  // namespace proof_checks_detail

ProofCheckLane::ProofCheckLane() : queue_(std::make_shared<proof_checks_detail::LaneQueue>()) {}

ProofCheckLane::~ProofCheckLane() {
  close();
}

std::shared_ptr<ProofCheckLane> ProofCheckLane::open() {
  return std::shared_ptr<ProofCheckLane>(new ProofCheckLane());
}

void ProofCheckLane::close() const {
  room_.close();
  proof_checks_detail::Scheduler::shared().close(queue_);
}

platform::runtime::Task<std::vector<relay_lib::pow::CheckedProof>> ProofCheckLane::check(
    std::vector<relay_lib::pow::CheckedProof> proofs) const {
  namespace detail = proof_checks_detail;
  namespace rt = platform::runtime;
  for (auto& proof : proofs) proof.valid = false;
  std::vector<relay_lib::pow::CheckedProof> answered;
  answered.reserve(proofs.size());
  // In pieces that fit the lane; a lane that closes answers the rest as refused.
  for (std::size_t start = 0; start < proofs.size(); start += PROOF_CHECK_LANE_LIMIT) {
    const std::size_t count = std::min(PROOF_CHECK_LANE_LIMIT, proofs.size() - start);
    auto first = proofs.begin() + static_cast<std::ptrdiff_t>(start);
    detail::Answers piece(first, first + static_cast<std::ptrdiff_t>(count));
    auto waiting = room_.acquire(count);
    auto room = co_await std::move(waiting);
    if (!room) {
      answered.insert(answered.end(), piece.begin(), piece.end());
      continue;
    }
    auto [done, result] = rt::oneshot::channel<detail::Answers>();
    auto batch = std::make_shared<detail::Batch>(
        detail::Batch{std::move(piece), 0, std::move(done), std::move(*room)});
    detail::Scheduler::shared().submit(queue_, batch);
    auto got = co_await std::move(result);
    if (!got) {
      // Not expected: every batch is answered. Count its proofs as refused.
      answered.insert(answered.end(), first, first + static_cast<std::ptrdiff_t>(count));
      continue;
    }
    answered.insert(answered.end(), std::make_move_iterator(got->begin()),
                    std::make_move_iterator(got->end()));
  }
  co_return answered;
}

}  // namespace korvane_client_lib::client
