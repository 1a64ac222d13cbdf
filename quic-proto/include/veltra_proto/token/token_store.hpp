#pragma once
// Where a client keeps the address-validation tokens servers give it in NEW_TOKEN frames,
// per server name, to send in its next Initial to that server (RFC 9000 §8.1.3).

#include <optional>
#include <string_view>

#include "platform/bytes.hpp"

namespace veltra_proto {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void insert(std::string_view server_name, platform::Bytes token) = 0;
  virtual std::optional<platform::Bytes> take(std::string_view server_name) = 0;
};

}  // namespace veltra_proto
