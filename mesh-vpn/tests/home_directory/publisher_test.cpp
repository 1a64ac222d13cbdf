/*
 * Drives a running directory publisher on the virtual clock and checks what it sends, drops and
 * logs. Each test starts it with a RecordingMesh, changes an input such as the registry, the
 * leases, the sharing flag or a lane, settles, and then reads the recorded sends.
 * take_directories() empties that record and sorts it into directories, which it returns, and
 * other payloads, which it adds to answers_. The tests cover publication after changes, the checks
 * on introduction requests, and the limits on slow sends.
 */
#include <gtest/gtest.h>

#include <set>

#include "publisher_rig.hpp"
#include "platform/runtime/join_handle.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::home_runtime::directory::testing {
namespace {

namespace rt = platform::runtime;
using korvane_client_lib::file_transfer::InboundFrame;
using ::mesh_vpn::directory::IntroductionRequestId;
using ::mesh_vpn::directory::IntroductionResult;

// The mesh pool's part: records what was sent, optionally never finishes a send, and
// refuses to bind the endpoints of the identities named.
class RecordingMesh final : public DirectoryMesh {
 public:
  // An identity in unbound stands for a peer whose session has ended: its payload is refused here
  // even if its lease and endpoint still match.
  VpnResult<void> bind_home_endpoint(std::string_view identity, const AuthenticatedEndpoint&) const override {
    if (unbound.contains(std::string(identity))) {
      return std::unexpected(VpnError::security("Home payload has no matching live authenticated endpoint"));
    }
    return {};
  }
  rt::Task<VpnResult<void>> send_home_data(HomeAuthorizationHandle, std::string identity,
                                           std::vector<std::uint8_t> payload) override {
    // Counts the send for as long as its coroutine frame lives. The destructor also runs when a
    // hanging send is abandoned and its frame destroyed, so in_flight falls back without the send
    // finishing.
    struct InFlight {
      RecordingMesh* mesh;
      // The increment comes before the comparison, so the peak includes this send.
      explicit InFlight(RecordingMesh* m) : mesh(m) { mesh->max_in_flight = std::max(mesh->max_in_flight, ++mesh->in_flight); }
      ~InFlight() { --mesh->in_flight; }
    } in_flight_guard(this);
    // An hour is far beyond the publisher's send bound, so a hanging send is abandoned here and
    // never reaches the record below.
    if (hang) co_await rt::sleep(std::chrono::hours(1));
    sent.emplace_back(std::move(identity), std::move(payload));
    co_return VpnResult<void>();
  }

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
  std::set<std::string> unbound;
  bool hang = false;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
};

class PublisherTest : public PublisherFixture {
 protected:
  struct Running : PublisherRig {
    std::shared_ptr<RecordingMesh> mesh = std::make_shared<RecordingMesh>();
  };

  rt::Task<void> start(Running& running, std::vector<admission::ClientLeaseHandle> entries) {
    auto starting = PublisherFixture::start(running, running.mesh, std::move(entries));
    co_await std::move(starting);
  }

  // The directories sent since the last call, by recipient device.
  std::map<std::uint32_t, Seen> take_directories(RecordingMesh& mesh) {
    std::map<std::uint32_t, Seen> out;
    // Swapping in an empty list makes each call cover just the rounds since the one before. Tests
    // also call it and ignore the result, to discard rounds they don't check.
    for (auto& [identity, bytes] : std::exchange(mesh.sent, {})) {
      auto decoded = ::mesh_vpn::directory::decode_for_client(bytes, identity, host_identity());
      if (!decoded || !std::holds_alternative<Directory>(*decoded)) {
        // A payload that isn't a directory is kept for the test to check: an introduction result
        // as itself, an undecodable one as nullopt.
        answers_.emplace_back(device_of(identity), decoded ? std::optional(std::get<IntroductionResult>(*decoded)) : std::nullopt);
        continue;
      }
      const auto& directory = std::get<Directory>(*decoded);
      Seen entry{directory.revision, directory.sharing, {}};
      for (const auto& m : directory.members) entry.members.emplace_back(device_of(m.identity), m.role.value);
      // A later directory for the same device replaces the earlier one, so the map's size counts
      // recipients, not sends.
      out[device_of(identity)] = std::move(entry);
    }
    return out;
  }

