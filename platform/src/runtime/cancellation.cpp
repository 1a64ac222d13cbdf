#include "platform/runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::runtime {
namespace detail {

// One token. A whole tree shares one lock: cancellation is rare, trees are small, and one
// lock keeps linking, unlinking and cancelling simple to reason about.
//
// A node lives as long as tokens (or waits) name it; children do not keep their parent
// alive. A node that goes hands its children to its own parent, so a cancellation from
// further up still reaches them, and dropping any chain of tokens takes constant stack:
// `token = token.child_token()` in a loop keeps two nodes, not every ancestor.
class CancellationNode {
 public:
  struct ChildHook : ListNode {
    CancellationNode* node = nullptr;
  };

  CancellationNode() : tree_mutex_(std::make_shared<std::mutex>()) {}

  CancellationNode(std::shared_ptr<std::mutex> tree_mutex, CancellationNode* parent) noexcept
      : tree_mutex_(std::move(tree_mutex)), parent_(parent) {}

  CancellationNode(const CancellationNode&) = delete;
  CancellationNode& operator=(const CancellationNode&) = delete;

  ~CancellationNode() {
    std::lock_guard lock(*tree_mutex_);
    while (ListNode* hook = children_.pop_front()) {
      CancellationNode* child = static_cast<ChildHook*>(hook)->node;
      child->parent_ = parent_;
      if (parent_ != nullptr) parent_->children_.push_back(child->hook_);
    }
    if (hook_.linked()) IntrusiveList::unlink(hook_);
  }

  static std::shared_ptr<CancellationNode> make_child(const std::shared_ptr<CancellationNode>& parent) {
    auto child = std::make_shared<CancellationNode>(parent->tree_mutex_, parent.get());
    std::lock_guard lock(*parent->tree_mutex_);
    child->hook_.node = child.get();
    parent->children_.push_back(child->hook_);
    child->cancelled_.store(parent->cancelled_.load(std::memory_order_relaxed), std::memory_order_release);
    return child;
  }

  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  void cancel() noexcept {
    std::lock_guard lock(*tree_mutex_);
    std::vector<CancellationNode*> pending{this};
    while (!pending.empty()) {
      CancellationNode* node = pending.back();
      pending.pop_back();
      if (node->cancelled_.load(std::memory_order_relaxed)) continue;  // its subtree is too
      node->cancelled_.store(true, std::memory_order_release);
      notify_all(node->waiters_);
      node->children_.for_each([&](ListNode& hook) { pending.push_back(static_cast<ChildHook&>(hook).node); });
    }
  }

  bool register_waiter(Waiter& waiter, std::coroutine_handle<> handle) noexcept {
    std::lock_guard lock(*tree_mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return false;
    waiter.enqueue(waiters_, handle);
    return true;
  }

  void withdraw_waiter(Waiter& waiter) noexcept {
    std::lock_guard lock(*tree_mutex_);
    waiter.withdraw();
  }

 private:
  std::shared_ptr<std::mutex> tree_mutex_;
  CancellationNode* parent_ = nullptr;  // under the tree lock; null for a root or an orphan
  ChildHook hook_;
  IntrusiveList children_;
  IntrusiveList waiters_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace detail
}  // namespace platform::runtime

namespace platform::runtime {

CancellationToken::CancellationToken() : node_(std::make_shared<detail::CancellationNode>()) {}

void CancellationToken::cancel() const noexcept { node_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return node_->is_cancelled(); }

CancellationToken CancellationToken::child_token() const {
  return CancellationToken(detail::CancellationNode::make_child(node_));
}

WaitForCancellation::~WaitForCancellation() { abandon_wait(); }

void WaitForCancellation::abandon_wait() noexcept {
  if (waiter_.registered()) token_.node_->withdraw_waiter(waiter_);
}

bool WaitForCancellation::await_suspend(std::coroutine_handle<> handle) noexcept {
  return token_.node_->register_waiter(waiter_, handle);
}

}  // namespace platform::runtime
