// The management receiver with a real management lane and a recording route: who is
// admitted, the first failed check of every other record, the end of the lane, and the
// replies it sends or refuses. (A begin-update request whose manifest is not the
// administrator's for this host cannot even be encoded: the record codec checks the
// manifest inside the body, and its own tests cover that.)

#include <gtest/gtest.h>

#include "management/receiver.hpp"
#include "management_fixtures.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"

namespace mesh_vpn::management::receiver {
namespace {

using rv::ManagementErrorKind;

// Stands in for the transport and keeps what was sent, in order. With `fail` set it returns an
// error and records nothing, so `sent` holds successful sends only. The arguments are taken by
// value, which keeps them alive in the coroutine frame.
struct RecordingRoute final : ReplyRoute {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sent;
  bool fail = false;
  platform::runtime::Task<VpnResult<void>> send_routed(std::string identity, std::vector<std::uint8_t> bytes) override {
    if (fail) co_return std::unexpected(VpnError::mesh("no circuit"));
    sent.emplace_back(std::move(identity), std::move(bytes));
    co_return VpnResult<void>{};
  }
};

// Holds both ends of the lane. The sender is optional so that a test can destroy it and end the
// lane. The lane is optional because attach works on the optional itself.
struct ReceiverFixture : ::testing::Test {
  ManagementParties parties;
  std::shared_ptr<RecordingRoute> route = std::make_shared<RecordingRoute>();
  std::optional<Lane> lane;
  std::optional<platform::runtime::mpsc::Sender<ReceivedPayload>> records;

