#pragma once
// A set of tasks whose outcomes are collected as they finish.
//
//   JoinSet<int> set;
//   set.spawn(work(1));
//   set.spawn(work(2));
//   while (auto outcome = co_await set.join_next()) { ... *outcome is std::expected<int, JoinError> }
//
// join_next_with_id() also names the task that finished: by the id insert_with_id() gave it.
//
// Destroying the set aborts every task still in it. A JoinSet belongs to one task at a
// time (it is not shared between threads); it must outlive its join_next() waits.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::runtime {

namespace detail {

class JoinSetCore final : public JoinListener {
 public:
  void on_join_ready(std::uint64_t id) noexcept override;
  std::optional<std::uint64_t> pop_ready() noexcept;
  // False when an outcome is ready already.
  bool register_waiter(Waiter& waiter, std::coroutine_handle<> handle) noexcept;
  void withdraw_waiter(Waiter& waiter) noexcept;

 private:
  std::mutex mutex_;
  std::deque<std::uint64_t> ready_;
  IntrusiveList waiters_;
};

}  // namespace detail

template <class T>
class JoinSet;
template <class T, bool WITH_ID>
class JoinNext;

// With WITH_ID, the outcome comes with the id the set gave the task when it was added.
template <class T, bool WITH_ID>
class [[nodiscard]] JoinNext {
 public:
  using Outcome = std::conditional_t<WITH_ID, std::pair<std::uint64_t, std::expected<T, JoinError>>,
                                     std::expected<T, JoinError>>;

  explicit JoinNext(JoinSet<T>& set) noexcept : set_(set) {}
  JoinNext(JoinNext&&) noexcept = default;
  ~JoinNext() {
    if (waiter_.registered()) set_.core_->withdraw_waiter(waiter_);
  }

  bool await_ready() const noexcept { return set_.empty(); }
  bool await_suspend(std::coroutine_handle<> handle) noexcept { return set_.core_->register_waiter(waiter_, handle); }
  // The outcome of a finished task, or nullopt when the set is empty.
  std::optional<Outcome> await_resume() noexcept {
    waiter_.mark_consumed();
    if constexpr (WITH_ID) {
      return set_.try_join_next_with_id();
    } else {
      return set_.try_join_next();
    }
  }

 private:
  JoinSet<T>& set_;
  detail::Waiter waiter_;
};

template <class T>
class JoinSet {
 public:
  JoinSet() : core_(std::make_unique<detail::JoinSetCore>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      release_all();
      core_ = std::move(other.core_);
      tasks_ = std::move(other.tasks_);
      next_id_ = other.next_id_;
    }
    return *this;
  }
  ~JoinSet() { release_all(); }

  // Spawns on the current runtime.
  AbortHandle spawn(Task<T> task) { return insert(runtime::spawn(std::move(task))); }
  AbortHandle spawn_on(const Handle& runtime, Task<T> task) { return insert(runtime.spawn(std::move(task))); }
  AbortHandle insert(JoinHandle<T> handle) {
    AbortHandle abort = handle.abort_handle();
    insert_with_id(std::move(handle));
    return abort;
  }
  // Adds the task and gives the id under which join_next_with_id reports it.
  std::uint64_t insert_with_id(JoinHandle<T> handle) {
    const std::uint64_t id = next_id_++;
    auto [entry, inserted] = tasks_.emplace(id, std::move(handle));
    entry->second.state()->set_listener(core_.get(), id);
    return id;
  }

  JoinNext<T, false> join_next() noexcept { return JoinNext<T, false>(*this); }
  JoinNext<T, true> join_next_with_id() noexcept { return JoinNext<T, true>(*this); }

  // A finished task's outcome, without waiting.
  std::optional<std::expected<T, JoinError>> try_join_next() noexcept {
    auto outcome = try_join_next_with_id();
    if (!outcome) return std::nullopt;
    return std::move(outcome->second);
  }
  std::optional<std::pair<std::uint64_t, std::expected<T, JoinError>>> try_join_next_with_id() noexcept {
    if (!core_) return std::nullopt;
    const std::optional<std::uint64_t> id = core_->pop_ready();
    if (!id) return std::nullopt;
    auto entry = tasks_.find(*id);
    std::expected<T, JoinError> outcome = entry->second.take_finished();
    tasks_.erase(entry);
    return std::pair<std::uint64_t, std::expected<T, JoinError>>(*id, std::move(outcome));
  }

  void abort_all() noexcept {
    for (auto& [id, handle] : tasks_) handle.abort();
  }

  // Waits for every task; outcomes in the order the tasks finished.
  Task<std::vector<std::expected<T, JoinError>>> join_all() {
    std::vector<std::expected<T, JoinError>> outcomes;
    outcomes.reserve(tasks_.size());
    while (auto outcome = co_await join_next()) outcomes.push_back(std::move(*outcome));
    co_return outcomes;
  }

  // Aborts every task and waits until all have finished.
  Task<void> shutdown() {
    abort_all();
    // The outcome is held in a variable: g++ 12 emits a trap for a co_await whose
    // result is only tested in a loop condition.
    for (;;) {
      auto outcome = co_await join_next();
      if (!outcome) break;
    }
  }

  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }

 private:
  friend class JoinNext<T, false>;
  friend class JoinNext<T, true>;

  void release_all() noexcept {
    for (auto& [id, handle] : tasks_) {
      handle.abort();
      handle.state()->clear_listener();
    }
    tasks_.clear();
  }

  std::unique_ptr<detail::JoinSetCore> core_;
  std::unordered_map<std::uint64_t, JoinHandle<T>> tasks_;
  std::uint64_t next_id_ = 0;
};

}  // namespace platform::runtime
