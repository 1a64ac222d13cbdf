/*
 * Keeps the engine's state as plain public members, which a test sets up and changes while the
 * live path reads them through the methods. A packet's identity leads to a registration with its
 * live flag, its session to a wait for retirement, and its timestamp to a deadline; commit_live
 * then turns the packet into a payload. Identities must be registered and sessions opened
 * beforehand, or the lookups come back empty or with an error. Nothing here takes a lock, so the
 * test and the code it drives have to share one thread.
 */
#pragma once
// A stand-in for the network engine as the live dispatcher and its workers see it: a
// registry of identities with their live flags, receive sessions that can be retired, and a
// commit that a test can hold back, all on the runtime's virtual clock.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/receiver/live/staging.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_tracker.hpp"

namespace korvane_client_lib::network::receiver::live::testing {

namespace rt = platform::runtime;
using relay_lib::crypto::session::SessionId;

// The registration's identity: compared by address, like the engine's peer-session manager.
struct FakeSessions {};
using FakeSessionsHandle = std::shared_ptr<FakeSessions>;

struct RecordingSink final : LivePayloadSink {
  void deliver(LivePayload payload) override { delivered.push_back(std::move(payload)); }
  std::vector<LivePayload> delivered;
};

// The accessors return the fields just as the test set them, with no checks between them. In
// particular bytes() reports size, not the length of payload, so a test that needs both must set
// both.
struct FakePacket {
  std::string receiver;
  SessionId session{};
  std::uint64_t timestamp_ns = 0;
  platform::Instant own_deadline{};
  std::uint32_t size = 0;
  FakeSessionsHandle sessions;
  std::shared_ptr<LivePayloadSink> sink;
  std::vector<std::uint8_t> payload;
  std::string sender = "peer-identity";

  const std::string& identity() const { return receiver; }
  const SessionId& session_id() const { return session; }
  std::uint64_t signed_timestamp_ns() const { return timestamp_ns; }
  platform::Instant receive_deadline() const { return own_deadline; }
  std::uint32_t bytes() const { return size; }
  const FakeSessionsHandle& peer_sessions() const { return sessions; }
  const std::shared_ptr<LivePayloadSink>& live_sink() const { return sink; }
  void finish_admission_phase() {}
};

struct FakeRegistration {
  FakeSessionsHandle sessions;
  // The sending side stays in the registry, so a test changes the flag here and every receiver
  // handed out by live_registration sees it.
  rt::watch::Sender<bool> active;
};

class FakeEngine {
 public:
  using Packet = FakePacket;
  using PeerSessions = FakeSessionsHandle;