  std::vector<std::pair<std::uint32_t, std::optional<IntroductionResult>>> answers_;
};

TEST_F(PublisherTest, PublishesAtStartAndAfterEveryChangeUntilTheDirectoryLaneCloses) {
  confirm(1);
  confirm(2);
  pend(3);
  // Built outside the coroutine: g++ 12 cannot keep brace lists in a coroutine frame.
  const std::vector<admission::ClientLeaseHandle> entries = {entry(1), entry(2), entry(3)};
  // Device 1's expected directory without and with device 3. The recipient itself isn't listed.
  const auto only_two = listing({2});
  const auto two_and_three = listing({2, 3});
  test_support::CapturedLog log("warn,mesh_vpn::home_runtime::directory=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    co_await start(running, entries);
    auto first = take_directories(*running.mesh);
    // Three leases are admitted, but device 3 is still pending, so two devices get a directory.
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].members, only_two);

    // A confirmation makes the pending device a member.
    const auto registration = device_registry::testing::registration_of(3);
    EXPECT_TRUE(registry_->confirm(registration.client_identity, registration.pairing_id,
                                   registration.confirmation_request_id));
    co_await settle();
    auto confirmed = take_directories(*running.mesh);
    EXPECT_EQ(confirmed.size(), 3u);
    EXPECT_EQ(confirmed[1].members, two_and_three);

    running.file_sharing.send(false);
    co_await settle();
    auto disabled = take_directories(*running.mesh);
    EXPECT_EQ(disabled.size(), 3u);
    for (const auto& [device, seen] : disabled) EXPECT_EQ(seen.sharing, SharingState::DisabledOnHost) << device;

    // A lease that goes: the others see it leave.
    running.file_sharing.send(true);
    co_await settle();
    // Turning sharing back on causes a round of its own. It is discarded here so that the next
    // check sees just the effect of the removed lease.
    take_directories(*running.mesh);
    {
      // The block ends the write access to the lease maps before the publisher is woken to look at
      // them.
      auto maps = co_await running.admission->leases().write();
      maps->remove_entry(*maps->current(identity_of(3)));
    }
    // The entry was removed directly from the maps, so the change has to be announced by hand.
    running.admission->notify_lease_change();
    co_await settle();
    auto left = take_directories(*running.mesh);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].members, only_two);

    // The host refuses file-transfer frames; the file lane's end does not end the task.
    InboundFrame frame;
    frame.peer = identity_of(1);
    frame.bytes.assign(3, 0x01);
    co_await running.file_lane->send(std::move(frame));
    running.file_lane.reset();
    co_await settle();
    EXPECT_FALSE(running.task->is_finished());
    EXPECT_EQ(running.status->snapshot().dropped, 1u);

    // Unlike the file lane, the directory lane is essential: its end stops the publisher with an
    // error.
    running.directory_lane.reset();
    auto ended = co_await std::move(*running.task);
    EXPECT_TRUE(ended.has_value());
    // There are two layers: ended tells whether the task could be joined, and *ended is the
    // publisher's own result, which has to be an error here.
    if (ended && !*ended) {
      const std::string expected = "service state error: Home directory directory lane channel closed";
      EXPECT_EQ(to_string(ended->error()), expected);
    } else {
      ADD_FAILURE() << "the publisher did not fail";
    }
  });
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("DEBUG mesh_vpn::home_runtime::directory Home host refused a file "
                                                  "transfer frame addressed to it")),
            1);
}

