#pragma once
// The client's token store in memory: a few tokens per server name, for a bounded number of
// server names, the least recently used name evicted first. Shared by every connection of a
// client configuration and callable from any thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "veltra_proto/token/token_store.hpp"

namespace veltra_proto {

class TokenMemoryCache final : public TokenStore {
 public:
  static constexpr std::uint32_t DEFAULT_SERVER_NAME_CAPACITY = 256;
  static constexpr std::size_t DEFAULT_TOKENS_PER_SERVER = 2;
  static constexpr const char* LOG_TARGET = "veltra_proto::token_memory_cache";

  explicit TokenMemoryCache(std::uint32_t server_name_capacity = DEFAULT_SERVER_NAME_CAPACITY,
                            std::size_t tokens_per_server = DEFAULT_TOKENS_PER_SERVER);

  // Keeps the newest tokens_per_server tokens of a name; a new name may evict the least
  // recently used one.
  void insert(std::string_view server_name, platform::Bytes token) override;
  // The oldest token kept for the name; the name's entry goes with its last token.
  std::optional<platform::Bytes> take(std::string_view server_name) override;

  std::size_t server_count() const;

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  struct Entry {
    std::shared_ptr<const std::string> name;
    std::deque<platform::Bytes> tokens;  // oldest first
    std::uint32_t newer = NONE;          // towards the most recently used
    std::uint32_t older = NONE;
  };

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    std::size_t operator()(const std::shared_ptr<const std::string>& name) const { return (*this)(*name); }
  };
  struct NameEqual {
    using is_transparent = void;
    static std::string_view view(std::string_view name) { return name; }
    static std::string_view view(const std::shared_ptr<const std::string>& name) { return *name; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return view(a) == view(b); }
  };

  void unlink(std::uint32_t slot);
  void push_newest(std::uint32_t slot);
  void remove(std::uint32_t slot);

  mutable std::mutex mutex_;
  std::unordered_map<std::shared_ptr<const std::string>, std::uint32_t, NameHash, NameEqual> lookup_;
  std::vector<Entry> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::uint32_t newest_ = NONE;
  std::uint32_t oldest_ = NONE;
  std::uint32_t server_name_capacity_;
  std::size_t tokens_per_server_;
};

}  // namespace veltra_proto
