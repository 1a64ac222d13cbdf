#include "veltra_proto/connection_id.hpp"

#include "platform/hex.hpp"

namespace veltra_proto {

std::string to_string(const ConnectionId& id) { return platform::hex_encode(id.view()); }

std::string debug_string(const ConnectionId& id) {
  std::string out = "[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(id.data()[i]);
  }
  return out + "]";
}

std::ostream& operator<<(std::ostream& out, const ConnectionId& id) { return out << to_string(id); }

}  // namespace veltra_proto

std::size_t std::hash<veltra_proto::ConnectionId>::operator()(const veltra_proto::ConnectionId& id) const noexcept {
  // FNV-1a over the length and the bytes: ids are peer-chosen, but the tables keyed by
  // them hold only ids this endpoint issued or accepted.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 0x100000001b3ull; };
  mix(static_cast<std::uint8_t>(id.size()));
  for (std::uint8_t byte : id.view()) mix(byte);
  return static_cast<std::size_t>(hash);
}
