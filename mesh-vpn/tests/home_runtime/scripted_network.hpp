#pragma once
// A home network for the Home host preflight: interfaces from a fake source, change notices
// the test sends, and a resolver whose answer the test chooses (none: it never answers).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "../home_setup/home_setup_fixtures.hpp"
#include "home_runtime/preflight/network.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::home_runtime::preflight::testing {

// Interfaces from the fake source, change notices the test sends, and a resolver whose answer
// the test chooses (none: it never answers).
class ScriptedNetwork final : public network::PreflightNetwork {
 public:
  explicit ScriptedNetwork(std::shared_ptr<home_setup::testing::FakeInterfaceSource> interfaces)
      : source(std::move(interfaces)) {}

  std::shared_ptr<home_setup::testing::FakeInterfaceSource> source;
  platform::runtime::Notify notices;
  std::variant<home_setup::HomeResolverOutcome, home_setup::HomeSetupError> udp =
      home_setup::HomeResolverOutcome::Answered;
  home_setup::HomeResolverOutcome tcp = home_setup::HomeResolverOutcome::Answered;
  bool silent = false;
  // Interfaces the machine shows once the probe has run.
  std::optional<std::vector<home_setup::SystemInterface>> after_probe;

  platform::runtime::Task<std::expected<home_setup::HomeNetworkSnapshot, home_setup::HomeSetupError>>
  inspect() override {
    co_return home_setup::linux_inventory::inspect_home_network(*source);
  }
  platform::runtime::Task<std::expected<home_setup::SharedCandidates, home_setup::HomeSetupError>>
  candidates() override {
    auto inspected = home_setup::linux_inventory::inspect_home_interfaces(*source);
    if (!inspected) co_return std::unexpected(inspected.error());
    co_return std::make_shared<const std::vector<home::HomeInterfaceCandidate>>(std::move(*inspected));
  }
  std::expected<std::unique_ptr<network::InterfaceChanges>, home_setup::HomeSetupError> subscribe_changes()
      override {
    return std::make_unique<Changes>(notices);
  }
  platform::runtime::Task<std::expected<home_setup::HomeResolverProbe, home_setup::HomeSetupError>> probe(
      home::HostHomePolicy policy, platform::Duration limit) override {
    EXPECT_EQ(limit, std::chrono::seconds(5));
    co_await platform::runtime::sleep(silent ? platform::Duration(std::chrono::hours(1))
                                             : platform::Duration(std::chrono::seconds(2)));
    if (after_probe) source->set(*after_probe);
    if (const auto* error = std::get_if<home_setup::HomeSetupError>(&udp)) co_return std::unexpected(*error);
    co_return home_setup::HomeResolverProbe{policy.strict_resolver,
                                            std::get<home_setup::HomeResolverOutcome>(udp), tcp};
  }

 private:
  class Changes final : public network::InterfaceChanges {
   public:
    explicit Changes(const platform::runtime::Notify& notify) : notify_(notify) {}
    platform::runtime::Task<std::expected<void, home_setup::HomeSetupError>> changed() override {
      auto waiting = notify_.notified();
      co_await std::move(waiting);
      co_return std::expected<void, home_setup::HomeSetupError>();
    }

   private:
    const platform::runtime::Notify& notify_;
  };
};

}  // namespace mesh_vpn::home_runtime::preflight::testing
