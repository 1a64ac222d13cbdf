// A device pairs with an attached Home host runtime through the test relay: two mesh pools,
// the host's pairing lane answering each envelope over the pool, the pairing status task
// pushing changes, the enrollment confirmed by a host report that allows every device. The
// device side is built from the pairing codec and transcript alone: it computes the
// comparison code itself. A pairing the device rejects leaves nothing behind, tampered frames
// are refused and change nothing, frames replayed after the pairing change nothing, the
// paired device is in the registry and on the admission's allowed list, and an owner's decline
// reaches the device by the host's status push.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "../home_runtime/runtime_fixtures.hpp"
#include "../mesh_pool_live/live_pools.hpp"
#include "home_runtime/pairing_transport.hpp"
#include "mesh_vpn/pairing/transcript.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "test_relay/test_relay.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/private_network.hpp"

namespace mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using pairing::Message;
using pairing::PairingSnapshot;

// Generous: a loaded machine under a sanitizer is slow, and these wait for events.
constexpr platform::Duration LIVE_EVENT_LIMIT = 90s;
// A device asks again when no answer came in this time: the first sends of either side fail
// closed while the mesh still builds its circuits.
constexpr platform::Duration ANSWER_WAIT = 2s;

// What the host's lane made of each frame it was given.
struct LaneOutcomes {
  std::mutex lock;
  std::vector<std::pair<Bytes, PairingRequestOutcome>> seen;

  void add(Bytes frame, PairingRequestOutcome outcome) {
    std::lock_guard guard(lock);
    seen.emplace_back(std::move(frame), outcome);
  }
  std::optional<PairingRequestOutcome> of(const Bytes& frame) {
    std::lock_guard guard(lock);
    const auto found = std::ranges::find_if(seen, [&](const auto& entry) { return entry.first == frame; });
    if (found == seen.end()) return std::nullopt;
    return found->second;
  }
};

// The host's pairing lane: every payload is taken for a pairing envelope. It owns the lanes,
// so that a test that ends early leaves it nothing to outlive.
rt::Task<void> pairing_lane(mesh::IncomingPayloads payloads, std::shared_ptr<pairing::PairingHost> host,
                            std::shared_ptr<pairing::PairingMesh> transport,
                            std::shared_ptr<LaneOutcomes> outcomes, rt::CancellationToken token) {
  for (;;) {
    auto cancelled = token.cancelled();
    auto receiving = payloads.recv_control_first(true);
    auto waiting = rt::select(std::move(cancelled), std::move(receiving));
    auto next = co_await std::move(waiting);
    if (next.index() == 0) co_return;
    std::optional<mesh::ReceivedPayload> received = std::get<1>(std::move(next));
    if (!received) co_return;
    auto answering = answer_pairing_request(host, transport, received->sender,
                                            session_descriptor(received->endpoint), received->payload);
    const PairingRequestOutcome outcome = co_await std::move(answering);
    outcomes->add(std::move(received->payload), outcome);
  }
}

// The device: its own pool, and nothing of the pairing but the codec and the transcript.
struct MeshDevice {
  std::shared_ptr<mesh::MeshPool> pool;
  mesh::IncomingPayloads payloads;
  std::string host;
  std::string name = "Kitchen tablet";
  pairing::PairNonce nonce = pairing::random_value<pairing::PairNonce>().value();

  // Sends until the mesh carries it.
  rt::Task<bool> send(Bytes frame) {
    const platform::Instant end = rt::now() + LIVE_EVENT_LIMIT;
    for (;;) {
      auto sending = pool->send_routed(host, frame);
      auto sent = co_await std::move(sending);
      if (sent) co_return true;
      if (rt::now() >= end) co_return false;
      co_await rt::sleep(100ms);
    }
  }

  // The next pairing envelope from the host within `limit`.
  rt::Task<std::optional<Message>> next(platform::Duration limit) {
    const platform::Instant end = rt::now() + limit;
    for (;;) {
      if (rt::now() >= end) co_return std::nullopt;
      auto receiving = rt::timeout_at(end, payloads.recv_control_first(true));
      auto received = co_await std::move(receiving);
      if (!received || !*received) co_return std::nullopt;
      if ((*received)->sender != host) continue;
      auto decoded = pairing::codec::decode((*received)->payload);
      if (decoded) co_return std::move(*decoded);
    }
  }

