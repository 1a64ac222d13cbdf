#pragma once
// A circular doubly linked list whose nodes live inside the objects they link (waits in
// coroutine frames, tasks in the runtime's registry), so linking never allocates and a
// node can unlink itself in O(1) from its destructor.

namespace platform::runtime::detail {

struct ListNode {
  ListNode* prev_ = nullptr;
  ListNode* next_ = nullptr;

  bool linked() const noexcept { return next_ != nullptr; }
};

class IntrusiveList {
 public:
  IntrusiveList() noexcept { head_.prev_ = head_.next_ = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const noexcept { return head_.next_ == &head_; }
  ListNode* front() const noexcept { return empty() ? nullptr : head_.next_; }

  void push_back(ListNode& node) noexcept {
    node.prev_ = head_.prev_;
    node.next_ = &head_;
    head_.prev_->next_ = &node;
    head_.prev_ = &node;
  }

  ListNode* pop_front() noexcept {
    if (empty()) return nullptr;
    ListNode* node = head_.next_;
    unlink(*node);
    return node;
  }

  static void unlink(ListNode& node) noexcept {
    node.prev_->next_ = node.next_;
    node.next_->prev_ = node.prev_;
    node.prev_ = node.next_ = nullptr;
  }

  // Puts `fresh` (unlinked) in the place of `old`, which leaves the list.
  static void replace(ListNode& old, ListNode& fresh) noexcept {
    fresh.prev_ = old.prev_;
    fresh.next_ = old.next_;
    fresh.prev_->next_ = &fresh;
    fresh.next_->prev_ = &fresh;
    old.prev_ = old.next_ = nullptr;
  }

  // Calls f(node) for each node, front to back; f must not unlink nodes.
  template <class F>
  void for_each(F&& f) {
    for (ListNode* node = head_.next_; node != &head_; node = node->next_) f(*node);
  }

 private:
  ListNode head_;
};

}  // namespace platform::runtime::detail
