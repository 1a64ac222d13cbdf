// The wire contract of every relay record table: fields in slot order with their wire
// types (read back from the generated type tables), and exactly which fields the
// verifier requires. A field moved, inserted, retyped or made required breaks a row here.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relay_lib/schema/bandwidth_generated.h"
#include "relay_lib/schema/channel_handshake_generated.h"
#include "relay_lib/schema/circuit_route_generated.h"
#include "relay_lib/schema/circuit_verification_generated.h"
#include "relay_lib/schema/envelope_generated.h"
#include "relay_lib/schema/file_transfer_generated.h"
#include "relay_lib/schema/host_account_binding_generated.h"
#include "relay_lib/schema/host_pairing_display_generated.h"
#include "relay_lib/schema/mailbox_generated.h"
#include "relay_lib/schema/message_generated.h"
#include "relay_lib/schema/peer_session_generated.h"
#include "relay_lib/schema/stream_batch_generated.h"

namespace {

using flatbuffers::voffset_t;
using TypeTableOf = const flatbuffers::TypeTable* (*)();

// A field's wire type as the schema would spell it: "ushort", "string", "[ubyte]",
// "table", "[table]", "utype" and "union" (the two slots of a union field). Enumerations
// show their underlying type, which is what travels.
std::string wire_type(const flatbuffers::TypeTable* table, std::size_t index) {
  const flatbuffers::TypeCode code = table->type_codes[index];
  std::string base;
  switch (static_cast<flatbuffers::ElementaryType>(code.base_type)) {
    case flatbuffers::ET_UTYPE: base = "utype"; break;
    case flatbuffers::ET_BOOL: base = "bool"; break;
    case flatbuffers::ET_UCHAR: base = "ubyte"; break;
    case flatbuffers::ET_USHORT: base = "ushort"; break;
    case flatbuffers::ET_INT: base = "int"; break;
    case flatbuffers::ET_UINT: base = "uint"; break;
    case flatbuffers::ET_ULONG: base = "ulong"; break;
    case flatbuffers::ET_STRING: base = "string"; break;
    case flatbuffers::ET_SEQUENCE:
      base = table->type_refs[code.sequence_ref]()->st == flatbuffers::ST_UNION ? "union" : "table";
      break;
    default: base = "other"; break;
  }
  return code.is_repeating ? "[" + base + "]" : base;
}

struct Layout {
  std::string table;
  TypeTableOf type_table;
  // In slot order: the generated vtable offset (which names the field) and its wire type.
  std::vector<std::pair<voffset_t, std::string>> fields;
};

template <class T>
const flatbuffers::TypeTable* type_table_of() {
  return T::MiniReflectTypeTable();
}

namespace wire = korvanemesh::wire;
namespace auth = korvanemesh::session_authentication;
namespace sb = korvanemesh::stream_batch;
namespace ft = korvanemesh::file_transfer;
namespace mb = korvanemesh::mailbox;
namespace ch = korvanemesh::channel_handshake;
namespace ps = korvanemesh::peer_session;
namespace cr = korvanemesh::circuit_route;
namespace cv = korvanemesh::circuit_verification;
namespace msg = korvanemesh::message;
namespace hp = korvanemesh::host_pairing;
namespace bw = korvanemesh::bandwidth;

std::vector<Layout> layouts() {
  using E = wire::Envelope;
  using CH = ch::ChannelHandshake;
  using IB = ch::InitialBandwidthAssignment;
  using PS = ps::PeerSessionControl;
  using HSC = cv::HopSessionContext;
  return {
      {"Envelope", type_table_of<E>,
       {{E::VT_PUB_KEY, "string"}, {E::VT_SIG, "[ubyte]"}, {E::VT_DATA, "[ubyte]"}, {E::VT_TARGET, "string"},
        {E::VT_CMD, "ushort"}, {E::VT_CSIG, "[ubyte]"}, {E::VT_CPUB, "string"}, {E::VT_TTL, "int"},
        {E::VT_CIRCUIT_HOP, "[ubyte]"}, {E::VT_CIRCUIT_PROOF, "[ubyte]"}, {E::VT_SESSION_AUTHENTICATION, "table"}}},
      {"SessionEnvelopeAuthentication", type_table_of<wire::SessionEnvelopeAuthentication>,
       {{wire::SessionEnvelopeAuthentication::VT_VERSION, "ushort"},
        {wire::SessionEnvelopeAuthentication::VT_PROOFS, "[table]"}}},
      {"SessionRecordProof", type_table_of<auth::SessionRecordProof>,
       {{auth::SessionRecordProof::VT_SESSION_ID, "[ubyte]"}, {auth::SessionRecordProof::VT_SEQUENCE, "ulong"},
        {auth::SessionRecordProof::VT_TAG, "[ubyte]"}}},
      {"StreamBatch", type_table_of<sb::StreamBatch>,
       {{sb::StreamBatch::VT_VERSION, "ushort"}, {sb::StreamBatch::VT_MESSAGES, "[table]"}}},
      {"StreamMessage", type_table_of<sb::StreamMessage>, {{sb::StreamMessage::VT_PAYLOAD, "[ubyte]"}}},
      {"TransferFrame", type_table_of<ft::TransferFrame>,
       {{ft::TransferFrame::VT_VERSION, "ushort"}, {ft::TransferFrame::VT_TRANSFER_ID, "[ubyte]"},
        {ft::TransferFrame::VT_PAYLOAD_TYPE, "utype"}, {ft::TransferFrame::VT_PAYLOAD, "union"}}},
      {"Offer", type_table_of<ft::Offer>,
       {{ft::Offer::VT_NAME, "string"}, {ft::Offer::VT_MEDIA_TYPE, "string"}, {ft::Offer::VT_SIZE, "ulong"},
        {ft::Offer::VT_CHUNK_BYTES, "uint"}, {ft::Offer::VT_CHUNK_COUNT, "uint"}}},
      {"OfferReceived", type_table_of<ft::OfferReceived>, {}},
      {"Accept", type_table_of<ft::Accept>, {{ft::Accept::VT_WINDOW_CHUNKS, "ushort"}}},
      {"Refuse", type_table_of<ft::Refuse>, {{ft::Refuse::VT_REASON, "ubyte"}}},
      {"Chunk", type_table_of<ft::Chunk>, {{ft::Chunk::VT_INDEX, "uint"}, {ft::Chunk::VT_DATA, "[ubyte]"}}},
      {"Ack", type_table_of<ft::Ack>,
       {{ft::Ack::VT_NEXT_INDEX, "uint"}, {ft::Ack::VT_RECEIVED_AFTER, "[ubyte]"},
        {ft::Ack::VT_WINDOW_CHUNKS, "ushort"}}},
      {"Finish", type_table_of<ft::FinishPayload>, {{ft::FinishPayload::VT_CONTENT_BLAKE3, "[ubyte]"}}},
      {"Verdict", type_table_of<ft::Verdict>, {{ft::Verdict::VT_COMMITTED, "bool"}, {ft::Verdict::VT_STOP, "ubyte"}}},
      {"Stop", type_table_of<ft::Stop>, {{ft::Stop::VT_REASON, "ubyte"}}},
      {"DeliveryAttempt", type_table_of<mb::DeliveryAttempt>,
       {{mb::DeliveryAttempt::VT_MESSAGE_ID, "[ubyte]"}, {mb::DeliveryAttempt::VT_PAYLOAD, "[ubyte]"}}},
      {"DeliveryReceipt", type_table_of<mb::DeliveryReceipt>, {{mb::DeliveryReceipt::VT_MESSAGE_ID, "[ubyte]"}}},
      {"ChannelHandshake", type_table_of<CH>,
       {{CH::VT_VERSION, "ushort"}, {CH::VT_PHASE, "ubyte"}, {CH::VT_ROLE, "ubyte"}, {CH::VT_IDENTITY, "string"},
        {CH::VT_EXPORTER_BINDING, "[ubyte]"}, {CH::VT_CHALLENGE, "[ubyte]"}, {CH::VT_PEER_CHALLENGE, "[ubyte]"},
        {CH::VT_EXPECTED_PEER, "string"}, {CH::VT_RELAY_ANNOUNCEMENT, "table"},
        {CH::VT_CLIENT_MAX_BYTES_PER_SECOND, "ulong"}, {CH::VT_INITIAL_BANDWIDTH_ASSIGNMENT, "table"}}},
      {"RelayAnnouncement", type_table_of<ch::RelayAnnouncement>,
       {{ch::RelayAnnouncement::VT_PUBLICLY_DISCOVERABLE, "bool"}, {ch::RelayAnnouncement::VT_LISTENING_PORT, "ushort"}}},
      {"InitialBandwidthAssignment", type_table_of<IB>,
       {{IB::VT_ASSIGNED_BYTES_PER_SECOND, "ulong"}, {IB::VT_GENERATION, "ulong"},
        {IB::VT_VALID_FOR_MILLISECONDS, "uint"}, {IB::VT_WORK_QUANTUM_BYTES, "uint"}, {IB::VT_T_COST, "uint"},
        {IB::VT_M_COST, "uint"}, {IB::VT_P_COST, "ubyte"}, {IB::VT_N_BITS, "ubyte"}, {IB::VT_HASH_LEN_CHARS, "ubyte"},
        {IB::VT_COMPRESSION_LEVEL, "ubyte"}, {IB::VT_COMPRESSION_TYPE, "ubyte"}, {IB::VT_COOPERATIVE_PACING, "bool"},
        {IB::VT_ASSIGNED_TOTAL_BYTES_PER_SECOND, "ulong"}, {IB::VT_ASSIGNED_UPLOAD_BYTES_PER_SECOND, "ulong"},
        {IB::VT_ASSIGNED_DOWNLOAD_BYTES_PER_SECOND, "ulong"}, {IB::VT_NOTE, "ubyte"}, {IB::VT_EXPRESS, "ubyte"},
        {IB::VT_CUSTOM_MBPS, "ushort"}}},
      {"PeerSessionControl", type_table_of<PS>,
       {{PS::VT_VERSION, "ushort"}, {PS::VT_NETWORK_VERSION, "[ubyte]"}, {PS::VT_PHASE, "ubyte"},
        {PS::VT_REQUEST_ID, "[ubyte]"}, {PS::VT_CHALLENGE, "[ubyte]"}, {PS::VT_ESTABLISHMENT, "[ubyte]"},
        {PS::VT_CONFIRMATION, "[ubyte]"}}},
      {"CircuitHop", type_table_of<cr::CircuitHop>,
       {{cr::CircuitHop::VT_ENCRYPTED_LAYER, "[ubyte]"}, {cr::CircuitHop::VT_HOP_SIGNATURE, "[ubyte]"},
        {cr::CircuitHop::VT_HOP_INDEX, "ushort"}, {cr::CircuitHop::VT_HOP_SESSION_ID, "[ubyte]"}}},
      {"CircuitLayer", type_table_of<cr::CircuitLayer>,
       {{cr::CircuitLayer::VT_NEXT_HOP, "string"}, {cr::CircuitLayer::VT_INNER_LAYER, "[ubyte]"},
        {cr::CircuitLayer::VT_HOP_SETUP, "[ubyte]"}}},
      {"CircuitVerification", type_table_of<cv::CircuitVerification>,
       {{cv::CircuitVerification::VT_KIND, "ubyte"}, {cv::CircuitVerification::VT_CHALLENGE, "[ubyte]"},
        {cv::CircuitVerification::VT_CIRCUIT_ID, "string"}, {cv::CircuitVerification::VT_ENDPOINT, "string"},
        {cv::CircuitVerification::VT_SETUP_PHASE, "ubyte"}}},
      {"HopSessionContext", type_table_of<HSC>,
       {{HSC::VT_OWNER, "string"}, {HSC::VT_RECIPIENT, "string"}, {HSC::VT_CIRCUIT_ID, "string"},
        {HSC::VT_VERIFICATION_REVISION, "ulong"}, {HSC::VT_HOP_INDEX, "ushort"}, {HSC::VT_PATH, "[string]"},
        {HSC::VT_CIRCUIT_PARAMETER, "uint"}}},
      {"HopSetupAction", type_table_of<cv::HopSetupAction>,
       {{cv::HopSetupAction::VT_SETUP_PHASE, "ubyte"}, {cv::HopSetupAction::VT_REQUEST_ID, "[ubyte]"},
        {cv::HopSetupAction::VT_CONTEXT, "[ubyte]"}, {cv::HopSetupAction::VT_FINISH_PAYLOAD, "[ubyte]"},
        {cv::HopSetupAction::VT_CIRCUIT_PARAMETER, "uint"}}},
      {"HopChallenge", type_table_of<cv::HopChallenge>,
       {{cv::HopChallenge::VT_REQUEST_ID, "[ubyte]"}, {cv::HopChallenge::VT_CONTEXT, "[ubyte]"},
        {cv::HopChallenge::VT_CHALLENGE, "[ubyte]"}, {cv::HopChallenge::VT_BLOCK_DIGEST, "[ubyte]"}}},
      {"MessagePayload", type_table_of<msg::MessagePayload>,
       {{msg::MessagePayload::VT_MSG, "[ubyte]"}, {msg::MessagePayload::VT_RACK, "bool"},
        {msg::MessagePayload::VT_ACK, "string"}}},
      {"HostPairingDisplay", type_table_of<hp::HostPairingDisplay>,
       {{hp::HostPairingDisplay::VT_REGISTRATION_ID, "[ubyte]"}, {hp::HostPairingDisplay::VT_VERIFICATION_CODE, "string"},
        {hp::HostPairingDisplay::VT_EXPIRES_AT, "ulong"}}},
      {"HostAccountBinding", type_table_of<hp::HostAccountBinding>,
       {{hp::HostAccountBinding::VT_HOST_ID, "[ubyte]"}, {hp::HostAccountBinding::VT_HOST_IDENTITY, "[ubyte]"},
        {hp::HostAccountBinding::VT_DISPLAY_NAME, "string"}}},
  };
}

TEST(WireLayout, FieldsStandInTheirSlotsWithTheirTypes) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.table);
    const flatbuffers::TypeTable* table = layout.type_table();
    ASSERT_EQ(table->num_elems, layout.fields.size()) << "no field more or less than listed";
    for (std::size_t slot = 0; slot < layout.fields.size(); ++slot) {
      EXPECT_EQ(layout.fields[slot].first, 4 + 2 * slot) << "slot " << slot;
      EXPECT_EQ(wire_type(table, slot), layout.fields[slot].second) << "slot " << slot;
    }
  }
}