  // Sends the request, again every ANSWER_WAIT, until a message `wanted` accepts arrives.
  rt::Task<std::optional<Message>> exchange(Message request, std::function<bool(const Message&)> wanted) {
    const Bytes frame = pairing::codec::encode(request).value();
    const platform::Instant end = rt::now() + LIVE_EVENT_LIMIT;
    while (rt::now() < end) {
      auto sending = send(frame);
      if (!co_await std::move(sending)) co_return std::nullopt;
      const platform::Instant retry = rt::now() + ANSWER_WAIT;
      for (;;) {
        const platform::Duration left = retry - rt::now();
        if (left <= platform::Duration::zero()) break;
        auto receiving = next(left);
        std::optional<Message> message = co_await std::move(receiving);
        if (!message) break;
        if (wanted(*message)) co_return message;
      }
    }
    co_return std::nullopt;
  }

  pairing::message::Begin begin(const pairing::PairingInvitation& invitation) const {
    return {invitation.host_identity, invitation.invitation_id, invitation.secret, nonce, name};
  }
  rt::Task<std::optional<pairing::message::Challenge>> start(pairing::PairingInvitation invitation) {
    auto exchanging = exchange(begin(invitation), [](const Message& message) {
      return std::holds_alternative<pairing::message::Challenge>(message);
    });
    auto answer = co_await std::move(exchanging);
    if (!answer) co_return std::nullopt;
    co_return std::get<pairing::message::Challenge>(*answer);
  }
  // What this device's own screen shows for a challenge.
  pairing::PairingTranscript own_transcript(const pairing::PairingInvitation& invitation,
                                            const pairing::message::Challenge& challenge) const {
    return pairing::transcript(invitation, pool->identity(), name, nonce, challenge.pair_id,
                               challenge.host_nonce)
        .value();
  }
};

// Accepts a status whose snapshot holds the alternative `State`.
template <class State>
std::function<bool(const Message&)> status_of() {
  return [](const Message& message) {
    const auto* status = std::get_if<pairing::message::Status>(&message);
    return status != nullptr && std::holds_alternative<State>(status->snapshot.state);
  };
}

rt::Task<std::optional<PairingRequestOutcome>> outcome_of(LaneOutcomes& outcomes, const Bytes& frame) {
  const platform::Instant end = rt::now() + LIVE_EVENT_LIMIT;
  for (;;) {
    if (auto outcome = outcomes.of(frame)) co_return outcome;
    if (rt::now() >= end) co_return std::nullopt;
    co_await rt::sleep(20ms);
  }
}

rt::Task<bool> allowed(GatewayAdmission& admission, const std::string& identity) {
  auto reading = admission.access_controller().read();
  auto controller = co_await std::move(reading);
  co_return (*controller)->pub_key_allowed(identity);
}

