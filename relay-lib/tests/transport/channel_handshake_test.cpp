#include "relay_lib/transport/channel_handshake.hpp"
#include "relay_lib/commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../api/fixtures.hpp"
#include "relay_lib/schema/channel_handshake_generated.h"

namespace relay_lib::transport::channel_handshake {
namespace {

using Bytes = std::vector<std::uint8_t>;
using enum ChannelHandshakeErrorKind;
namespace wire = korvanemesh::channel_handshake;

const crypto::SigningKey& client_key() {
  static const crypto::SigningKey key = api::test::key_from_byte(0x21);
  return key;
}
const crypto::SigningKey& relay_key() {
  static const crypto::SigningKey key = api::test::key_from_byte(0x42);
  return key;
}
std::string client_text() { return api::test::key_text(client_key()); }
std::string relay_text() { return api::test::key_text(relay_key()); }

ExporterBinding binding_of(std::uint8_t fill) {
  ExporterBinding binding;
  binding.fill(fill);
  return binding;
}
Challenge challenge_of(std::uint8_t fill) {
  Challenge challenge;
  challenge.fill(fill);
  return challenge;
}

bandwidth::BandwidthAssignment assignment(bool cooperative, std::uint64_t total, std::uint64_t upload,
                                          std::uint64_t download) {
  bandwidth::BandwidthAssignment a;
  a.difficulty = pow::MINIMUM_EXPRESS_DIFFICULTY;
  a.assigned_total_bytes_per_second = total;
  a.assigned_upload_bytes_per_second = upload;
  a.assigned_download_bytes_per_second = download;
  a.generation = 7;
  a.valid_for_milliseconds = 60'000;
  a.work_quantum_bytes = 16'384;
  a.cooperative_pacing = cooperative;
  return a;
}

ChannelHandshake client_hello() {
  ChannelHandshake h;
  h.identity = client_text();
  h.exporter_binding = binding_of(0xB1);
  h.challenge = challenge_of(0xC1);
  h.client_max_bytes_per_second = 5'000'000;
  return h;
}

ChannelHandshake relay_answer() {
  ChannelHandshake h;
  h.phase = Phase::Response;
  h.role = Role::Relay;
  h.identity = relay_text();
  h.exporter_binding = binding_of(0xB1);
  h.challenge = challenge_of(0xD1);
  h.peer_challenge = challenge_of(0xC1);
  h.expected_peer = client_text();
  h.relay_announcement = RelayAnnouncement{true, 4433};
  h.initial_bandwidth_assignment = assignment(true, 3'000'000, 1'000'000, 2'000'000);
  return h;
}

std::string outcome(const std::expected<std::optional<ChannelHandshake>, ChannelHandshakeError>& decoded) {
  if (!decoded) return to_string(decoded.error());
  return *decoded ? "handshake" : "none";
}

Bytes encoded(const ChannelHandshake& h) {
  auto bytes = encode_channel_handshake(h);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : to_string(bytes.error()));
  return bytes ? *bytes : Bytes{};
}

TEST(ChannelHandshakeCodec, EncodedHandshakesDecodeToThemselves) {
  ChannelHandshake plain_relay = relay_answer();
  plain_relay.initial_bandwidth_assignment = assignment(false, 9'000, 9'000, 9'000);
  ChannelHandshake bare_client = client_hello();
  bare_client.client_max_bytes_per_second.reset();
  for (const ChannelHandshake& h : {client_hello(), bare_client, relay_answer(), plain_relay}) {
    auto decoded = decode_channel_handshake(encoded(h));
    ASSERT_TRUE(decoded && *decoded) << outcome(decoded);
    EXPECT_EQ(**decoded, h);
  }
}

TEST(ChannelHandshakeCodec, OnlyKmchBuffersAreHandshakes) {
  Bytes valid = encoded(client_hello());
  EXPECT_EQ(outcome(decode_channel_handshake(Bytes(7, 0))), "none");
  Bytes other = valid;
  other[4] = 'X';
  EXPECT_EQ(outcome(decode_channel_handshake(other)), "none");
  Bytes truncated(valid.begin(), valid.begin() + 12);
  auto malformed = decode_channel_handshake(truncated);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, Malformed);
  EXPECT_EQ(to_string(malformed.error()), "malformed channel handshake: " +
                                              std::string(platform::to_string(malformed.error().verifier_error)));
  EXPECT_EQ(debug_string(malformed.error()).rfind("Malformed(", 0), 0u);
}

// A KMCH buffer written field by field, so that the decoder sees what the encoder refuses
// to write.
struct RawHandshake {
  std::uint8_t phase = 0;
  std::uint8_t role = 0;
  std::string identity = client_text();
  Bytes binding = Bytes(32, 0xB1);
  Bytes challenge = Bytes(32, 0xC1);
  std::optional<Bytes> peer_challenge;
  std::optional<std::string> expected_peer;
  std::optional<std::uint16_t> listening_port;  // an announcement with this port
  std::uint64_t client_max = 0;
  std::function<void(bandwidth::BandwidthAssignment&)> assignment_edit;  // writes an assignment
  std::function<void(flatbuffers::FlatBufferBuilder&)> raw_assignment;    // or builds one by hand

