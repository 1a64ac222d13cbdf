#include "relay_lib/circuit/types.hpp"

#include <algorithm>
#include <mutex>

#include "platform/random.hpp"

namespace relay_lib::circuit {

CircuitId CircuitId::generate() {
  auto bytes = platform::random_array<16>();
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4 (RFC 9562)
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10
  constexpr char DIGITS[] = "0123456789abcdef";
  CircuitId id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.text_[out++] = '-';
    id.text_[out++] = DIGITS[bytes[i] >> 4];
    id.text_[out++] = DIGITS[bytes[i] & 0x0f];
  }
  return id;
}

std::optional<CircuitId> CircuitId::from_text(std::string_view text) {
  if (text.size() != TEXT_LEN) return std::nullopt;
  CircuitId id;
  std::copy(text.begin(), text.end(), id.text_.begin());
  return id;
}

bool SharedIdentitySet::insert(std::string_view identity) {
  std::unique_lock guard(lock_);
  return identities_.emplace(identity).second;
}

bool SharedIdentitySet::contains(std::string_view identity) const {
  // A circuit is verified for a handful of identities: comparing them is cheaper than
  // hashing the one asked for, which every route eligibility check does.
  constexpr std::size_t SCAN_LIMIT = 8;
  std::shared_lock guard(lock_);
  if (identities_.size() <= SCAN_LIMIT) {
    return std::any_of(identities_.begin(), identities_.end(), [&](const std::string& held) { return held == identity; });
  }
  return identities_.find(identity) != identities_.end();
}

bool SharedIdentitySet::erase(std::string_view identity) {
  std::unique_lock guard(lock_);
  auto found = identities_.find(identity);
  if (found == identities_.end()) return false;
  identities_.erase(found);
  return true;
}

void SharedIdentitySet::clear() {
  std::unique_lock guard(lock_);
  identities_.clear();
}

bool SharedIdentitySet::empty() const {
  std::shared_lock guard(lock_);
  return identities_.empty();
}

std::vector<std::string> SharedIdentitySet::snapshot() const {
  std::shared_lock guard(lock_);
  return {identities_.begin(), identities_.end()};
}

std::vector<std::string> path_identities(const NodePath& path) {
  std::vector<std::string> ids;
  ids.reserve(path.size());
  for (const Node& node : path) ids.push_back(node.id);
  return ids;
}

}  // namespace relay_lib::circuit
