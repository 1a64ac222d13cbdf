/*
 * Finds the machine's usable connections and works out the Home policy that fits them. detect and
 * refresh start from the confirmed configuration, put the new policy into a copy and return it
 * validated but not yet confirmed; taking it over is left to the caller. next_change tells when
 * the interfaces change, which is the moment to refresh. refresh_saved_home_network does similar
 * work before the host runs, but writes the result to disk and updates the configuration it was
 * given.
 */
#include "host_views/home_network.hpp"

#include <utility>

#include "mesh_vpn/home_setup/detection.hpp"
#include "mesh_vpn/home_setup/inventory_state.hpp"
#include "web_admin/handlers/dns_file.hpp"

namespace vantorel_host::host_views {

namespace host_home_network_detail {

namespace rt = platform::runtime;
using mesh_vpn::config::AppConfig;
using mesh_vpn::home::HostHomePolicy;
using web_admin::home_network::HomeNetwork;
using Detected = std::expected<std::shared_ptr<const web_admin::settings::Prepared>, HomeNetwork::DetectError>;

// Not every error has a text of its own; the general description stands in, so that an empty text
// is not passed on.
std::string text_of(const mesh_vpn::VpnError& error) {
  return error.text().empty() ? mesh_vpn::to_string(error) : error.text();
}

bool internet(const AppConfig& configuration) {
  return configuration.host_access == mesh_vpn::config::HostAccessMode::Internet;
}

// Equal in every field but the generation.
bool same_but_generation(HostHomePolicy detected, const HostHomePolicy& current) {
  // `detected` is the function's own copy, so the caller's policy keeps its generation. Policies
  // with generations 4 and 7 that agree in everything else count as the same.
  detected.generation = current.generation;
  return detected == current;
}

// Validates the whole configuration with the policy in place, since a policy may be fine alone and
// still not fit the other settings.
Detected checked(AppConfig configuration, HostHomePolicy policy) {
  configuration.home_host = std::move(policy);
  if (auto valid = configuration.validate(); !valid) {
    return std::unexpected(HomeNetwork::DetectError{false, text_of(valid.error())});
  }
  return std::make_shared<const PreparedConfiguration>(std::move(configuration));
}

class SystemHomeNetwork final : public HomeNetwork {
 public:
  explicit SystemHomeNetwork(std::shared_ptr<ConfirmedHost> confirmed) : confirmed_(std::move(confirmed)) {}

  std::expected<std::vector<web_admin::home_network::Connection>, std::string> connections() override {
    auto candidates = mesh_vpn::home_setup::available_home_interfaces();
    if (!candidates) return std::unexpected(text_of(candidates.error()));
    std::vector<web_admin::home_network::Connection> usable;
    for (const auto& candidate : *candidates) {
      // Connections that are not eligible are left out without an error, so the list can be empty.
      if (candidate.eligible) usable.push_back({candidate.system_name(), candidate.label});
    }
    return usable;
  }

  Detected detect(std::optional<std::string> interface) override {
    const AppConfig configuration = confirmed_->configuration();
    // Without an interface the choice is left to the detection. The view points into `interface`,
    // which lives until this call is over.
    auto detected = mesh_vpn::home_setup::detect_home_policy(
        confirmed_->host_name(), interface ? std::optional<std::string_view>(*interface) : std::nullopt,
        configuration.dns_servers, internet(configuration));
    if (!detected) return std::unexpected(DetectError{false, text_of(detected.error())});
    if (const auto& current = configuration.home_host) {
      // The same network keeps its generation; any other change moves it on.
      if (same_but_generation(*detected, *current)) {
        detected->generation = current->generation;
      } else {
        auto next = current->generation.next();
        // A generation without a successor is an error; keeping the old number would make two
        // different networks look like the same one.
        if (!next) return std::unexpected(DetectError{false, text_of(next.error())});
        detected->generation = *next;
      }
    }
    return checked(configuration, std::move(*detected));
  }

  Detected refresh() override {
    const AppConfig configuration = confirmed_->configuration();
    // The confirmed policy goes in as the starting point, so unlike in detect no generation is set
    // here.
    auto refreshed = mesh_vpn::home_setup::refresh_home_policy(configuration.home_host, confirmed_->host_name(),
                                                               configuration.dns_servers, internet(configuration));
    if (!refreshed) return std::unexpected(DetectError{false, text_of(refreshed.error())});
    return checked(configuration, std::move(*refreshed));
  }

  // One subscription is kept in `changes_` and serves the later calls. It has no lock, so calls
  // must not overlap.
  rt::Task<std::expected<void, std::string>> next_change() override {
    if (!changes_) {
      // Subscribed on first use, on the administration's runtime.
      auto subscribed = mesh_vpn::home_setup::HomeNetworkChanges::subscribe();
      // `changes_` stays empty here, so the next call tries to subscribe again.
      if (!subscribed) co_return std::unexpected(text_of(subscribed.error()));
      changes_.emplace(std::move(*subscribed));
    }
    auto waiting = changes_->changed();
    auto changed = co_await std::move(waiting);
    if (!changed) co_return std::unexpected(text_of(changed.error()));
    co_return std::expected<void, std::string>{};
  }

 private:
  const std::shared_ptr<ConfirmedHost> confirmed_;
  std::optional<mesh_vpn::home_setup::HomeNetworkChanges> changes_;
};

}  // namespace host_home_network_detail

std::shared_ptr<web_admin::home_network::HomeNetwork> system_home_network(std::shared_ptr<ConfirmedHost> confirmed) {
  return std::make_shared<host_home_network_detail::SystemHomeNetwork>(std::move(confirmed));
}

std::expected<void, std::string> refresh_saved_home_network(mesh_vpn::config::AppConfig& configuration,
                                                            const std::filesystem::path& configuration_directory) {
  using namespace host_home_network_detail;
  const web_admin::dns::Store store(configuration_directory);
  auto saved_name = store.host_name();
  if (!saved_name) return std::unexpected(saved_name.error());
  std::string display_name(DEFAULT_HOST_NAME);
  // The first name found wins: the saved one, then the linked account's, then the one in the
  // current policy, and the default only when there is none of these.
  if (*saved_name) {
    display_name = **saved_name;
  } else if (configuration.vantorel) {
    display_name = configuration.vantorel->display_name;
  } else if (configuration.home_host) {
    display_name = configuration.home_host->display_name;
  }
  auto refreshed = mesh_vpn::home_setup::refresh_home_policy(configuration.home_host, display_name,
                                                             configuration.dns_servers, internet(configuration));
  if (!refreshed) return std::unexpected(text_of(refreshed.error()));
  mesh_vpn::config::AppConfig updated = configuration;
  updated.home_host = std::move(*refreshed);
  // Checked before the write, so a policy that does not validate never reaches the file.
  if (auto valid = updated.validate(); !valid) return std::unexpected(text_of(valid.error()));
  // An unchanged network ends here, and an ordinary start leaves the file untouched.
  if (updated.home_host == configuration.home_host) return {};
  // Passes the saved name itself, which may be empty, and not `display_name`; otherwise a name
  // borrowed from the account would be stored as if the owner had chosen it.
  if (auto written = store.write(saved_settings(updated, *saved_name)); !written) return written;
  configuration = std::move(updated);
  return {};
}

}  // namespace vantorel_host::host_views
