/*
 * Turns engine events into calls on the registered identity listeners. Each notification is a
 * function that owns its data and is applied to a listener later, when the dispatcher runs it.
 * Notifier picks the listeners at the time of the call and queues one callback for the whole list,
 * so the caller does not wait for them. ask_listeners takes the same route but brings back an
 * answer.
 */
#include "korvane_client_lib/events/notifications.hpp"

#include "platform/log.hpp"

namespace korvane_client_lib::events {

namespace notifications_detail {
// A ready answer for when there is nobody to ask, without taking a place in the queue.
platform::runtime::Task<bool> nobody_kept_it() { co_return false; }
}  // namespace notifications_detail

namespace notification {

Notification status(EngineStatus status) {
  return [status = std::move(status)](IdentityEvents& listener) { listener.status(status); };
}

Notification ready() {
  return [](IdentityEvents& listener) { listener.ready(); };
}

Notification log(std::string line) {
  return [line = std::move(line)](IdentityEvents& listener) { listener.log(line); };
}

Notification delivery(std::string message_id, DeliveryState state) {
  return [message_id = std::move(message_id), state](IdentityEvents& listener) { listener.delivery(message_id, state); };
}

Notification data(InboundData data) {
  return [data = std::move(data)](IdentityEvents& listener) { listener.inbound_data(data); };
}

}  // namespace notification

// An empty identity selects every registered listener; an unknown one gives an empty list.
Listeners Notifier::delivery_listeners(std::string_view identity) const {
  Listeners listeners;
  if (identity.empty()) {
    for (auto& [registered_identity, listener] : directory_.registered()) listeners.push_back(std::move(listener));
  } else if (auto listener = directory_.listener_of(identity)) {
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

// The whole list takes one queue place and is accepted or dropped together. False means no
// listener or a refused callback.
bool Notifier::dispatch_to(Listeners listeners, Notification notification, bool log_line) const {
  if (listeners.empty()) return false;
  Callback callback = [listeners = std::move(listeners), notification = std::move(notification)] {
    for (const auto& listener : listeners) notification(*listener);
  };
  return log_line ? dispatcher_.dispatch_log_line(std::move(callback)) : dispatcher_.dispatch(std::move(callback));
}

// Looks the identity up directly, so an empty one is not a broadcast here.
void Notifier::notify_identity(std::string_view identity, Notification notification) const {
  auto listener = directory_.listener_of(identity);
  if (!listener) return;
  dispatch_to({std::move(listener)}, std::move(notification));
}

bool Notifier::dispatch_to_listeners(std::string_view identity, Notification notification) const {
  return dispatch_to(delivery_listeners(identity), std::move(notification));
}

platform::runtime::Task<bool> Notifier::ask_listeners(std::string_view identity, InboundChat chat) const {
  Listeners listeners = delivery_listeners(identity);
  if (listeners.empty()) return notifications_detail::nobody_kept_it();
  return dispatcher_.ask([listeners = std::move(listeners), chat = std::move(chat)] {
    bool kept = false;
    // The call stands left of ||, so every listener gets the chat even after one has kept it.
    for (const auto& listener : listeners) kept = listener->inbound_chat(chat) || kept;
    return kept;
  });
}

void Notifier::notify_log(std::string line) const {
  std::pair<std::string, std::shared_ptr<IdentityEvents>> smallest;
  for (auto& entry : directory_.registered()) {
    // Picks the smallest identity, so "alice" wins over "bob" and a line is reported once. The
    // null test takes the first entry, as no name sorts below the initial empty string.
    if (!smallest.second || entry.first < smallest.first) smallest = std::move(entry);
  }
  if (!smallest.second) return;
  // Lines carry texts from relays and peers; listeners write them to logs and terminals.
  platform::log::escape_controls(line);
  // The true flag charges the log line share, so a flood of lines cannot take places meant for
  // events.
  dispatch_to({std::move(smallest.second)}, notification::log(std::move(line)), true);
}

void Notifier::notify_peer_log(std::string line, const std::source_location& site) const {
  if (auto admitted = peer_lines_.admit(std::move(line), site)) notify_log(std::move(*admitted));
}

void Notifier::notify_status(EngineStatus status) const {
  dispatch_to(delivery_listeners({}), notification::status(std::move(status)));
}

}  // namespace korvane_client_lib::events
