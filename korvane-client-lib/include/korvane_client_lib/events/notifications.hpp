#pragma once
// How the network engine addresses its listeners: the recipient's listener, every
// registered identity's listener, or (for log lines) exactly one. Every notification is one
// callback on the event dispatcher that calls each selected listener in turn; log lines
// take the dispatcher's share for lines, with their control characters escaped.

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_client_lib/events/event_dispatcher.hpp"
#include "korvane_client_lib/events/identity_events.hpp"
#include "korvane_client_lib/events/peer_lines.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"

namespace korvane_client_lib::events {

// The engine's identity slots as notification sees them.
class ListenerDirectory {
 public:
  virtual ~ListenerDirectory() = default;
  // The listener of a registered identity, or null.
  virtual std::shared_ptr<IdentityEvents> listener_of(std::string_view identity) const = 0;
  // Every registered identity with its listener, in the slots' own order.
  virtual std::vector<std::pair<std::string, std::shared_ptr<IdentityEvents>>> registered() const = 0;
};

// One call on a listener; called once per selected listener.
using Notification = std::function<void(IdentityEvents&)>;

namespace notification {
Notification status(EngineStatus status);
Notification ready();
Notification log(std::string line);
Notification delivery(std::string message_id, DeliveryState state);
Notification data(InboundData data);
}  // namespace notification

using Listeners = std::vector<std::shared_ptr<IdentityEvents>>;

// Borrows all three; the engine keeps them for its lifetime. The clock is the one peer
// lines are limited on.
class Notifier {
 public:
  Notifier(const EventDispatcher& dispatcher, const ListenerDirectory& directory, const platform::Clock& clock)
      : dispatcher_(dispatcher), directory_(directory), peer_lines_(clock) {}

  // An empty identity selects every registered identity; otherwise that identity's
  // listener, or none.
  Listeners delivery_listeners(std::string_view identity) const;

  // To a registered identity's listener only; nothing happens for any other.
  void notify_identity(std::string_view identity, Notification notification) const;
  // To the listeners delivery_listeners selects; false when there are none or the
  // dispatcher refused the callback.
  bool dispatch_to_listeners(std::string_view identity, Notification notification) const;
  // Asks every selected listener's inbound_chat, all of them, and answers whether any
  // kept the message; false without queuing anything when none is selected.
  platform::runtime::Task<bool> ask_listeners(std::string_view identity, InboundChat chat) const;
  // To the listener of the identity whose text is smallest byte by byte.
  void notify_log(std::string line) const;
  // notify_log for a line a relay or peer can cause at will, limited per call site.
  void notify_peer_log(std::string line, const std::source_location& site = std::source_location::current()) const;
  // To every registered identity's listener, in one callback.
  void notify_status(EngineStatus status) const;

 private:
  bool dispatch_to(Listeners listeners, Notification notification, bool log_line = false) const;

  const EventDispatcher& dispatcher_;
  const ListenerDirectory& directory_;
  mutable PeerLineLimits peer_lines_;
};

}  // namespace korvane_client_lib::events
