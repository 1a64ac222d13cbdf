#pragma once
// Where a signed envelope leaves for the relay a connection leads to, as the circuits see
// it: they mine and send their setup blocks without knowing the transport under them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay_lib/api/envelope_error.hpp"

namespace relay_lib::api {

class EnvelopeSender {
 public:
  virtual ~EnvelopeSender() = default;

  // One envelope, one way, within the sender's own deadline; a failure is a Send error
  // with the connection's text.
  virtual platform::runtime::Task<std::expected<void, EnvelopeError>> send_envelope(
      std::vector<std::uint8_t> envelope) const = 0;

 protected:
  EnvelopeSender() = default;
  EnvelopeSender(const EnvelopeSender&) = default;
  EnvelopeSender(EnvelopeSender&&) = default;
  EnvelopeSender& operator=(const EnvelopeSender&) = default;
  EnvelopeSender& operator=(EnvelopeSender&&) = default;
};

}  // namespace relay_lib::api
