#include "handshake_scanner.hpp"

#include <algorithm>

namespace veltra_proto::crypto {

bool HandshakeScanner::accept(platform::ByteView data) {
  std::size_t at = 0;
  while (at < data.size()) {
    if (body_left_ > 0) {
      std::size_t skip = std::min<std::size_t>(body_left_, data.size() - at);
      at += skip;
      body_left_ -= static_cast<std::uint32_t>(skip);
      continue;
    }
    header_[header_len_++] = data[at++];
    if (header_len_ == 1 && header_[0] == KEY_UPDATE) return false;
    if (header_len_ == header_.size()) {
      body_left_ = (std::uint32_t{header_[1]} << 16) | (std::uint32_t{header_[2]} << 8) | header_[3];
      header_len_ = 0;
    }
  }
  return true;
}

}  // namespace veltra_proto::crypto
