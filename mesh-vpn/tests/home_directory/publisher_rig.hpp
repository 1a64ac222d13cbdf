/*
 * Starts a DirectoryPublisher on an admission that holds the test's leases and leaves the test
 * with the other ends of its inputs. start() admits the leases, creates the two payload lanes and
 * spawns the publisher. The test then drives it through the rig's senders, token and admission,
 * and reads results from the mesh, the status and the task. start() must complete before the
 * optional fields are used, since it fills them.
 */
#pragma once
// A running directory publisher over a gateway admission of the test's leases, with the
// mesh pool's part given by the test.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "directory_fixtures.hpp"
#include "home_runtime/directory/publisher.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace mesh_vpn::home_runtime::directory::testing {

struct PublisherRig {
  std::shared_ptr<admission::GatewayAdmission> admission;
  std::shared_ptr<telemetry::Telemetry> status = telemetry::Telemetry::create(platform::runtime::clock());
  // Holds just the sender; start() subscribes the publisher's receiver from it. Sharing begins
  // enabled.
  platform::runtime::watch::Sender<bool> file_sharing = platform::runtime::watch::channel<bool>(true).first;
  // Resetting a lane's optional destroys its sender, which is how a test closes that lane.
  std::optional<platform::runtime::mpsc::Sender<DirectoryPayload>> directory_lane;
  std::optional<platform::runtime::mpsc::Sender<korvane_client_lib::file_transfer::InboundFrame>> file_lane;
  platform::runtime::CancellationToken token;
  std::optional<platform::runtime::JoinHandle<VpnResult<void>>> task;
};

class PublisherFixture : public DirectoryFixture {
 protected:
  // Admits the leases, then starts the publisher.
  platform::runtime::Task<void> start(PublisherRig& rig, std::shared_ptr<DirectoryMesh> mesh,
                                      std::vector<admission::ClientLeaseHandle> entries) {
    namespace rt = platform::runtime;
    rig.admission = admission::GatewayAdmission::assemble(admission::fixtures::gateway_config(), false, nullptr,
                                                          admission::HomePasswordAccess::disabled(), rt::clock());
    // Admission finishes before the publisher is built, so its first round already sees these
    // leases together.
    for (auto& leased : entries) co_await admission::fixtures::admit(*rig.admission, leased);
    auto [directory_tx, directory_rx] = rt::mpsc::channel<DirectoryPayload>(16);
    auto [file_tx, file_rx] = rt::mpsc::channel<korvane_client_lib::file_transfer::InboundFrame>(16);
    rig.directory_lane.emplace(std::move(directory_tx));
    rig.file_lane.emplace(std::move(file_tx));
    DirectoryPublisher publisher{rig.token,     registry_,          rig.file_sharing.subscribe(),
                                 rig.admission, std::move(mesh),    std::move(directory_rx),
                                 std::move(file_rx), rig.status};
    rig.task.emplace(rt::spawn(DirectoryPublisher::run(std::move(publisher))));
    co_await settle();
  }

  // Lets the publisher's task act on what the test just changed; checks made without this pause
  // could run before it got a turn.
  static platform::runtime::Task<void> settle() {
    co_await platform::runtime::sleep(std::chrono::milliseconds(10));
  }
};

}  // namespace mesh_vpn::home_runtime::directory::testing
