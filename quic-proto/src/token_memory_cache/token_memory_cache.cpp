#include "token_memory_cache/token_memory_cache.hpp"

#include "platform/log.hpp"

namespace veltra_proto {

TokenMemoryCache::TokenMemoryCache(std::uint32_t server_name_capacity, std::size_t tokens_per_server)
    : server_name_capacity_(server_name_capacity), tokens_per_server_(tokens_per_server) {}

void TokenMemoryCache::unlink(std::uint32_t slot) {
  Entry& entry = slots_[slot];
  if (entry.newer != NONE) slots_[entry.newer].older = entry.older; else newest_ = entry.older;
  if (entry.older != NONE) slots_[entry.older].newer = entry.newer; else oldest_ = entry.newer;
  entry.newer = entry.older = NONE;
}

void TokenMemoryCache::push_newest(std::uint32_t slot) {
  Entry& entry = slots_[slot];
  entry.older = newest_;
  entry.newer = NONE;
  if (newest_ != NONE) slots_[newest_].newer = slot;
  newest_ = slot;
  if (oldest_ == NONE) oldest_ = slot;
}

void TokenMemoryCache::remove(std::uint32_t slot) {
  unlink(slot);
  Entry& entry = slots_[slot];
  lookup_.erase(entry.name);
  entry = Entry{};
  free_slots_.push_back(slot);
}

void TokenMemoryCache::insert(std::string_view server_name, platform::Bytes token) {
  VLOG_TRACE(LOG_TARGET, "storing token", {"server_name", server_name});
  std::lock_guard lock(mutex_);
  if (server_name_capacity_ == 0 || tokens_per_server_ == 0) return;

  if (const auto found = lookup_.find(server_name); found != lookup_.end()) {
    const std::uint32_t slot = found->second;
    unlink(slot);
    push_newest(slot);
    auto& tokens = slots_[slot].tokens;
    if (tokens.size() >= tokens_per_server_) tokens.pop_front();
    tokens.push_back(std::move(token));
    return;
  }

  if (lookup_.size() >= server_name_capacity_) remove(oldest_);
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Entry& entry = slots_[slot];
  entry.name = std::make_shared<const std::string>(server_name);
  entry.tokens.push_back(std::move(token));
  push_newest(slot);
  lookup_.emplace(entry.name, slot);
}

std::optional<platform::Bytes> TokenMemoryCache::take(std::string_view server_name) {
  std::optional<platform::Bytes> token;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = lookup_.find(server_name); found != lookup_.end()) {
      const std::uint32_t slot = found->second;
      unlink(slot);
      push_newest(slot);
      auto& tokens = slots_[slot].tokens;
      token = std::move(tokens.front());
      tokens.pop_front();
      if (tokens.empty()) remove(slot);
    }
  }
  VLOG_TRACE(LOG_TARGET, "taking token", {"server_name", server_name}, {"found", token.has_value()});
  return token;
}

std::size_t TokenMemoryCache::server_count() const {
  std::lock_guard lock(mutex_);
  return lookup_.size();
}

}  // namespace veltra_proto
