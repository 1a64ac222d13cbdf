// The tables other subsystems build and read: required and optional fields, optional
// scalars and file identifiers.

#include <gtest/gtest.h>

#include <vector>

#include "relay_lib/schema/bandwidth_generated.h"
#include "relay_lib/schema/channel_handshake_generated.h"
#include "relay_lib/schema/circuit_route_generated.h"
#include "relay_lib/schema/host_account_binding_generated.h"
#include "relay_lib/schema/host_pairing_display_generated.h"
#include "relay_lib/schema/message_generated.h"
#include "relay_lib/schema/peer_session_generated.h"
#include "schema/setup_phase.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class Root>
const Root* verified(const flatbuffers::FlatBufferBuilder& fbb) {
  flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize());
  if (!verifier.VerifyBuffer<Root>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<Root>(fbb.GetBufferPointer());
}

// The vtable entry of `field`: 0 when the field was not written.
template <class Table>
flatbuffers::voffset_t vtable_entry(const Table* table, flatbuffers::voffset_t field) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->GetOptionalFieldOffset(field);
}

TEST(ChannelHandshakeSchema, OptionalPartsReadAsAbsent) {
  namespace ch = korvanemesh::channel_handshake;
  flatbuffers::FlatBufferBuilder fbb;
  auto identity = fbb.CreateString("relay identity");
  auto binding = fbb.CreateVector(Bytes(32, 1));
  auto challenge = fbb.CreateVector(Bytes(32, 2));
  ch::FinishChannelHandshakeBuffer(fbb, ch::CreateChannelHandshake(fbb, 1, 2, 3, identity, binding, challenge));
  EXPECT_TRUE(flatbuffers::BufferHasIdentifier(fbb.GetBufferPointer(), "KMCH"));
  const auto* handshake = verified<ch::ChannelHandshake>(fbb);
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->peer_challenge(), nullptr);
  EXPECT_EQ(handshake->expected_peer(), nullptr);
  EXPECT_EQ(handshake->relay_announcement(), nullptr);
  EXPECT_EQ(handshake->initial_bandwidth_assignment(), nullptr);
  EXPECT_EQ(handshake->client_max_bytes_per_second(), 0u);
  EXPECT_EQ(handshake->identity()->str(), "relay identity");
}

TEST(ChannelHandshakeSchema, NestedTablesAndOptionalRates) {
  namespace ch = korvanemesh::channel_handshake;
  flatbuffers::FlatBufferBuilder fbb;
  auto identity = fbb.CreateString("client");
  auto binding = fbb.CreateVector(Bytes(32, 1));
  auto challenge = fbb.CreateVector(Bytes(32, 2));
  auto announcement = ch::CreateRelayAnnouncement(fbb, true, 4433);
  auto assignment = ch::CreateInitialBandwidthAssignment(fbb, 1000, 7, 60'000, 4096, 1, 8, 1, 16, 32, 0, 0, true,
                                                         0, std::nullopt, 500, 5, 1, 12);
  ch::FinishChannelHandshakeBuffer(
      fbb, ch::CreateChannelHandshake(fbb, 1, 0, 0, identity, binding, challenge, 0, 0, announcement, 0, assignment));
  const auto* handshake = verified<ch::ChannelHandshake>(fbb);
  ASSERT_NE(handshake, nullptr);
  EXPECT_TRUE(handshake->relay_announcement()->publicly_discoverable());
  EXPECT_EQ(handshake->relay_announcement()->listening_port(), 4433);
  const auto* read = handshake->initial_bandwidth_assignment();
  EXPECT_EQ(read->generation(), 7u);
  EXPECT_EQ(read->assigned_total_bytes_per_second(), flatbuffers::Optional<std::uint64_t>(0));
  EXPECT_FALSE(read->assigned_upload_bytes_per_second().has_value());
  EXPECT_EQ(read->assigned_download_bytes_per_second(), flatbuffers::Optional<std::uint64_t>(500));
  EXPECT_EQ(read->note(), 5);
  EXPECT_EQ(read->custom_mbps(), flatbuffers::Optional<std::uint16_t>(12));
}

