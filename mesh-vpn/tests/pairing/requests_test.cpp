// Pairing requests from devices: the exchange between the host and a device that pairs with
// the codec alone, and the answers to stale, foreign, hostile and malformed requests.

#include <algorithm>
#include <chrono>

#include "host_fixtures.hpp"
#include "pairing_fixtures.hpp"
#include "platform/base64.hpp"
#include "platform/hex.hpp"
#include "test_support/captured_log.hpp"

namespace mesh_vpn::pairing {
namespace {

using namespace std::chrono_literals;
using testing::answered_state;
using testing::AttachedHost;
using testing::FakeMesh;
using testing::outcome;
using testing::protocol;
using testing::TestDevice;

const PairingSnapshot::State EXPIRED{PairingSnapshot::Expired{}};
const PairingSnapshot::State REJECTED{PairingSnapshot::Rejected{}};

struct Exchange {
  platform::ManualClock clock;
  AttachedHost attached{clock};
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>();
  TestDevice device{7, mesh, clock.now() + 1h};
  TestDevice other{9, mesh, clock.now() + 1h};
  PairingInvitation invitation = attached.invite(testing::host_identity());

  PairingHost& host() { return *attached.host; }
};

TEST(PairingExchange, BothScreensShowTheSameCodeAndTheDeviceEndsPaired) {
  Exchange x;
  x.host().state().state.host_name = "Den";
  const auto answer = x.device.begin(x.host(), x.invitation);
  const message::Challenge challenge = testing::challenge_of(answer);
  EXPECT_EQ(challenge.invitation_id, x.invitation.invitation_id);
  EXPECT_EQ(challenge.remaining_millis, 300'000u);

  // The device computes the transcript from what it sent and the challenge; the owner's
  // screen shows the host's.
  const PairingTranscript on_device = x.device.own_transcript(x.invitation, challenge);
  const auto on_host = std::get<PairingSnapshot::Comparing>(x.host().status().snapshot.state);
  EXPECT_EQ(on_device.code, on_host.code);
  EXPECT_EQ(on_device.digest, challenge.digest);
  EXPECT_EQ(on_host.client_identity, x.device.identity);
  EXPECT_EQ(on_host.client_name, "Laptop7");
  ASSERT_TRUE(x.host().decide(challenge.pair_id, ApproveDecision{on_device.digest}));

  const auto approved =
      answered_state(x.device.send(x.host(), message::Approve{challenge.pair_id, on_device.digest}));
  EXPECT_TRUE(std::get<PairingSnapshot::Comparing>(approved).client_approved);
  const PairSessionId queued = x.attached.commits.try_recv().value();
  EXPECT_EQ(queued, challenge.pair_id);
  ASSERT_TRUE(x.host().begin_commit(queued));
  ASSERT_TRUE(x.host().finish_commit(queued, std::nullopt));

  const auto paired =
      answered_state(x.device.send(x.host(), message::Approve{challenge.pair_id, on_device.digest}));
  EXPECT_EQ(paired,
            PairingSnapshot::State(PairingSnapshot::Paired{x.device.identity, "Den", challenge.pair_id}));
}

TEST(PairingExchange, AWrongCodeOrATamperedTranscriptIsRefused) {
  Exchange x;
  const message::Challenge challenge = testing::challenge_of(x.device.begin(x.host(), x.invitation));
  // What a device computes when something between it and the host changed the exchange:
  // another host nonce, another name, another pair id.
  auto tampered_nonce = challenge;
  tampered_nonce.host_nonce = random_value<PairNonce>().value();
  TestDevice renamed = x.device;
  renamed.name = "Laptop8";
  const std::vector<PairTranscriptDigest> wrong = {
      x.device.own_transcript(x.invitation, tampered_nonce).digest,
      renamed.own_transcript(x.invitation, challenge).digest,
      random_value<PairTranscriptDigest>().value(),
  };
  for (const auto& digest : wrong) {
    EXPECT_NE(digest, challenge.digest);
    EXPECT_EQ(outcome(x.device.send(x.host(), message::Approve{challenge.pair_id, digest})),
              protocol("pairing transcript changed"));
    EXPECT_EQ(outcome(x.host().decide(challenge.pair_id, ApproveDecision{digest})),
              protocol("pairing transcript changed"));
  }
  EXPECT_FALSE(x.attached.commits.try_recv().has_value());
  EXPECT_FALSE(std::get<PairingSnapshot::Comparing>(x.host().status().snapshot.state).client_approved);
}

TEST(PairingRequests, AnswersFollowTheTable) {
  Exchange x;
  PairingHost& host = x.host();
  const auto foreign_id = random_value<PairInvitationId>().value();
  const auto foreign_pair = random_value<PairSessionId>().value();

  // Before any Begin: a Cancel or Approve belongs to nothing, the invitation stays live.
  EXPECT_EQ(answered_state(x.device.send(host, message::Cancel{x.invitation.invitation_id})), EXPIRED);
  EXPECT_EQ(answered_state(x.device.send(
                host, message::Approve{foreign_pair, random_value<PairTranscriptDigest>().value()})),
            EXPIRED);
  EXPECT_EQ(
      answered_state(x.device.begin(host, {x.invitation.host_identity, foreign_id, x.invitation.secret})),
      EXPIRED);
  EXPECT_EQ(answered_state(x.device.begin(
                host, {testing::client_identity(), x.invitation.invitation_id, x.invitation.secret})),
            EXPIRED);
  EXPECT_EQ(outcome(x.device.begin(
                host, {x.invitation.host_identity, x.invitation.invitation_id, random_secret().value()})),
            protocol("pairing invitation is invalid"));
  EXPECT_EQ(outcome(x.device.send(host, message::Status{PairingSnapshot{PairingSnapshot::Idle{}}})),
            protocol("message is not a pairing request"));
  EXPECT_EQ(
      outcome(x.device.send(host, message::Invitation{x.invitation.host_identity, x.invitation.invitation_id,
                                                      x.invitation.secret, 5})),
      protocol("message is not a pairing request"));
  const std::uint64_t revision = host.status().revision;
  ASSERT_TRUE(std::holds_alternative<PairingSnapshot::Inviting>(host.status().snapshot.state));

  // The first Begin wins; a repeat gets the same challenge with less time and no new revision.
  const auto first = testing::challenge_of(x.device.begin(host, x.invitation));
  EXPECT_EQ(host.status().revision, revision + 1);
  x.clock.advance(10s);
  const auto repeat = testing::challenge_of(x.device.begin(host, x.invitation));
  EXPECT_EQ(repeat.pair_id, first.pair_id);
  EXPECT_EQ(repeat.host_nonce, first.host_nonce);
  EXPECT_EQ(repeat.digest, first.digest);
  EXPECT_EQ(repeat.remaining_millis, first.remaining_millis - 10'000);
  EXPECT_EQ(host.status().revision, revision + 1);

  // Another device, or the same one with a fresh nonce, is answered Expired; so are its
  // decisions; the comparison stays the first device's.
  EXPECT_EQ(answered_state(x.other.begin(host, x.invitation)), EXPIRED);
  TestDevice renewed = x.device;
  renewed.nonce = random_value<PairNonce>().value();
  EXPECT_EQ(answered_state(renewed.begin(host, x.invitation)), EXPIRED);
  EXPECT_EQ(answered_state(x.other.send(host, message::Approve{first.pair_id, first.digest})), EXPIRED);
  EXPECT_EQ(answered_state(x.other.send(host, message::Reject{first.pair_id})), EXPIRED);
  EXPECT_EQ(answered_state(x.other.send(host, message::Cancel{x.invitation.invitation_id})), EXPIRED);
  EXPECT_EQ(answered_state(x.device.send(host, message::Reject{foreign_pair})), EXPIRED);
  const auto still = std::get<PairingSnapshot::Comparing>(host.status().snapshot.state);
  EXPECT_EQ(still.client_identity, x.device.identity);
  EXPECT_EQ(still.pair_id, first.pair_id);
  EXPECT_EQ(host.state().state.remote->identity, x.device.identity);
  EXPECT_EQ(host.status().revision, revision + 1);

  // A Cancel for another invitation changes nothing; the device's own Cancel ends it.
  EXPECT_EQ(answered_state(x.device.send(host, message::Cancel{foreign_id})).index(), 2u);
  EXPECT_EQ(answered_state(x.device.send(host, message::Cancel{x.invitation.invitation_id})), REJECTED);
  // A replayed Begin and decisions after the end: the last outcome or Expired.
  EXPECT_EQ(answered_state(x.device.begin(host, x.invitation)), EXPIRED);
  EXPECT_EQ(answered_state(x.device.send(host, message::Approve{first.pair_id, first.digest})), REJECTED);
}

TEST(PairingRequests, SessionRulesTheDeadlineAndTheRemote) {
  test_support::CapturedLog log("warn,mesh_vpn::pairing=info");
  Exchange x;
  // A session that ends before the invitation shortens the pairing to it.
  TestDevice brief(11, x.mesh, x.clock.now() + 60s);
  const auto challenge = testing::challenge_of(brief.begin(x.host(), x.invitation));
  EXPECT_EQ(challenge.remaining_millis, 60'000u);
  EXPECT_EQ(x.host().deadline(), x.clock.now() + 60s);

  // The same device on a new secure session is accepted and replaces the remote.
  TestDevice moved = brief;
  moved.session.session_id.fill(0xee);
  moved.session.expires_at = x.clock.now() + 2h;
  x.mesh->set_live(moved.identity, moved.session);
  const auto answer =
      answered_state(moved.send(x.host(), message::Approve{challenge.pair_id, challenge.digest}));
  EXPECT_TRUE(std::get<PairingSnapshot::Comparing>(answer).client_approved);
  EXPECT_EQ(x.host().state().state.remote->session, moved.session);

  // A session the mesh no longer holds is refused before decoding.
  EXPECT_EQ(outcome(brief.send(x.host(), message::Reject{challenge.pair_id})),
            "security validation failed: Home payload has no matching live authenticated endpoint");
  EXPECT_EQ(outcome(x.host().receive(nullptr, brief.identity, brief.session, {})),
            "security validation failed: Home payload has no matching live authenticated endpoint");

  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Home pairing device continued on a new secure session") != std::string::npos;
  }));
}

TEST(PairingRequests, HostileFramesAreRefusedWithinBoundsAndLogNoSecret) {
  test_support::CapturedLog log("trace");
  Exchange x;
  PairingHost& host = x.host();
  const auto challenge = testing::challenge_of(x.device.begin(host, x.invitation));
  const RevisedSnapshot before = host.status();

  const auto begin = codec::encode(message::Begin{x.invitation.host_identity, x.invitation.invitation_id,
                                                  x.invitation.secret, x.device.nonce, x.device.name})
                         .value();
  std::vector<std::uint8_t> oversize = begin;
  oversize.resize(PAIRING_FRAME_MAX_BYTES + 1);
  std::vector<std::uint8_t> truncated(begin.begin(),
                                      begin.begin() + static_cast<std::ptrdiff_t>(begin.size() / 2));
  std::vector<std::uint8_t> flipped = begin;
  flipped[4] ^= 0x01;  // the file identifier
  const std::vector<std::vector<std::uint8_t>> frames = {
      oversize, truncated, flipped, {}, std::vector<std::uint8_t>(2048, 0xff)};
  for (const auto& frame : frames) {
    EXPECT_FALSE(host.receive(x.mesh, x.other.identity, x.other.session, frame));
  }
  // A flood from one device: each request is answered or refused, nothing accumulates, and the
  // activity lines stay within their window.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(answered_state(x.other.begin(host, x.invitation)), EXPIRED);
    EXPECT_TRUE(host.receive(x.mesh, x.other.identity, x.other.session, oversize).error().kind() ==
                VpnError::Kind::Protocol);
  }
  const RevisedSnapshot after = host.status();
  EXPECT_EQ(after.snapshot, before.snapshot);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(host.state().state.remote->identity, x.device.identity);

  const auto lines = log.lines();
  const auto activity_info = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("INFO mesh_vpn::pairing::host::activity");
  });
  EXPECT_EQ(activity_info, 32);
  const auto written = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return !line.starts_with("DEBUG") && !line.starts_with("TRACE");
  });
  EXPECT_LT(written, 64) << "a flood of requests must not flood the log";
  const std::string secret_hex = platform::hex_encode(x.invitation.secret.expose());
  const std::string secret_text =
      platform::base64_encode(x.invitation.secret.expose(), platform::Base64Alphabet::UrlSafe).substr(0, 40);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(secret_hex), std::string::npos) << line;
    EXPECT_EQ(line.find(secret_text), std::string::npos) << line;
    EXPECT_EQ(line.find(challenge.digest.to_string()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace mesh_vpn::pairing