TEST_F(PublisherTest, AnswersIntroductionRequestsFromAuthenticatedMembersOnly) {
  confirm(1);
  confirm(2);
  // Device 2 is hidden, so device 1's directory can list it only after an introduction is granted.
  const std::vector<admission::ClientLeaseHandle> entries = {entry(1), entry(2, {.hidden = true})};
  const auto introduced = listing({2}, 2);
  test_support::CapturedLog log("warn,mesh_vpn::home_runtime::directory=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    co_await start(running, entries);
    take_directories(*running.mesh);
    const IntroductionRequestId id = IntroductionRequestId::random();
    // The request names device 1 as its target. The requester isn't an argument; it is the
    // identity that accompanies the payload.
    const auto request = *::mesh_vpn::directory::encode_introduction_request(identity_of(1), id);

    // Each payload fails a different check: two bytes that don't decode, a valid request arriving
    // on device 1's endpoint, and device 7, which was never admitted.
    DirectoryPayload malformed{identity_of(2), {0x01, 0x02}, endpoints_[2]};
    DirectoryPayload wrong_endpoint{identity_of(2), request, endpoints_[1]};
    DirectoryPayload no_lease{identity_of(7), request, endpoints_[2]};
    std::vector<DirectoryPayload> refused;
    refused.push_back(std::move(malformed));
    refused.push_back(std::move(wrong_endpoint));
    refused.push_back(std::move(no_lease));
    for (auto& payload : refused) co_await running.directory_lane->send(std::move(payload));
    running.mesh->unbound.insert(identity_of(2));
    // Identity, request and endpoint all fit this time, so the refusal comes from the mesh's
    // bind_home_endpoint alone.
    DirectoryPayload ended_session{identity_of(2), request, endpoints_[2]};
    co_await running.directory_lane->send(std::move(ended_session));
    co_await settle();
    EXPECT_TRUE(take_directories(*running.mesh).empty());
    EXPECT_TRUE(answers_.empty());
    // Three refused payloads plus the ended session make four drops, and none of them got an
    // answer.
    EXPECT_EQ(running.status->snapshot().dropped, 4u);

    running.mesh->unbound.clear();
    DirectoryPayload good{identity_of(2), request, endpoints_[2]};
    co_await running.directory_lane->send(std::move(good));
    co_await settle();
    // This call also fills answers_, so it has to come before the checks on it.
    auto directories = take_directories(*running.mesh);
    // The plain ASSERT macros use a return statement, which a coroutine doesn't allow, hence the
    // CO_ variants.
    CO_ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].first, 2u);
    CO_ASSERT_TRUE(answers_[0].second.has_value());
    EXPECT_EQ(answers_[0].second->request_id, id);
    EXPECT_FALSE(answers_[0].second->outcome.refusal);
    // The grant lets the hidden requester into its target's directory, in the same round.
    CO_ASSERT_EQ(directories.size(), 1u);
    EXPECT_EQ(directories[1].members, introduced);
    // Cancellation is the orderly way to stop: the publisher's own result is then a success,
    // unlike after a closed lane.
    running.token.cancel();
    auto ended = co_await std::move(*running.task);
    EXPECT_TRUE(ended && *ended);
  });
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("refused as malformed") != l.npos; }), 1);
  // The wrong endpoint, the missing lease and the ended session are all logged with this same
  // reason.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("without a current lease") != l.npos; }), 3);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("request answered") != l.npos && l.find("outcome=Granted") != l.npos; }), 1);
}

TEST_F(PublisherTest, EachSendIsBoundedAndAtMostEightAreInFlight) {
  std::vector<admission::ClientLeaseHandle> entries;
  for (std::uint32_t d = 1; d <= 20; ++d) confirm(d);
  test_support::CapturedLog log("warn,mesh_vpn::home_runtime::directory=debug");
  test_support::run_on_virtual_clock([&]() -> rt::Task<void> {
    Running running;
    // Has to be set before start(), because the first round of sends begins there.
    running.mesh->hang = true;
    for (std::uint32_t d = 1; d <= 20; ++d) entries.push_back(entry(d));
    const platform::Instant began = rt::now();
    co_await start(running, entries);
    // Three waves of 8, 8 and 4 sends, each abandoned after 5 s.
    co_await rt::sleep_until(began + std::chrono::milliseconds(14'500));
    EXPECT_EQ(running.mesh->in_flight, 4u);
    co_await rt::sleep_until(began + std::chrono::milliseconds(15'500));
    EXPECT_EQ(running.mesh->in_flight, 0u);
    // Equality shows that the limit is actually reached, not merely respected.
    EXPECT_EQ(running.mesh->max_in_flight, DELIVERY_CONCURRENCY);
    // Revision 1 is expected on every lease although no send finished, so an abandoned send still
    // advances the recorded revision.
    for (const auto& e : entries) EXPECT_EQ(e->lease().home->delivered_directory_revision(), 1u);
    running.token.cancel();
    co_await std::move(*running.task);
  });
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.find("not delivered within the send bound") != l.npos &&
                                           l.find("timeout_ms=5000") != l.npos;
                                  }),
            20);
}

}  // namespace
}  // namespace mesh_vpn::home_runtime::directory::testing
