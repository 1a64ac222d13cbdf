#pragma once
// The LAN administration's live state, shared by the request checks, the transport, the status
// and the LAN handlers: which peers may use the administration, which Host values name it,
// and what the LAN listener reports. Changes go to the single LAN actor through a channel of
// one place.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/ip.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "web_admin/network/settings.hpp"

namespace vantorel_host::web_admin::network {

struct Snapshot {
  std::optional<std::string> error;
  std::optional<std::string> certificate_sha256;  // present exactly while the listener runs
  Settings settings;
  bool active = false;
};

struct Change {
  Settings settings;
  platform::runtime::oneshot::Sender<std::expected<Settings, Error>> reply;
};

class Runtime {
 public:
  // A runtime whose snapshot starts from the saved `settings`, not active. Without
  // `localhost` the name "localhost" is refused: another program holds [::1] at the port, and
  // a browser would hand it what the page sets for that name.
  Runtime(std::uint16_t port, Settings settings, bool localhost = true);

  std::uint16_t port() const { return shared_->port; }
  // 127.0.0.1 and ::1 always; an IPv4 peer in the allowed network while the listener is active.
  bool permits(const platform::net::IpAddr& peer) const;
  // "127.0.0.1:<port>", "localhost:<port>" unless refused, or the active LAN address with the
  // port.
  bool valid_host(std::string_view host) const;

  Snapshot snapshot() const;
  void publish(Snapshot snapshot) const;
  // Asks the actor to apply `settings`: Busy while another change waits, Stopped once the
  // actor is gone.
  platform::runtime::Task<std::expected<Settings, Error>> change(Settings settings) const;
  // Ends the actor (the administration server is stopping).
  void stop() const { shared_->stop.cancel(); }
  const platform::runtime::CancellationToken& stop_token() const { return shared_->stop; }

  // The actor's end of the change channel; taken once.
  std::optional<platform::runtime::mpsc::Receiver<Change>> take_changes() const;

 private:
  struct Shared {
    std::uint16_t port = 0;
    bool localhost = true;
    mutable std::mutex lock;
    Snapshot snapshot;
    std::optional<platform::runtime::mpsc::Sender<Change>> changes;
    std::optional<platform::runtime::mpsc::Receiver<Change>> receiver;
    platform::runtime::CancellationToken stop;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantorel_host::web_admin::network