  ReceiverFixture() {
    auto [sender, receiver] = platform::runtime::mpsc::channel<ReceivedPayload>(16);
    // The sender is moved into the fixture, so no other live sender remains and resetting
    // `records` is enough to close the channel.
    records.emplace(std::move(sender));
    lane.emplace(std::move(receiver));
  }
  std::string admin() const { return parties.transport_identity().to_text(); }
};

TEST_F(ReceiverFixture, AdmitsOnlyCorrectlySignedRequestsFromAnAdministratorsTransport) {
  auto attached = ManagementReceiver::attach(route, lane, parties.config());
  ASSERT_TRUE(attached);
  // The first receiver still exists here, and a second one on the same lane is turned away with
  // Busy.
  EXPECT_EQ(ManagementReceiver::attach(route, lane, parties.config()).error(), ManagementErrorKind::Busy);

  const auto info = ManagementParties::sign(parties.message(rv::InfoRequest{}), parties.admin_transport);
  rv::ManagementBody elsewhere = parties.message(rv::InfoRequest{});
  // Only the host changes. The record is still signed properly by the administrator's transport,
  // so nothing but the target check can refuse it.
  elsewhere.host_identity = *rv::HostIdentity::from_bytes(ManagementParties::bytes_of(parties.stranger));
  std::vector<std::uint8_t> tampered = info;
  // One flipped bit near the end leaves a record that still decodes, which is why InvalidSignature
  // is expected and not Malformed. If the record layout changes, this position may need another
  // look.
  tampered[tampered.size() - 10] ^= 1;
  // Two keys are involved: the manifest inside is signed by the administrator's signing key, the
  // request around it by the transport key.
  const auto begin = [&](std::vector<std::uint8_t> manifest) {
    return ManagementParties::sign(parties.message(rv::BeginUpdate{std::move(manifest)}), parties.admin_transport);
  };
  // This text parses as a transport identity although a HostIdentity wrote it: the row that uses
  // it expects UnauthorizedTransport, not InvalidIdentity.
  const std::string stranger = rv::HostIdentity::from_bytes(ManagementParties::bytes_of(parties.stranger))->to_text();
  struct Row {
    std::string name;
    std::string sender;
    std::vector<std::uint8_t> bytes;
    std::optional<ManagementErrorKind> expected;  // none: admitted
  };
  // The rows follow the order of the checks. The stranger and the administrator both send the
  // bytes 1, 2, 3, yet the stranger gets UnauthorizedTransport and the administrator Malformed, so
  // the sender is checked before decoding. The record signed by the signing key comes from the
  // right sender and fails only because its signer is not the transport its body names.
  const std::vector<Row> rows = {
      {"not an identity", "not-an-identity", info, ManagementErrorKind::InvalidIdentity},
      {"stranger, before decoding", stranger, {1, 2, 3}, ManagementErrorKind::UnauthorizedTransport},
      {"undecodable", admin(), {1, 2, 3}, ManagementErrorKind::Malformed},
      {"manifest domain", admin(), ManagementParties::sign(parties.manifest_body(), parties.admin_signing),
       ManagementErrorKind::InvalidDomain},
      {"bad signature", admin(), tampered, ManagementErrorKind::InvalidSignature},
      {"another host", admin(), ManagementParties::sign(elsewhere, parties.admin_transport),
       ManagementErrorKind::WrongTarget},
      {"signed by the admin's signing key", admin(),
       ManagementParties::forge(parties.message(rv::InfoRequest{}), parties.admin_signing),
       ManagementErrorKind::UnauthorizedTransport},
      {"begin", admin(), begin(ManagementParties::sign(parties.manifest_body(), parties.admin_signing)), std::nullopt},
      {"info", admin(), info, std::nullopt},
  };
  test_support::run_current_thread([&]() -> platform::runtime::Task<void> {
    for (const Row& row : rows) {
      auto sending = records->send({row.sender, row.bytes});
      // The ASSERT macros contain a plain return, which a coroutine does not allow, so the checks
      // in here are EXPECT or CO_ASSERT.
      EXPECT_TRUE(co_await std::move(sending));
      auto receiving = attached->receive();
      const Received received = co_await std::move(receiving);
      if (row.expected) {
        // get_if gives null for another alternative, and the && then fails the row without reading
        // through the pointer.
        const auto* rejected = std::get_if<Rejected>(&received);
        EXPECT_TRUE(rejected && rejected->error.kind == *row.expected) << row.name;
      } else {
        const auto* admitted = std::get_if<Admitted>(&received);
        EXPECT_TRUE(admitted && admitted->sender == parties.transport_identity()) << row.name;
      }
    }
    // This must follow the last row: with the sender gone, the next receive finds no record and
    // reports the end of the lane.
    records.reset();
    auto receiving = attached->receive();
    const Received ended = co_await std::move(receiving);
    EXPECT_TRUE(std::holds_alternative<LaneEnded>(ended));
  });
}

TEST_F(ReceiverFixture, RepliesOnlyWithTheHostsAnswerToThatRequest) {
  auto attached = ManagementReceiver::attach(route, lane, parties.config());
  ASSERT_TRUE(attached);
  // reply compares decoded records, so the request is signed and decoded again as it would be on
  // arrival. Its sequence is the default, 1.
  const auto request = *rv::codec::decode_signed_request(
      ManagementParties::sign(parties.message(rv::InfoRequest{}), parties.admin_transport));
  const auto answer = [&](std::uint64_t sequence, const relay_lib::crypto::SigningKey& key) {
    rv::ManagementBody body = parties.message(rv::Reject{rv::ManagementRejection::UnsupportedPlatform}, sequence);
    // The body names the key that signs it, so each answer is a valid record in itself. What reply
    // refuses is then its relation to the request or to the host.
    body.transport_identity = *rv::TransportIdentity::from_bytes(ManagementParties::bytes_of(key));
    return *rv::codec::decode_signed_request(ManagementParties::sign(body, key));
  };
  // The two refusals come first, so that the empty route can be checked before anything is sent.
  test_support::run_current_thread([&]() -> platform::runtime::Task<void> {
    // The task reads its arguments when it runs: each is a named local.
    const auto later = answer(2, parties.host);
    auto other_sequence = attached->reply(later, request, parties.transport_identity());
    EXPECT_EQ((co_await std::move(other_sequence)).error(), ManagementErrorKind::InvalidPayload);
    // The sequence matches the request this time, which leaves the signer as the only difference
    // from a good answer.
    const auto foreign = answer(1, parties.stranger);
    auto not_the_host = attached->reply(foreign, request, parties.transport_identity());
    EXPECT_EQ((co_await std::move(not_the_host)).error(), ManagementErrorKind::UnauthorizedTransport);
    EXPECT_TRUE(route->sent.empty());

    const auto good = answer(1, parties.host);
    const auto admin = parties.transport_identity();
    auto replying = attached->reply(good, request, admin);
    EXPECT_TRUE(co_await std::move(replying));
    // Stops the coroutine if nothing was sent, since the next lines index the first entry.
    CO_ASSERT_EQ(route->sent.size(), 1u);
    EXPECT_EQ(route->sent[0].first, parties.transport_identity().to_text());
    // The route gets the encoded bytes of the answer exactly as they were signed. Encoding them
    // anew is not part of a reply.
    EXPECT_EQ(route->sent[0].second, good.encoded);

    // The same answer is used again, so the only new condition is the failing route. Its error
    // text is kept at the end of the management error.
    route->fail = true;
    auto failing = attached->reply(good, request, admin);
    const auto failed = co_await std::move(failing);
    CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(rv::to_string(failed.error()), "management transport is unavailable: mesh transport error: no circuit");
  });
}

}  // namespace
}  // namespace mesh_vpn::management::receiver