  // --- what the live path calls ---
  std::optional<LiveRegistration<PeerSessions>> live_registration(std::string_view identity) const {
    // The map's default ordering cannot look up a string_view, hence the temporary string.
    auto found = registry.find(std::string(identity));
    if (found == registry.end()) return std::nullopt;
    return LiveRegistration<PeerSessions>{found->second.sessions, found->second.active.subscribe()};
  }
  std::expected<rt::WaitForCancellation, LiveReceiveError> receive_session_retired(const Packet& packet) const {
    // A retired session is still found, because retiring cancels its token without erasing it; its
    // wait is then already over. Only a session that was never opened gives the error.
    auto found = receive_sessions.find(packet.session);
    if (found == receive_sessions.end()) {
      return std::unexpected(LiveReceiveError{LiveReceiveError::Kind::ReceiveSession, "no current receive session"});
    }
    return found->second.cancelled();
  }
  // The signed timestamp's deadline, 9 s after it, on the runtime's (virtual) wall clock.
  std::expected<platform::Instant, LiveReceiveError> signed_deadline(std::uint64_t timestamp_ns) const {
    const auto wall = std::chrono::duration_cast<platform::Duration>(rt::clock().system_now().time_since_epoch());
    const platform::Duration end = platform::Duration(timestamp_ns) + std::chrono::seconds(9);
    // For a timestamp at 100 s the end is 109 s: a wall clock from 91 s up to, but not including,
    // 109 s is accepted.
    if (wall >= end || wall + std::chrono::seconds(9) < platform::Duration(timestamp_ns)) {
      return std::unexpected(LiveReceiveError{LiveReceiveError::Kind::SignedTimestamp,
                                              "Signed packet timestamp is stale or too far in the future"});
    }
    // Carries the remaining wall time over to the runtime's clock: at 103 s in that example, the
    // deadline is 6 s from now.
    return rt::now() + (end - wall);
  }
  const rt::TaskTracker& task_tracker() const { return tracker; }
  rt::watch::Receiver<bool> subscribe_shutdown() const { return shutdown.subscribe(); }
  void track_receiver_task(rt::Task<void> task) { receive_tasks.spawn(std::move(task)); }
  rt::Task<std::expected<std::pair<LivePayload, platform::Instant>, LiveReceiveError>> commit_live(Packet& packet) {
    // Counted before the gate, so a test can see that a commit has started while it is still held.
    ++commits_started;
    // Read once on entry: clearing the flag later does not free a commit that already waits, which
    // needs release_commits.
    if (hold_commits) {
      auto permit = co_await commit_gate.acquire();
      // Without this the permit would return to the gate when it goes out of scope, and a single
      // release would let every held commit through in turn.
      if (permit) permit->forget();
    }
    // Runs after the gate and before the payload is built, so changes it makes to the packet show
    // up in the result.
    if (on_commit) on_commit(packet);
    AuthenticatedEndpoint endpoint;
    endpoint.session_id = packet.session;
    endpoint.expires_at = packet.own_deadline;
    co_return std::pair(LivePayload{packet.sender, packet.receiver, packet.payload, endpoint, packet.timestamp_ns},
                        packet.own_deadline);
  }
  std::expected<void, LiveReceiveError> validate_authenticated_endpoint(std::string_view, const std::string&,
                                                                        const AuthenticatedEndpoint&) const {
    // The arguments play no part: the test's error text alone decides the outcome.
    if (endpoint_error) return std::unexpected(LiveReceiveError{LiveReceiveError::Kind::Endpoint, *endpoint_error});
    return {};
  }
  rt::Task<bool> handle_authenticated_data_packet(std::string identity, std::string, packet::DataPacket data,
                                                  std::uint64_t) {
    if (data_packet_delay) co_await rt::sleep(*data_packet_delay);
    // Recorded after the delay and whatever the answer, so refused packets are listed too.
    data_packets.push_back(identity + ":" + std::string(data.data.begin(), data.data.end()));
    co_return data_packet_accepted;
  }

  // --- what a test sets up and looks at ---
  FakeSessionsHandle register_identity(const std::string& identity) {
    auto sessions = std::make_shared<FakeSessions>();
    // An identity starts out live. Registering it again replaces the entry with a new handle at
    // another address, which no longer equals the one held by earlier packets.
    registry.insert_or_assign(identity, FakeRegistration{sessions, rt::watch::channel(true).first});
    return sessions;
  }
  // Opening a session again gives it a fresh token, so a retired one becomes current once more.
  void open_session(const SessionId& session) { receive_sessions.insert_or_assign(session, rt::CancellationToken()); }
  // Throws std::out_of_range for a session that was never opened.
  void retire_session(const SessionId& session) { receive_sessions.at(session).cancel(); }
  // Permits added before any commit waits are kept for later ones.
  void release_commits(std::size_t count) { commit_gate.add_permits(count); }

  std::map<std::string, FakeRegistration> registry;
  std::map<SessionId, rt::CancellationToken> receive_sessions;
  rt::TaskTracker tracker;
  rt::watch::Sender<bool> shutdown = rt::watch::channel(false).first;
  rt::JoinSet<void> receive_tasks;
  bool hold_commits = false;
  // Starts with no permits, so with hold_commits set even the first commit waits for a release.
  rt::Semaphore commit_gate{0};
  std::size_t commits_started = 0;
  std::function<void(FakePacket&)> on_commit;
  std::optional<std::string> endpoint_error;
  std::optional<platform::Duration> data_packet_delay;
  bool data_packet_accepted = true;
  std::vector<std::string> data_packets;
};

}  // namespace korvane_client_lib::network::receiver::live::testing
