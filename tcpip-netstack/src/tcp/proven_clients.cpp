#include "tcp/proven_clients.hpp"

#include <algorithm>

namespace netstack_brastack::tcp::packet_input {

const ProvenClient* ProvenClients::find(const SocketTuple& tuple) const noexcept {
  const auto found = std::find_if(clients_.begin(), clients_.end(),
                                  [&](const ProvenClient& client) { return client.tuple == tuple; });
  return found == clients_.end() ? nullptr : &*found;
}

bool ProvenClients::keep(ProvenClient client) {
  if (clients_.size() >= PROVEN_CLIENTS_LIMIT) return false;
  clients_.push_back(std::move(client));
  return true;
}

const ProvenClient* ProvenClients::oldest(platform::Instant now) {
  while (!clients_.empty() && clients_.front().until <= now) clients_.pop_front();
  return clients_.empty() ? nullptr : &clients_.front();
}

ProvenClient ProvenClients::take_oldest() {
  ProvenClient client = std::move(clients_.front());
  clients_.pop_front();
  return client;
}

void ProvenClients::forget(const SocketTuple& tuple) {
  std::erase_if(clients_, [&](const ProvenClient& client) { return client.tuple == tuple; });
}

}  // namespace netstack_brastack::tcp::packet_input
