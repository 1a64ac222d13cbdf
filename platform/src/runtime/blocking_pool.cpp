#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "runtime_core.hpp"

namespace platform::runtime::detail {

class BlockingPoolCore {
 public:
  explicit BlockingPoolCore(BlockingPoolOptions options) : options_(std::move(options)) {
    if (options_.max_threads == 0) fatal("a blocking pool needs at least one thread");
  }

  // Adopts one reference to `job`.
  void submit(BlockingJobBase* job) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (!shut_down_) {
        job->queue_hook.job = job;
        queue_.push_back(job->queue_hook);
        ++queued_;
        if (queued_ > idle_ && threads_.size() < options_.max_threads) {
          threads_.emplace_back([this] { thread_main(); });
        }
        available_.notify_one();
        return;
      }
    }
    job->cancel();
    job->release();
  }

  // True when the job was still queued; it is then the caller's to cancel.
  bool remove_queued(BlockingJobBase& job) noexcept {
    std::lock_guard lock(mutex_);
    if (!job.queue_hook.linked()) return false;
    IntrusiveList::unlink(job.queue_hook);
    --queued_;
    return true;
  }

  void shutdown() noexcept {
    // Unlinked under the lock, so that an abort racing with us finds them gone from the
    // queue and leaves their cancellation to us.
    std::vector<BlockingJobBase*> abandoned;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      shut_down_ = true;
      abandoned.reserve(queued_);
      while (ListNode* node = queue_.pop_front()) {
        abandoned.push_back(static_cast<BlockingJobBase::QueueHook*>(node)->job);
      }
      queued_ = 0;
      threads.swap(threads_);
    }
    available_.notify_all();
    for (BlockingJobBase* job : abandoned) {
      job->cancel();
      job->release();
    }
    for (std::thread& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) fatal("a blocking pool was shut down by its own job");
      thread.join();
    }
  }

  std::size_t max_threads() const noexcept { return options_.max_threads; }

 private:
  void thread_main() noexcept {
    set_thread_name(options_.thread_name);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      available_.wait(lock, [this] { return !queue_.empty() || shut_down_; });
      --idle_;
      ListNode* node = queue_.pop_front();
      if (node == nullptr) return;  // shut down
      --queued_;
      lock.unlock();
      BlockingJobBase* job = static_cast<BlockingJobBase::QueueHook*>(node)->job;
      job->execute();
      job->release();
      lock.lock();
    }
  }

  const BlockingPoolOptions options_;
  std::mutex mutex_;
  std::condition_variable available_;
  IntrusiveList queue_;
  std::size_t queued_ = 0;
  std::size_t idle_ = 0;
  bool shut_down_ = false;
  std::vector<std::thread> threads_;
};

BlockingJobBase::BlockingJobBase() noexcept {
  if (RuntimeCore* runtime = this_thread_runtime()) runtime_ = runtime->weak_from_this();
}

BlockingJobBase::~BlockingJobBase() = default;

void BlockingJobBase::request_abort() noexcept {
  std::shared_ptr<BlockingPoolCore> pool = pool_.lock();
  if (pool && pool->remove_queued(*this)) {
    cancel();
    release();  // the pool's reference
  }
}

void BlockingJobBase::execute() noexcept {
  invoke();
  leave_runtime();
}

void BlockingJobBase::cancel() noexcept {
  publish_cancelled();
  leave_runtime();
}

// After the outcome is published: the joiner's wake-up is already posted, so a driver that
// sees the count drop also sees the work it brings.
void BlockingJobBase::leave_runtime() noexcept {
  if (std::shared_ptr<RuntimeCore> runtime = runtime_.lock()) runtime->blocking_finished();
  runtime_.reset();
}

void submit(const std::shared_ptr<BlockingPoolCore>& pool, BlockingJobBase* job) noexcept {
  job->pool_ = pool;
  if (std::shared_ptr<RuntimeCore> runtime = job->runtime_.lock()) {
    runtime->blocking_started();
  } else {
    job->runtime_.reset();
  }
  pool->submit(job);
}

}  // namespace platform::runtime::detail

namespace platform::runtime {

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : core_(std::make_shared<detail::BlockingPoolCore>(std::move(options))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() noexcept { core_->shutdown(); }

std::size_t BlockingPool::max_threads() const noexcept { return core_->max_threads(); }

}  // namespace platform::runtime