TEST(ChannelHandshakeSchema, InitialAssignmentReadsTheBandwidthAssignmentTable) {
  namespace ch = korvanemesh::channel_handshake;
  namespace bw = korvanemesh::bandwidth;
  flatbuffers::FlatBufferBuilder fbb;
  auto identity = fbb.CreateString("relay");
  auto binding = fbb.CreateVector(Bytes(32, 1));
  auto challenge = fbb.CreateVector(Bytes(32, 2));
  // Written with the relay's assignment builder, every field distinct and non-default.
  auto written = bw::CreateBandwidthAssignment(fbb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, true, 12, 13, 14,
                                               bw::PolicyNote::Custom, 1, 15);
  auto nested = flatbuffers::Offset<ch::InitialBandwidthAssignment>(written.o);
  ch::FinishChannelHandshakeBuffer(
      fbb, ch::CreateChannelHandshake(fbb, 1, 0, 0, identity, binding, challenge, 0, 0, 0, 0, nested));
  const auto* handshake = verified<ch::ChannelHandshake>(fbb);
  ASSERT_NE(handshake, nullptr);
  const auto* a = handshake->initial_bandwidth_assignment();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->assigned_bytes_per_second(), 1u);
  EXPECT_EQ(a->generation(), 2u);
  EXPECT_EQ(a->valid_for_milliseconds(), 3u);
  EXPECT_EQ(a->work_quantum_bytes(), 4u);
  EXPECT_EQ(a->t_cost(), 5u);
  EXPECT_EQ(a->m_cost(), 6u);
  EXPECT_EQ(a->p_cost(), 7);
  EXPECT_EQ(a->n_bits(), 8);
  EXPECT_EQ(a->hash_len_chars(), 9);
  EXPECT_EQ(a->compression_level(), 10);
  EXPECT_EQ(a->compression_type(), 11);
  EXPECT_TRUE(a->cooperative_pacing());
  EXPECT_EQ(a->assigned_total_bytes_per_second(), flatbuffers::Optional<std::uint64_t>(12));
  EXPECT_EQ(a->assigned_upload_bytes_per_second(), flatbuffers::Optional<std::uint64_t>(13));
  EXPECT_EQ(a->assigned_download_bytes_per_second(), flatbuffers::Optional<std::uint64_t>(14));
  EXPECT_EQ(a->note(), 5);
  EXPECT_EQ(a->express(), 1);
  EXPECT_EQ(a->custom_mbps(), flatbuffers::Optional<std::uint16_t>(15));
}

TEST(CircuitVerificationSchema, OptionalScalarIsWrittenEvenWhenZero) {
  namespace cv = korvanemesh::circuit_verification;
  flatbuffers::FlatBufferBuilder fbb;
  auto request = fbb.CreateVector(Bytes(16, 1));
  auto context = fbb.CreateVector(Bytes(32, 2));
  fbb.Finish(cv::CreateHopSetupAction(fbb, cv::SetupPhase::Offer, request, context, 0, 0u));
  const auto* action = verified<cv::HopSetupAction>(fbb);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->circuit_parameter(), flatbuffers::Optional<std::uint32_t>(0));
  EXPECT_NE(vtable_entry(action, cv::HopSetupAction::VT_CIRCUIT_PARAMETER), 0);

  flatbuffers::FlatBufferBuilder without;
  auto r = without.CreateVector(Bytes(16, 1));
  auto c = without.CreateVector(Bytes(32, 2));
  without.Finish(cv::CreateHopSetupAction(without, cv::SetupPhase::Finish, r, c));
  EXPECT_FALSE(verified<cv::HopSetupAction>(without)->circuit_parameter().has_value());

  flatbuffers::FlatBufferBuilder context_fbb;
  auto owner = context_fbb.CreateString("owner");
  auto recipient = context_fbb.CreateString("recipient");
  auto circuit = context_fbb.CreateString("circuit");
  auto path = context_fbb.CreateVectorOfStrings({"a", "b"});
  context_fbb.Finish(cv::CreateHopSessionContext(context_fbb, owner, recipient, circuit, 3, 1, path, 0));
  const auto* hop_context = verified<cv::HopSessionContext>(context_fbb);
  ASSERT_NE(hop_context, nullptr);
  EXPECT_EQ(vtable_entry(hop_context, cv::HopSessionContext::VT_CIRCUIT_PARAMETER), 0);
  EXPECT_EQ(hop_context->path()->size(), 2u);
}

