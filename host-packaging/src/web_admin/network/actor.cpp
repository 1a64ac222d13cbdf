#include "web_admin/network/actor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <variant>

#include "platform/https/tls.hpp"
#include "platform/log.hpp"
#include "platform/net/sockaddr.hpp"
#include "platform/runtime/async_fd.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "web_admin/administration.hpp"
#include "web_admin/storage.hpp"
#include "web_admin/transport/connection.hpp"

namespace vantorel_host::web_admin::network {

namespace actor_detail {

constexpr int LISTEN_BACKLOG = 64;

std::optional<web_admin::storage::beneath::OwnedFd> bind_lan(const platform::net::IpAddr& address, std::uint16_t port) {
  web_admin::storage::beneath::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::nullopt;
  const int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const auto native = platform::net::to_native({address, port});
  if (::bind(socket.get(), native.get(), native.length) != 0 ||
      ::listen(socket.get(), LISTEN_BACKLOG) != 0) {
    return std::nullopt;
  }
  return socket;
}

// The LAN listener speaks HTTP/1.1 only; saying so in ALPN keeps a browser from trying h2.
constexpr std::string_view LAN_PROTOCOL = "http/1.1";

struct Prepared {
  storage::Certificate certificate;
  platform::https::TlsServerContext context;
};

// The saved certificate for `address` (or a new one) and its TLS context; a certificate whose
// key does not fit is replaced once.
std::expected<Prepared, std::string> prepare_tls(const storage::Store& store, const platform::net::IpAddr& address) {
  auto record = store.certificate(address);
  if (!record) return std::unexpected(record.error());
  auto context =
      platform::https::TlsServerContext::create(record->certificate_pem, record->key_pem, LAN_PROTOCOL);
  if (!context) {
    VLOG_WARN("vantorel_host::web_admin::network", "replacing LAN administration certificate whose key does not match");
    record = store.replace_certificate(address);
    if (!record) return std::unexpected(record.error());
    context =
        platform::https::TlsServerContext::create(record->certificate_pem, record->key_pem, LAN_PROTOCOL);
    if (!context) return std::unexpected(std::string(platform::https::to_string(context.error())));
  }
  return Prepared{std::move(*record), std::move(*context)};
}

// The HTTPS listener: reports `ready` once it accepts, and `generation` on `ended` when it stops.
platform::runtime::Task<void> serve_listener(std::shared_ptr<Administration> administration,
                                             web_admin::storage::beneath::OwnedFd socket,
                                             platform::https::TlsServerContext context,
                                             platform::runtime::CancellationToken stop,
                                             platform::runtime::oneshot::Sender<std::monostate> ready,
                                             platform::runtime::mpsc::Sender<std::uint64_t> ended,
                                             std::uint64_t generation) {
  const int fd = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);  // never inherited by a program the host starts
  socket = web_admin::storage::beneath::OwnedFd();
  auto listener = platform::runtime::AsyncFd::adopt(fd);
  if (!listener) co_return;
  if (!std::move(ready).send(std::monostate{})) co_return;
  auto serving = transport::accept_loop(administration, *listener, CookieSecurity::Tls, stop, std::move(context));
  const auto served = co_await std::move(serving);
  if (!served) {
    VLOG_WARN("vantorel_host::web_admin::network", "home-network browser administration server stopped",
              {"error", served.error()});
  }
  (void)ended.try_send(generation);
}

class Actor {
 public:
  explicit Actor(std::shared_ptr<Administration> administration)
      : administration_(std::move(administration)), store_(administration_->directory) {
    auto [sender, receiver] = platform::runtime::mpsc::channel<std::uint64_t>(4);
    ended_sender_ = std::move(sender);
    ended_ = std::move(receiver);
  }
  ~Actor() { stop_listener(); }