TEST(HomePairingLive, ADevicePairsThroughTheTestRelayAndOnlyItsApprovedPairingLeavesATrace) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::CapturedLog log("off,mesh_vpn::pairing=info");
  testing::RuntimeRig rig(platform::system_clock());
  rig.bind_account(testing::HOST_ID);
  auto runtime = rt::Runtime::multi_thread({});
  runtime.block_on([&]() -> rt::Task<void> {
    rt::CancellationToken service;
    auto host_key = std::make_shared<const relay_lib::crypto::SigningKey>(
        identity::IdentityStore::load_or_generate(rig.key_path).value());
    auto starting = mesh::testing::start_live_pools(service, nullptr, nullptr, host_key);
    auto pools = co_await std::move(starting);
    CO_ASSERT_TRUE(pools.has_value(), pools.error());
    auto& [host_pool, host_payloads] = pools->host;
    CO_ASSERT_EQ(host_pool->identity(), rig.host);
    MeshDevice device{pools->client.first, std::move(pools->client.second), host_pool->identity()};
    const std::string client = device.pool->identity();

    const auto admission = rig.admission();
    WorkerSet workers;
    rt::CancellationToken token;
    auto outcomes = std::make_shared<LaneOutcomes>();
    const auto host = rig.runtime->pairing();
    {
      HomeHostDetach detach(rig.runtime);
      rig.runtime->attach(admission, rig.config()).spawn(workers, token);
      auto report = rt::spawn(testing::allowing_host_report(rig.runtime));
      auto transport = std::make_shared<MeshPairingTransport>(host_pool);
      auto lane = rt::spawn(pairing_lane(std::move(host_payloads), host, transport, outcomes, token));
      auto updates = rt::spawn(host->run_updates(token));

      // Both screens show the same code; the device rejects, and nothing is left of it.
      const auto first = rig.runtime->create_invitation();
      CO_ASSERT_TRUE(first.has_value());
      const auto first_invitation = *testing::read_invitation(first->text);
      auto starting = device.start(first_invitation);
      const auto challenge = co_await std::move(starting);
      CO_ASSERT_TRUE(challenge.has_value());
      const auto own = device.own_transcript(first_invitation, *challenge);
      const auto comparing = host->status();
      const auto* shown = std::get_if<PairingSnapshot::Comparing>(&comparing.snapshot.state);
      CO_ASSERT_TRUE(shown != nullptr);
      EXPECT_EQ(shown->code, own.code);
      EXPECT_EQ(shown->client_identity, client);
      EXPECT_EQ(shown->client_name, device.name);
      EXPECT_TRUE(shown->digest == own.digest);

      // Tampered frames are refused with nothing sent back, and the comparison stays.
      auto wrong_secret = device.begin(first_invitation);
      wrong_secret.secret.expose_mut()[0] ^= 1;
      auto wrong_digest = own.digest.bytes();
      wrong_digest[31] ^= 1;
      Bytes truncated = pairing::codec::encode(device.begin(first_invitation)).value();
      truncated.pop_back();
      const std::vector<std::pair<const char*, Bytes>> tampered = {
          {"a truncated begin", truncated},
          {"a begin with another secret", pairing::codec::encode(wrong_secret).value()},
          {"an approval of another transcript",
           pairing::codec::encode(
               pairing::message::Approve{challenge->pair_id,
                                         pairing::PairTranscriptDigest::from_bytes(wrong_digest).value()})
               .value()},
      };
      for (const auto& [name, frame] : tampered) {
        auto sending = device.send(frame);
        CO_ASSERT_TRUE(co_await std::move(sending));
        auto judging = outcome_of(*outcomes, frame);
        const auto outcome = co_await std::move(judging);
        // Traces are per thread, and this coroutine moves between the runtime's workers.
        EXPECT_EQ(outcome, PairingRequestOutcome::Refused) << name;
        const auto after = host->status();
        EXPECT_EQ(after.revision, comparing.revision) << name;
        EXPECT_EQ(after.snapshot.state.index(), comparing.snapshot.state.index()) << name;
      }

      auto rejecting = device.exchange(pairing::message::Reject{challenge->pair_id},
                                       status_of<PairingSnapshot::Rejected>());
      CO_ASSERT_TRUE((co_await std::move(rejecting)).has_value());
      EXPECT_TRUE(std::holds_alternative<PairingSnapshot::Rejected>(host->status().snapshot.state));
      EXPECT_FALSE(rig.runtime->registry()->registration(client).has_value());
      EXPECT_FALSE(rig.runtime->registry()->snapshot().pending);
      auto checking = allowed(*admission, client);
      EXPECT_FALSE(co_await std::move(checking));

      // The next invitation: the owner and the device approve the same code, the device is
      // enrolled, allowed, and learns of it from the host's status push.
      const auto second = rig.runtime->create_invitation();
      CO_ASSERT_TRUE(second.has_value());
      const auto invitation = *testing::read_invitation(second->text);
      auto restarting = device.start(invitation);
      const auto paired_challenge = co_await std::move(restarting);
      CO_ASSERT_TRUE(paired_challenge.has_value());
      const auto device_screen = device.own_transcript(invitation, *paired_challenge);
      const auto owner_screen = host->status();
      const auto* owner_shown = std::get_if<PairingSnapshot::Comparing>(&owner_screen.snapshot.state);
      CO_ASSERT_TRUE(owner_shown != nullptr);
      EXPECT_EQ(owner_shown->code, device_screen.code);
      EXPECT_NE(owner_shown->code, own.code) << "a new pairing, a new code";
      CO_ASSERT_TRUE(
          rig.runtime->decide(owner_shown->pair_id, pairing::ApproveDecision{owner_shown->digest}));
      const pairing::message::Approve approve{paired_challenge->pair_id, device_screen.digest};
      auto approving = device.exchange(approve, status_of<PairingSnapshot::Paired>());
      const auto paired = co_await std::move(approving);
      CO_ASSERT_TRUE(paired.has_value());
      const auto& outcome =
          std::get<PairingSnapshot::Paired>(std::get<pairing::message::Status>(*paired).snapshot.state);
      EXPECT_EQ(outcome.client_identity, client);
      EXPECT_TRUE(outcome.pair_id == paired_challenge->pair_id);
      auto admitted = allowed(*admission, client);
      EXPECT_TRUE(co_await std::move(admitted));
      auto listing = rig.runtime->devices();
      const auto devices = co_await std::move(listing);
      EXPECT_EQ(devices, (std::vector{HostDevice{client, device.name, true, false}}));

      // Replayed frames: the finished pairing's begin is stale, its approval only reads the
      // outcome, and neither changes anything.
      const auto settled = host->status();
      const std::uint64_t registry_revision = rig.runtime->registry()->snapshot().revision;
      auto replaying_begin = device.exchange(device.begin(invitation), status_of<PairingSnapshot::Expired>());
      EXPECT_TRUE((co_await std::move(replaying_begin)).has_value());
      auto replaying_approve = device.exchange(approve, status_of<PairingSnapshot::Paired>());
      EXPECT_TRUE((co_await std::move(replaying_approve)).has_value());
      auto replaying_first =
          device.exchange(device.begin(first_invitation), status_of<PairingSnapshot::Expired>());
      EXPECT_TRUE((co_await std::move(replaying_first)).has_value());
      EXPECT_EQ(host->status().revision, settled.revision);
      EXPECT_EQ(rig.runtime->registry()->snapshot().revision, registry_revision);

      // The owner declines a further pairing: the device learns it from the host's push (or,
      // should the push be lost, by asking), and the registry keeps the paired device as it was.
      const auto third = rig.runtime->create_invitation();
      CO_ASSERT_TRUE(third.has_value());
      const auto third_invitation = *testing::read_invitation(third->text);
      auto comparing_again = device.start(third_invitation);
      const auto declined_challenge = co_await std::move(comparing_again);
      CO_ASSERT_TRUE(declined_challenge.has_value());
      CO_ASSERT_TRUE(rig.runtime->decide(declined_challenge->pair_id, pairing::DeclineDecision{}));
      const auto pushed_rejection = status_of<PairingSnapshot::Rejected>();
      bool told = false;
      for (const platform::Instant end = rt::now() + LIVE_EVENT_LIMIT; !told && rt::now() < end;) {
        auto receiving = device.next(end - rt::now());
        const std::optional<Message> pushed = co_await std::move(receiving);
        if (!pushed) break;
        told = pushed_rejection(*pushed);
      }
      if (!told) {
        // A push is one routed payload and may be lost on the way, as any payload may: the
        // device that heard nothing asks with its approval and is told the outcome.
        const auto declined_screen = device.own_transcript(third_invitation, *declined_challenge);
        const pairing::message::Approve late_approval{declined_challenge->pair_id, declined_screen.digest};
        auto asking = device.exchange(late_approval, pushed_rejection);
        told = (co_await std::move(asking)).has_value();
      }
      EXPECT_TRUE(told) << "the device learns of the owner's decline";
      EXPECT_EQ(rig.runtime->registry()->snapshot().revision, registry_revision);
      auto still_allowed = allowed(*admission, client);
      EXPECT_TRUE(co_await std::move(still_allowed));

      token.cancel();
      auto lane_ending = std::move(lane);
      co_await std::move(lane_ending);
      auto updates_ending = std::move(updates);
      co_await std::move(updates_ending);
      report.abort();
    }
    auto joining = workers.join_all();
    co_await std::move(joining);
    auto stopping = host_pool->shutdown();
    co_await std::move(stopping);
    auto device_stopping = device.pool->shutdown();
    co_await std::move(device_stopping);
  }());
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("Home pairing completed") != std::string::npos;
  }));
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