  Bytes write() const {
    flatbuffers::FlatBufferBuilder builder;
    auto id = builder.CreateString(identity);
    auto b = builder.CreateVector(binding);
    auto c = builder.CreateVector(challenge);
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> pc;
    if (peer_challenge) pc = builder.CreateVector(*peer_challenge);
    flatbuffers::Offset<flatbuffers::String> ep;
    if (expected_peer) ep = builder.CreateString(*expected_peer);
    flatbuffers::Offset<wire::RelayAnnouncement> ann;
    if (listening_port) ann = wire::CreateRelayAnnouncement(builder, false, *listening_port);
    flatbuffers::Offset<wire::InitialBandwidthAssignment> a;
    if (assignment_edit) {
      bandwidth::BandwidthAssignment record = assignment(true, 3'000'000, 1'000'000, 2'000'000);
      assignment_edit(record);
      a = flatbuffers::Offset<wire::InitialBandwidthAssignment>(bandwidth::write_assignment(builder, record).o);
    }
    if (raw_assignment) {
      const auto start = builder.StartTable();
      raw_assignment(builder);
      a = flatbuffers::Offset<wire::InitialBandwidthAssignment>(builder.EndTable(start));
    }
    auto root = wire::CreateChannelHandshake(builder, 2, phase, role, id, b, c, pc, ep, ann, client_max, a);
    wire::FinishChannelHandshakeBuffer(builder, root);
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }
};

RawHandshake raw_relay_answer() {
  RawHandshake raw;
  raw.phase = 1;
  raw.role = 1;
  raw.identity = relay_text();
  raw.peer_challenge = Bytes(32, 0xC1);
  raw.expected_peer = client_text();
  raw.listening_port = 4433;
  raw.assignment_edit = [](bandwidth::BandwidthAssignment&) {};
  return raw;
}

void add_u64(flatbuffers::FlatBufferBuilder& builder, flatbuffers::voffset_t slot, std::uint64_t value) {
  builder.AddElement<std::uint64_t>(slot, value);
}
void add_u32(flatbuffers::FlatBufferBuilder& builder, flatbuffers::voffset_t slot, std::uint32_t value) {
  builder.AddElement<std::uint32_t>(slot, value);
}
void add_u8(flatbuffers::FlatBufferBuilder& builder, flatbuffers::voffset_t slot, std::uint8_t value) {
  builder.AddElement<std::uint8_t>(slot, value);
}

// A valid express difficulty, validity and quantum; the rates are the case's own.
void assignment_base(flatbuffers::FlatBufferBuilder& builder, std::uint8_t express) {
  using A = wire::InitialBandwidthAssignment;
  add_u64(builder, A::VT_GENERATION, 1);
  add_u32(builder, A::VT_VALID_FOR_MILLISECONDS, 1'000);
  add_u32(builder, A::VT_WORK_QUANTUM_BYTES, 1'024);
  add_u32(builder, A::VT_T_COST, 1);
  add_u32(builder, A::VT_M_COST, 8);
  add_u8(builder, A::VT_P_COST, 1);
  add_u8(builder, A::VT_N_BITS, 1);
  add_u8(builder, A::VT_HASH_LEN_CHARS, 32);
  add_u8(builder, A::VT_EXPRESS, express);
}

struct RateSplit {
  std::uint64_t assigned;
  bool cooperative;
  std::optional<std::uint64_t> total, upload, download;
  std::uint8_t express = 1;
};

std::function<void(flatbuffers::FlatBufferBuilder&)> rates(RateSplit split) {
  return [split](flatbuffers::FlatBufferBuilder& builder) {
    using A = wire::InitialBandwidthAssignment;
    assignment_base(builder, split.express);
    add_u64(builder, A::VT_ASSIGNED_BYTES_PER_SECOND, split.assigned);
    if (split.cooperative) add_u8(builder, A::VT_COOPERATIVE_PACING, 1);
    if (split.total) add_u64(builder, A::VT_ASSIGNED_TOTAL_BYTES_PER_SECOND, *split.total);
    if (split.upload) add_u64(builder, A::VT_ASSIGNED_UPLOAD_BYTES_PER_SECOND, *split.upload);
    if (split.download) add_u64(builder, A::VT_ASSIGNED_DOWNLOAD_BYTES_PER_SECOND, *split.download);
  };
}

TEST(ChannelHandshakeCodec, DecoderRefusesEachDefectWithItsOwnError) {
  struct Case {
    const char* name;
    std::function<void(RawHandshake&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"phase 2", [](RawHandshake& r) { r.phase = 2; }, "invalid channel handshake phase"},
      {"role 2", [](RawHandshake& r) { r.role = 2; }, "invalid channel handshake role"},
      {"binding of 31", [](RawHandshake& r) { r.binding.pop_back(); }, "invalid channel exporter binding"},
      {"challenge of 33", [](RawHandshake& r) { r.challenge.push_back(0); }, "invalid channel handshake challenge"},
      {"peer challenge of 31", [](RawHandshake& r) { r.peer_challenge->pop_back(); },
       "invalid channel handshake peer challenge"},
      {"no echo in an answer", [](RawHandshake& r) { r.peer_challenge.reset(); },
       "invalid channel handshake peer challenge"},
      {"echo in a request",
       [](RawHandshake& r) {
         r.phase = 0;
         r.assignment_edit = nullptr;
       },
       "invalid channel handshake peer challenge"},
      {"identity not a key", [](RawHandshake& r) { r.identity = "relay"; }, "invalid channel handshake identity"},
      {"empty identity", [](RawHandshake& r) { r.identity.clear(); }, "invalid channel handshake identity"},
      {"expected peer empty", [](RawHandshake& r) { r.expected_peer = ""; }, "invalid expected channel peer identity"},
      {"announcement without port", [](RawHandshake& r) { r.listening_port = 0; },
       "invalid channel relay announcement"},
      {"relay without announcement", [](RawHandshake& r) { r.listening_port.reset(); },
       "relay channel handshake is missing its announcement"},
      {"client with announcement",
       [](RawHandshake& r) {
         r.role = 0;
         r.assignment_edit = nullptr;
       },
       "client channel handshake contains a relay announcement"},
      {"assignment from a client",
       [](RawHandshake& r) {
         r.role = 0;
         r.listening_port.reset();
       },
       "invalid channel bandwidth control"},
      {"client maximum in an answer", [](RawHandshake& r) { r.client_max = 10; }, "invalid channel bandwidth control"},
      {"assignment outside its bounds",
       [](RawHandshake& r) { r.assignment_edit = [](bandwidth::BandwidthAssignment& a) { a.work_quantum_bytes = 0; }; },
       "invalid channel bandwidth control"},
      {"express byte 2",
       [](RawHandshake& r) {
         r.assignment_edit = nullptr;
         r.raw_assignment = rates({1'000, false, {}, {}, {}, 2});
       },
       "invalid channel bandwidth control"},
  };
  EXPECT_EQ(outcome(decode_channel_handshake(raw_relay_answer().write())), "handshake");
  for (const Case& c : cases) {
    RawHandshake raw = raw_relay_answer();
    c.edit(raw);
    EXPECT_EQ(outcome(decode_channel_handshake(raw.write())), c.expected) << c.name;
  }
}

TEST(ChannelHandshakeCodec, BandwidthSplitRules) {
  struct Case {
    RateSplit split;
    std::optional<std::array<std::uint64_t, 3>> total_upload_download;  // none: refused
  };
  const Case cases[] = {
      {{1'001, true, {}, {}, {}}, std::array<std::uint64_t, 3>{1'001, 500, 501}},
      {{1'001, false, {}, {}, {}}, std::array<std::uint64_t, 3>{1'001, 1'001, 1'001}},
      {{40, true, 100, 40, 60}, std::array<std::uint64_t, 3>{100, 40, 60}},
      {{60, true, 100, 40, 60}, std::nullopt},
      {{40, false, 100, 40, 60}, std::nullopt},
      {{40, true, 100, 40, {}}, std::nullopt},
      {{40, true, {}, 40, 60}, std::nullopt},
      {{40, true, 101, 40, 60}, std::nullopt},
      {{1, true, 0, 1, ~std::uint64_t{0}}, std::nullopt},  // the sum overflows
  };
  for (const Case& c : cases) {
    RawHandshake raw = raw_relay_answer();
    raw.assignment_edit = nullptr;
    raw.raw_assignment = rates(c.split);
    auto decoded = decode_channel_handshake(raw.write());
    if (!c.total_upload_download) {
      EXPECT_EQ(outcome(decoded), "invalid channel bandwidth control") << c.split.assigned;
      continue;
    }
    ASSERT_TRUE(decoded && *decoded) << outcome(decoded);
    const auto& a = *(*decoded)->initial_bandwidth_assignment;
    EXPECT_EQ((std::array<std::uint64_t, 3>{a.assigned_total_bytes_per_second, a.assigned_upload_bytes_per_second,
                                            a.assigned_download_bytes_per_second}),
              *c.total_upload_download);
  }
}

TEST(ChannelHandshakeCodec, ZeroClientMaximumDecodesAsNoneButIsNotEncoded) {
  RawHandshake raw;  // a client request without a maximum on the wire reads the same as 0
  raw.client_max = 0;
  auto decoded = decode_channel_handshake(raw.write());
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_FALSE((*decoded)->client_max_bytes_per_second);

  ChannelHandshake zero = client_hello();
  zero.client_max_bytes_per_second = 0;
  EXPECT_EQ(encode_channel_handshake(zero).error(), ChannelHandshakeError(InvalidBandwidthControl));
  ChannelHandshake no_port = relay_answer();
  no_port.relay_announcement->listening_port.reset();
  EXPECT_EQ(encode_channel_handshake(no_port).error(), ChannelHandshakeError(InvalidRelayAnnouncement));
}

TEST(ChannelHandshakeExporter, BindingFollowsTheNegotiatedProtocol) {
  struct Seen {
    Bytes label;
    Bytes context;
  };
  struct Case {
    std::optional<std::string> protocol;
    std::optional<std::uint8_t> version;
  };
  const Case cases[] = {{"korvanemesh-session-batch-v1", 169}, {"korvanemesh-session-v2", 169},
                        {"korvanemesh-session-v2-0.1.169", 169}, {"korvanemesh-session-v2-0.1.168", 168},
                        {"hq-29", std::nullopt}, {"korvanemesh-session-v2-0.1.16", std::nullopt},
                        {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    Seen seen;
    auto exporter = [&seen](platform::MutableByteView out, platform::ByteView label, platform::ByteView context) {
      seen.label.assign(label.begin(), label.end());
      seen.context.assign(context.begin(), context.end());
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + context[2]);
      return true;
    };
    std::optional<platform::ByteView> protocol;
    if (c.protocol) protocol = platform::as_bytes(*c.protocol);
    auto binding = channel_exporter_binding(protocol, exporter);
    if (!c.version) {
      ASSERT_FALSE(binding.has_value());
      EXPECT_EQ(to_string(binding.error()), "relay did not negotiate the required session protocol");
      EXPECT_TRUE(seen.label.empty());
      continue;
    }
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(seen.label.size(), 40u);
    EXPECT_EQ(platform::as_text(seen.label), labels::CHANNEL_EXPORTER);
    EXPECT_EQ(seen.context, (Bytes{0, 1, *c.version}));
    EXPECT_EQ((*binding)[0], *c.version);
  }
  auto failing = [](platform::MutableByteView, platform::ByteView, platform::ByteView) { return false; };
  auto failed = channel_exporter_binding(platform::as_bytes(std::string_view("korvanemesh-session-v2")), failing);
  EXPECT_EQ(to_string(failed.error()), "QUIC exporter binding failed");
}

// --- checking a received answer ---

// A relay's answer as it arrives: the handshake in a block, the block in an envelope with
// a command signature.
struct Answer {
  ChannelHandshake handshake = relay_answer();
  std::string block_author = relay_text();
  std::vector<Bytes> route;
  std::optional<std::uint16_t> cmd = relay_lib::commands::CHANNEL_HANDSHAKE_RESPONSE;
  std::optional<std::uint16_t> signed_cmd;  // the command the csig covers; default cmd
  bool command_signature = true;
  const crypto::SigningKey* command_signer = &relay_key();
  std::optional<std::int32_t> ttl;
  std::optional<std::string> target;
  bool data_is_block = true;
  Bytes payload_override;

  struct Received {
    Bytes envelope_bytes;
    Bytes block_bytes;
  };

  Received write() const {
    Bytes payload = payload_override.empty() ? encoded(handshake) : payload_override;
    Bytes block_bytes = api::test::serialized(api::test::sample_block(block_author, route, payload));
    api::test::EnvelopeSpec spec;
    spec.pub_key = relay_text();
    spec.data = data_is_block ? block_bytes : Bytes{1, 2, 3};
    spec.cmd = cmd;
    if (command_signature) {
      spec.csig = api::test::command_signature(*command_signer, spec.data, signed_cmd.value_or(cmd.value_or(0)));
      spec.cpub = api::test::key_text(*command_signer);
    }
    spec.ttl = ttl;
    spec.target = target;
    return {spec.write(relay_key()), block_bytes};
  }
};

std::string check(const Answer& answer, const std::expected<ExporterBinding, ChannelHandshakeError>& binding,
                  std::optional<std::string_view> expected_author = std::nullopt) {
  const auto received = answer.write();
  auto envelope = api::EnvelopeRef::from_bytes(received.envelope_bytes);
  EXPECT_TRUE(envelope.has_value());
  auto verified = envelope->verify();
  EXPECT_TRUE(verified.has_value());
  auto block = block::BlockRef::from_bytes(received.block_bytes);
  EXPECT_TRUE(block.has_value());
  const std::string local = client_text();
  auto peer =
      validate_channel_response(*verified, *block, binding, local, expected_author, Role::Relay, challenge_of(0xC1));
  if (!peer) return to_string(peer.error());
  if (!*peer) return "none";
  EXPECT_EQ((*peer)->identity, relay_text());
  EXPECT_EQ((*peer)->verifying_key, relay_key().verifying_key());
  EXPECT_EQ((*peer)->relay_announcement, (RelayAnnouncement{true, 4433}));
  return "authenticated";
}

TEST(ChannelHandshakeValidation, AnswerIsCheckedInOrder) {
  const ExporterBinding own = binding_of(0xB1);
  struct Case {
    const char* name;
    std::function<void(Answer&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as sent", [](Answer&) {}, "authenticated"},
      {"not a handshake", [](Answer& a) { a.payload_override = Bytes(40, 7); }, "none"},
      {"no command at all",
       [](Answer& a) {
         a.cmd.reset();
         a.command_signature = false;
       },
       "unexpected channel handshake command"},
      {"signature without a command", [](Answer& a) { a.cmd.reset(); },
       "invalid channel handshake command binding"},
      {"command 1 instead of 2", [](Answer& a) { a.cmd = relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST; },
       "unexpected channel handshake command"},
      {"signature over another command", [](Answer& a) { a.signed_cmd = 3; },
       "invalid channel handshake command binding"},
      {"signed by another key", [](Answer& a) { a.command_signer = &client_key(); },
       "invalid channel handshake command binding"},
      {"ttl of 5", [](Answer& a) { a.ttl = 5; }, "channel handshake contains unexpected envelope fields"},
      {"a target", [](Answer& a) { a.target = "someone"; },
       "channel handshake contains unexpected envelope fields"},
      {"routed block", [](Answer& a) { a.route = {Bytes{9}}; },
       "channel handshake block is not envelope-bound"},
      {"block authored by another", [](Answer& a) { a.block_author = client_text(); },
       "channel handshake author mismatch"},
      {"handshake names another identity",
       [](Answer& a) { a.handshake.identity = a.block_author = client_text(); },
       "channel handshake author mismatch"},
      {"a request instead of an answer",
       [](Answer& a) {
         a.handshake.phase = Phase::Request;
         a.handshake.peer_challenge.reset();
         a.handshake.initial_bandwidth_assignment.reset();
       },
       "invalid channel handshake phase"},
      {"from another connection", [](Answer& a) { a.handshake.exporter_binding = binding_of(0xB2); },
       "channel handshake exporter binding mismatch"},
      {"meant for someone else", [](Answer& a) { a.handshake.expected_peer = relay_text(); },
       "channel handshake expected peer mismatch"},
      {"another challenge echoed", [](Answer& a) { a.handshake.peer_challenge = challenge_of(0xC2); },
       "channel handshake peer challenge mismatch"},
  };
  for (const Case& c : cases) {
    Answer answer;
    c.edit(answer);
    EXPECT_EQ(check(answer, own), c.expected) << c.name;
  }
}

TEST(ChannelHandshakeValidation, ExporterAndExpectedAuthorDecideLast) {
  Answer answer;
  // The connection's own exporter failure surfaces only once the earlier checks passed.
  EXPECT_EQ(check(answer, std::unexpected(ChannelHandshakeError(SessionProtocolNotNegotiated))),
            "relay did not negotiate the required session protocol");
  answer.ttl = 5;
  EXPECT_EQ(check(answer, std::unexpected(ChannelHandshakeError(Exporter))),
            "channel handshake contains unexpected envelope fields");
  Answer other;
  EXPECT_EQ(check(other, binding_of(0xB1), client_text()), "channel handshake expected peer mismatch");
  EXPECT_EQ(check(other, binding_of(0xB1), relay_text()), "authenticated");
}

TEST(ChannelHandshakeValidation, RelayReadsTheClientRequest) {
  ChannelHandshake request = client_request(client_text(), binding_of(0xB1), 1'000);
  EXPECT_EQ(request.phase, Phase::Request);
  EXPECT_NE(request.challenge, client_request(client_text(), binding_of(0xB1), 1'000).challenge);
  Bytes payload = encoded(request);
  Bytes block_bytes = api::test::serialized(api::test::sample_block(client_text(), {}, payload));
  api::test::EnvelopeSpec spec;
  spec.pub_key = client_text();
  spec.data = block_bytes;
  spec.cmd = relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST;
  spec.csig =
      api::test::command_signature(client_key(), block_bytes, relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST);
  spec.cpub = client_text();
  const Bytes envelope_bytes = spec.write(client_key());
  auto verified = api::EnvelopeRef::from_bytes(envelope_bytes)->verify();
  ASSERT_TRUE(verified.has_value());
  auto block = block::BlockRef::from_bytes(block_bytes);
  ASSERT_TRUE(block.has_value());
  const std::string local = relay_text();
  auto peer = validate_channel_message(
      *verified, *block, binding_of(0xB1),
      {local, std::nullopt, Role::Client, Phase::Request, relay_lib::commands::CHANNEL_HANDSHAKE_REQUEST});
  ASSERT_TRUE(peer && *peer);
  EXPECT_EQ((*peer)->identity, client_text());
  EXPECT_EQ((*peer)->role, Role::Client);
  EXPECT_FALSE((*peer)->relay_announcement);
}

}  // namespace
}  // namespace relay_lib::transport::channel_handshake