TEST(WireLayout, InitialAssignmentMatchesTheBandwidthAssignmentSlotForSlot) {
  const auto* initial = ch::InitialBandwidthAssignment::MiniReflectTypeTable();
  const auto* assignment = bw::BandwidthAssignment::MiniReflectTypeTable();
  ASSERT_EQ(initial->num_elems, assignment->num_elems);
  for (std::size_t slot = 0; slot < initial->num_elems; ++slot) {
    EXPECT_EQ(wire_type(initial, slot), wire_type(assignment, slot)) << "slot " << slot;
  }
}

TEST(WireLayout, TransferPayloadTags) {
  using P = ft::TransferPayload;
  const std::vector<std::pair<P, int>> tags = {{P::Offer, 1}, {P::OfferReceived, 2}, {P::Accept, 3},
                                               {P::Refuse, 4}, {P::Chunk, 5},         {P::Ack, 6},
                                               {P::Finish, 7}, {P::Verdict, 8},       {P::Stop, 9}};
  for (auto [tag, value] : tags) EXPECT_EQ(static_cast<int>(tag), value);
  EXPECT_EQ(static_cast<int>(P::MAX), 9);
}

// Required fields: a table with only these verifies, and without any one of them it does
// not. Strings are written empty, lists (of bytes, strings or tables) empty.
enum class FieldKind { String, List };
struct RequiredField {
  voffset_t slot;
  FieldKind kind;
};
using VerifiesWithout = bool (*)(const std::vector<RequiredField>&, std::size_t);

