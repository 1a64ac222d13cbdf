#pragma once
// The application's listener of one local identity, and the records it receives. The
// engine never calls a listener on its own tasks: every call goes through the event
// dispatcher and runs on the blocking pool, one at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "korvane_client_lib/chat/chat_message.hpp"
#include "korvane_client_lib/events/engine_status.hpp"

namespace korvane_client_lib::events {

struct InboundChat {
  chat::Body body;
  std::string message_id;
  std::string sender;
  std::string recipient;  // the local identity
  std::uint64_t signed_timestamp = 0;  // nanoseconds since the Unix epoch, from the carrying block
};

struct InboundData {
  std::string sender;
  std::vector<std::uint8_t> payload;
  std::uint64_t signed_timestamp = 0;
};

// The fate of an outgoing message.
enum class DeliveryState : std::uint8_t { Sent = 0, Acknowledged = 1, TimedOut = 2 };

class IdentityEvents {
 public:
  virtual ~IdentityEvents() = default;

  // True once the application has persisted the message; only then is it remembered and
  // acknowledged.
  virtual bool inbound_chat(const InboundChat& chat) = 0;
  virtual void inbound_data(const InboundData& data) = 0;
  virtual void status(const EngineStatus& status) = 0;
  // One human-readable event line.
  virtual void log(const std::string& line) = 0;
  virtual void delivery(const std::string& message_id, DeliveryState state) = 0;
  // The identity has an authenticated circuit again.
  virtual void ready() = 0;
};

}  // namespace korvane_client_lib::events
