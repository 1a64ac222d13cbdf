#include "web_admin/network/runtime.hpp"

#include <string>

namespace vantorel_host::web_admin::network {

Runtime::Runtime(std::uint16_t port, Settings settings, bool localhost) : shared_(std::make_shared<Shared>()) {
  auto [sender, receiver] = platform::runtime::mpsc::channel<Change>(1);
  shared_->port = port;
  shared_->localhost = localhost;
  shared_->snapshot.settings = std::move(settings);
  shared_->changes = std::move(sender);
  shared_->receiver = std::move(receiver);
}

bool Runtime::permits(const platform::net::IpAddr& peer) const {
  if (peer == platform::net::IpAddr::v4(127, 0, 0, 1) || peer == platform::net::IpAddr::v6_groups({0, 0, 0, 0, 0, 0, 0, 1})) {
    return true;
  }
  std::lock_guard guard(shared_->lock);
  const auto& snapshot = shared_->snapshot;
  return snapshot.active && snapshot.settings.allowed_network && peer.is_v4() &&
         snapshot.settings.allowed_network->contains(peer);
}

bool Runtime::valid_host(std::string_view host) const {
  const auto suffix = ":" + std::to_string(shared_->port);
  if (host == "127.0.0.1" + suffix || (shared_->localhost && host == "localhost" + suffix)) return true;
  std::lock_guard guard(shared_->lock);
  const auto& snapshot = shared_->snapshot;
  return snapshot.active && snapshot.settings.address &&
         host == platform::net::to_string(*snapshot.settings.address) + suffix;
}

Snapshot Runtime::snapshot() const {
  std::lock_guard guard(shared_->lock);
  return shared_->snapshot;
}

void Runtime::publish(Snapshot snapshot) const {
  snapshot.active = snapshot.certificate_sha256.has_value();
  std::lock_guard guard(shared_->lock);
  shared_->snapshot = std::move(snapshot);
}

platform::runtime::Task<std::expected<Settings, Error>> Runtime::change(Settings settings) const {
  if (!settings.validate()) co_return std::unexpected(Error::InvalidSettings);
  auto [reply, answer] = platform::runtime::oneshot::channel<std::expected<Settings, Error>>();
  auto queued = shared_->changes->try_send(Change{std::move(settings), std::move(reply)});
  if (!queued) {
    co_return std::unexpected(queued.error().kind == platform::runtime::mpsc::TrySendErrorKind::Full ? Error::Busy
                                                                                                   : Error::Stopped);
  }
  auto applied = co_await answer;
  if (!applied) co_return std::unexpected(Error::Stopped);
  co_return std::move(*applied);
}

std::optional<platform::runtime::mpsc::Receiver<Change>> Runtime::take_changes() const {
  std::lock_guard guard(shared_->lock);
  return std::exchange(shared_->receiver, std::nullopt);
}

}  // namespace vantorel_host::web_admin::network