  platform::runtime::Task<std::expected<void, std::string>> run() {
    auto& runtime = administration_->network;
    auto changes = runtime.take_changes();
    if (!changes) co_return std::unexpected(std::string("the LAN administration actor runs only once"));
    const auto saved = runtime.snapshot().settings;
    if (saved.enabled) {
      auto applying = apply(saved, false);
      const auto applied = co_await std::move(applying);
      if (!applied) runtime.publish({std::string(to_string(applied.error())), std::nullopt, saved, false});
    }
    for (;;) {
      auto stopped = runtime.stop_token().cancelled();
      auto change = changes->recv();
      auto ended = ended_->recv();
      auto first = platform::runtime::select(std::move(stopped), std::move(change), std::move(ended));
      auto outcome = co_await std::move(first);
      if (outcome.index() == 0) co_return std::expected<void, std::string>{};
      if (outcome.index() == 1) {
        auto received = std::move(std::get<1>(outcome));
        if (!received) co_return std::expected<void, std::string>{};
        auto applying = apply(received->settings, true);
        auto applied = co_await std::move(applying);
        (void)std::move(received->reply).send(std::move(applied));
        administration_->changes.notify_waiters();
        continue;
      }
      const auto generation = std::get<2>(outcome);
      if (!generation || *generation != generation_ || !stop_) continue;
      stop_listener();
      auto snapshot = runtime.snapshot();
      runtime.publish({std::string(to_string(Error::ListenerUnavailable)), std::nullopt, snapshot.settings, false});
      administration_->changes.notify_waiters();
    }
  }

 private:
  platform::runtime::Task<std::expected<Settings, Error>> apply(Settings settings, bool persist) {
    auto& runtime = administration_->network;
    if (!settings.validate()) co_return std::unexpected(Error::InvalidSettings);
    const auto current = runtime.snapshot();
    const bool keep = current.active && current.settings.enabled && current.settings.address && settings.enabled &&
                      settings.address == current.settings.address;
    std::optional<web_admin::storage::beneath::OwnedFd> bound;
    if (settings.enabled && !keep) {
      bound = bind_lan(*settings.address, runtime.port());
      if (!bound) co_return std::unexpected(Error::AddressUnavailable);
    }
    if (persist && settings != current.settings) {
      auto saving = platform::runtime::spawn_blocking([store = store_, settings] { return store.save(settings); });
      const auto saved = co_await saving;
      if (!saved || !*saved) co_return std::unexpected(Error::StorageUnavailable);
    }
    if (keep) {
      runtime.publish({std::nullopt, current.certificate_sha256, settings, true});
      co_return settings;
    }
    stop_listener();
    runtime.publish({std::nullopt, std::nullopt, settings, false});
    if (!settings.enabled) co_return settings;

    auto preparing = platform::runtime::spawn_blocking(
        [store = store_, address = *settings.address] { return prepare_tls(store, address); });
    auto prepared = co_await preparing;
    if (!prepared || !*prepared) co_return std::unexpected(Error::CertificateUnavailable);

    auto [ready_sender, ready] = platform::runtime::oneshot::channel<std::monostate>();
    const platform::runtime::CancellationToken stop;
    const auto generation = ++generation_;
    auto listening = serve_listener(administration_, std::move(*bound), std::move((*prepared)->context), stop,
                                    std::move(ready_sender), *ended_sender_, generation);
    auto listener = platform::runtime::spawn(std::move(listening));
    const auto started = co_await ready;
    if (!started) {
      stop.cancel();
      runtime.publish({std::string(to_string(Error::ListenerUnavailable)), std::nullopt, settings, false});
      co_return std::unexpected(Error::ListenerUnavailable);
    }
    stop_ = stop;
    runtime.publish({std::nullopt, (*prepared)->certificate.certificate_sha256, settings, true});
    co_return settings;
  }

  // Ends the running listener at once, with its connections.
  void stop_listener() {
    if (stop_) stop_->cancel();
    stop_.reset();
  }

  std::shared_ptr<Administration> administration_;
  storage::Store store_;
  std::optional<platform::runtime::mpsc::Sender<std::uint64_t>> ended_sender_;
  std::optional<platform::runtime::mpsc::Receiver<std::uint64_t>> ended_;
  std::optional<platform::runtime::CancellationToken> stop_;
  std::uint64_t generation_ = 0;
};

}  // namespace actor_detail

platform::runtime::Task<std::expected<void, std::string>> run_actor(std::shared_ptr<Administration> administration) {
  actor_detail::Actor actor(std::move(administration));
  auto running = actor.run();
  co_return co_await std::move(running);
}

}  // namespace vantorel_host::web_admin::network