template <class T>
bool verifies_without(const std::vector<RequiredField>& required, std::size_t left_out) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<std::pair<voffset_t, flatbuffers::Offset<void>>> written;
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (i == left_out) continue;
    flatbuffers::uoffset_t offset = required[i].kind == FieldKind::String
                                        ? fbb.CreateString("").o
                                        : fbb.CreateVector(std::vector<std::uint8_t>{}).o;
    written.emplace_back(required[i].slot, flatbuffers::Offset<void>(offset));
  }
  const auto start = fbb.StartTable();
  for (const auto& [slot, offset] : written) fbb.AddOffset(slot, offset);
  fbb.Finish(flatbuffers::Offset<T>(fbb.EndTable(start)));
  flatbuffers::Verifier verifier(fbb.GetBufferPointer(), fbb.GetSize());
  return verifier.VerifyBuffer<T>(nullptr);
}

TEST(WireLayout, ExactlyTheRequiredFieldsAreRequired) {
  using S = FieldKind;
  struct Row {
    std::string table;
    VerifiesWithout verifies;
    std::vector<RequiredField> required;
  };
  const std::vector<Row> rows = {
      {"Envelope", verifies_without<wire::Envelope>, {}},
      {"SessionEnvelopeAuthentication", verifies_without<wire::SessionEnvelopeAuthentication>,
       {{wire::SessionEnvelopeAuthentication::VT_PROOFS, S::List}}},
      {"SessionRecordProof", verifies_without<auth::SessionRecordProof>,
       {{auth::SessionRecordProof::VT_SESSION_ID, S::List}, {auth::SessionRecordProof::VT_TAG, S::List}}},
      {"StreamBatch", verifies_without<sb::StreamBatch>, {{sb::StreamBatch::VT_MESSAGES, S::List}}},
      {"StreamMessage", verifies_without<sb::StreamMessage>, {{sb::StreamMessage::VT_PAYLOAD, S::List}}},
      {"Offer", verifies_without<ft::Offer>, {{ft::Offer::VT_NAME, S::String}}},
      {"Chunk", verifies_without<ft::Chunk>, {{ft::Chunk::VT_DATA, S::List}}},
      {"Ack", verifies_without<ft::Ack>, {}},
      {"Finish", verifies_without<ft::FinishPayload>, {{ft::FinishPayload::VT_CONTENT_BLAKE3, S::List}}},
      {"DeliveryAttempt", verifies_without<mb::DeliveryAttempt>, {}},
      {"DeliveryReceipt", verifies_without<mb::DeliveryReceipt>, {}},
      {"ChannelHandshake", verifies_without<ch::ChannelHandshake>,
       {{ch::ChannelHandshake::VT_IDENTITY, S::String},
        {ch::ChannelHandshake::VT_EXPORTER_BINDING, S::List},
        {ch::ChannelHandshake::VT_CHALLENGE, S::List}}},
      {"RelayAnnouncement", verifies_without<ch::RelayAnnouncement>, {}},
      {"InitialBandwidthAssignment", verifies_without<ch::InitialBandwidthAssignment>, {}},
      {"PeerSessionControl", verifies_without<ps::PeerSessionControl>,
       {{ps::PeerSessionControl::VT_NETWORK_VERSION, S::List}, {ps::PeerSessionControl::VT_REQUEST_ID, S::List}}},
      {"CircuitHop", verifies_without<cr::CircuitHop>, {{cr::CircuitHop::VT_ENCRYPTED_LAYER, S::List}}},
      {"CircuitLayer", verifies_without<cr::CircuitLayer>, {{cr::CircuitLayer::VT_NEXT_HOP, S::String}}},
      {"CircuitVerification", verifies_without<cv::CircuitVerification>,
       {{cv::CircuitVerification::VT_CHALLENGE, S::List},
        {cv::CircuitVerification::VT_CIRCUIT_ID, S::String},
        {cv::CircuitVerification::VT_ENDPOINT, S::String}}},
      {"HopSessionContext", verifies_without<cv::HopSessionContext>,
       {{cv::HopSessionContext::VT_OWNER, S::String},
        {cv::HopSessionContext::VT_RECIPIENT, S::String},
        {cv::HopSessionContext::VT_CIRCUIT_ID, S::String},
        {cv::HopSessionContext::VT_PATH, S::List}}},
      {"HopSetupAction", verifies_without<cv::HopSetupAction>,
       {{cv::HopSetupAction::VT_REQUEST_ID, S::List}, {cv::HopSetupAction::VT_CONTEXT, S::List}}},
      {"HopChallenge", verifies_without<cv::HopChallenge>,
       {{cv::HopChallenge::VT_REQUEST_ID, S::List},
        {cv::HopChallenge::VT_CONTEXT, S::List},
        {cv::HopChallenge::VT_CHALLENGE, S::List},
        {cv::HopChallenge::VT_BLOCK_DIGEST, S::List}}},
      {"MessagePayload", verifies_without<msg::MessagePayload>, {}},
      {"HostPairingDisplay", verifies_without<hp::HostPairingDisplay>,
       {{hp::HostPairingDisplay::VT_REGISTRATION_ID, S::List},
        {hp::HostPairingDisplay::VT_VERIFICATION_CODE, S::String}}},
      {"HostAccountBinding", verifies_without<hp::HostAccountBinding>,
       {{hp::HostAccountBinding::VT_HOST_ID, S::List},
        {hp::HostAccountBinding::VT_HOST_IDENTITY, S::List},
        {hp::HostAccountBinding::VT_DISPLAY_NAME, S::String}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table);
    EXPECT_TRUE(row.verifies(row.required, row.required.size())) << "the required fields alone suffice";
    for (std::size_t i = 0; i < row.required.size(); ++i) {
      EXPECT_FALSE(row.verifies(row.required, i)) << "required field " << i << " left out";
    }
  }
}

}  // namespace
