#include "daemon/administration.hpp"

#include <variant>

#include "daemon/backend_view.hpp"
#include "host_views/host_views.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "web_admin/handlers/dns_file.hpp"
#include "web_admin/server.hpp"
#include "web_admin/storage.hpp"

namespace vantorel_host::daemon {

namespace administration_detail {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

class WebAdminStore final : public AdministrationStore {
 public:
  Result<fs::path> establish(const fs::path& config_directory) override {
    auto made = web_admin::storage::establish(config_directory);
    if (!made) return std::unexpected(Error(made.error().message));
    return std::move(*made);
  }

  Result<std::unique_ptr<PreparedAdministration>> prepare(const fs::path& administration_directory,
                                                          const fs::path& config_directory) override {
    auto settings = web_admin::configuration::load_local(administration_directory);
    if (!settings) return std::unexpected(Error(settings.error()));
    // The claim is closed from the start once an administrator credential or the
    // passwordless choice exists.
    const bool configured = settings->password_hash.has_value() || settings->local_without_password;
    auto claim = web_admin::claim::Claim::establish(administration_directory, configured);
    if (!claim) return std::unexpected(Error(claim.error()));
    return std::make_unique<PreparedAdministration>(
        PreparedAdministration{std::move(*settings), std::move(*claim), config_directory});
  }

  Result<void> apply_dns_settings(PreparedAdministration& prepared, mesh_vpn::config::AppConfig& config) override {
    const web_admin::dns::Store store(prepared.configuration_directory);
    auto saved = store.load();
    if (!saved) return std::unexpected(Error(std::move(saved.error())));
    if (!*saved) return {};
    if (auto laid = host_views::lay_saved(config, **saved); !laid) return std::unexpected(Error(std::move(laid.error())));
    return {};
  }

  Result<void> allow_local_without_password(const fs::path& administration_directory) override {
    auto settings = web_admin::configuration::load_local(administration_directory);
    if (!settings) return std::unexpected(Error(settings.error()));
    settings->password_hash.reset();
    settings->local_without_password = true;
    if (auto saved = web_admin::configuration::save_local(administration_directory, *settings); !saved) {
      return std::unexpected(Error(saved.error()));
    }
    return {};
  }
};

// Hands the server's readiness on to the worker's callback; a server that ends before it is
// ready drops the sender, and the callback is never called.
rt::Task<void> announce(rt::oneshot::Receiver<std::monostate> ready, std::function<void()> callback) {
  auto received = co_await ready;
  if (received) callback();
}

class WebAdminServer final : public AdministrationServer {
 public:
  explicit WebAdminServer(ServeContext context) : context_(std::move(context)) {}

  rt::Task<Result<void>> serve(std::function<void()> ready) override {
    auto identity = mesh_vpn::identity::IdentityStore::public_key(context_.config.identity_path);
    if (!identity) co_return std::unexpected(Error(mesh_vpn::to_string(identity.error())));
    // The saved account binding and "dns.toml" are read once, off the runtime's thread.
    auto loading = rt::spawn_blocking([config = context_.config, state = context_.administration_directory,
                                       configuration = context_.configuration_directory] {
      return host_views::load_confirmed_host(config, state, configuration);
    });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(Error(rt::to_string(loaded.error())));
    if (!*loaded) co_return std::unexpected(Error(std::move(loaded->error())));
    std::shared_ptr<host_views::ConfirmedHost> confirmed = std::move(**loaded);
    PreparedAdministration prepared =
        context_.prepared ? std::move(*context_.prepared) : PreparedAdministration{};
    web_admin::AdministrationInputs inputs;
    const auto views = host_views::build(context_.controller, confirmed, context_.administration_directory,
                                         context_.configuration_directory);
    inputs.backend = std::make_shared<BackendView>(context_.controller, confirmed, views.devices);
    host_views::install(views, inputs);
    inputs.directory = context_.administration_directory;
    inputs.settings = prepared.settings;
    inputs.identity = std::move(*identity);
    inputs.changes = context_.wake;
    inputs.port = prepared.settings.port;
    inputs.claim = std::move(prepared.claim);

    auto [ready_tx, ready_rx] = rt::oneshot::channel<std::monostate>();
    auto announcing = announce(std::move(ready_rx), std::move(ready));
    rt::spawn(std::move(announcing)).detach();
    inputs.localhost = !context_.listener.localhost_refusal();
    web_admin::LoopbackListeners listeners(web_admin::storage::beneath::OwnedFd(context_.listener.release()),
                                           web_admin::storage::beneath::OwnedFd(context_.listener.release_ipv6()));
    auto serving = web_admin::serve(std::move(inputs), std::move(listeners), handle_, std::move(ready_tx));
    auto served = co_await std::move(serving);
    if (!served) co_return std::unexpected(Error(std::move(served.error())));
    co_return Result<void>{};
  }

  void stop() override { handle_.stop(); }

 private:
  ServeContext context_;
  web_admin::ServerHandle handle_;
};

}  // namespace administration_detail

std::unique_ptr<AdministrationStore> web_admin_store() {
  return std::make_unique<administration_detail::WebAdminStore>();
}

std::unique_ptr<AdministrationServer> web_admin_server(ServeContext context) {
  return std::make_unique<administration_detail::WebAdminServer>(std::move(context));
}

}  // namespace vantorel_host::daemon