TEST(CircuitVerificationSchema, SetupPhaseDebugForm) {
  using korvanemesh::circuit_verification::SetupPhase;
  EXPECT_EQ(relay_lib::schema::debug_string(SetupPhase::None), "None");
  EXPECT_EQ(relay_lib::schema::debug_string(SetupPhase::Offer), "Offer");
  EXPECT_EQ(relay_lib::schema::debug_string(SetupPhase::Finish), "Finish");
  EXPECT_EQ(relay_lib::schema::debug_string(static_cast<SetupPhase>(3)), "<UNKNOWN 3>");
}

TEST(RecordSchemas, RequiredFieldsAreVerified) {
  namespace cr = korvanemesh::circuit_route;
  // A CircuitLayer without next_hop (written by hand; the generated builder insists).
  flatbuffers::FlatBufferBuilder fbb;
  auto inner = fbb.CreateVector(Bytes(4, 1));
  auto start = fbb.StartTable();
  fbb.AddOffset(cr::CircuitLayer::VT_INNER_LAYER, inner);
  fbb.Finish(flatbuffers::Offset<cr::CircuitLayer>(fbb.EndTable(start)));
  EXPECT_EQ(verified<cr::CircuitLayer>(fbb), nullptr);

  flatbuffers::FlatBufferBuilder hop_fbb;
  auto layer = hop_fbb.CreateVector(Bytes(8, 3));
  hop_fbb.Finish(cr::CreateCircuitHop(hop_fbb, layer, 0, 2));
  const auto* hop = verified<cr::CircuitHop>(hop_fbb);
  ASSERT_NE(hop, nullptr);
  EXPECT_EQ(hop->hop_index(), 2);
  EXPECT_EQ(hop->hop_signature(), nullptr);
}

TEST(RecordSchemas, MessagePayloadDefaults) {
  namespace msg = korvanemesh::message;
  flatbuffers::FlatBufferBuilder fbb;
  auto body = fbb.CreateVector(Bytes{1, 2});
  fbb.Finish(msg::CreateMessagePayload(fbb, body));
  const auto* payload = verified<msg::MessagePayload>(fbb);
  ASSERT_NE(payload, nullptr);
  EXPECT_FALSE(payload->rack());
  EXPECT_EQ(payload->ack(), nullptr);
}

TEST(RecordSchemas, FileIdentifiersOfTheHostFilesAndPeerControl) {
  namespace hp = korvanemesh::host_pairing;
  namespace ps = korvanemesh::peer_session;
  EXPECT_STREQ(hp::HostPairingDisplayIdentifier(), "KMHC");
  EXPECT_STREQ(hp::HostAccountBindingIdentifier(), "KMHA");
  EXPECT_STREQ(ps::PeerSessionControlIdentifier(), "KMPS");

  flatbuffers::FlatBufferBuilder fbb;
  auto host_id = fbb.CreateVector(Bytes(16, 1));
  auto identity = fbb.CreateVector(Bytes(32, 2));
  auto name = fbb.CreateString("Home");
  hp::FinishHostAccountBindingBuffer(fbb, hp::CreateHostAccountBinding(fbb, host_id, identity, name));
  ASSERT_TRUE(hp::HostAccountBindingBufferHasIdentifier(fbb.GetBufferPointer()));
  EXPECT_EQ(verified<hp::HostAccountBinding>(fbb)->display_name()->str(), "Home");
}

}  // namespace
