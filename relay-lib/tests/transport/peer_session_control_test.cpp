/*
 * Checks the wire form of peer-session control frames from both sides: frames made by encode are
 * decoded and compared, and frames assembled field by field with FlatBuffers carry defects that
 * decode has to refuse. Most expectations go through one string, the error text or the variant
 * index of the body, so accepted and refused frames share a table. The order of the alternatives
 * in ControlBody is therefore part of what is tested. The last two tests cover the size limit and
 * a decoded Establishment that refers to the caller's bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay_lib/schema/peer_session_generated.h"
#include "relay_lib/transport/peer_authentication/control.hpp"

namespace relay_lib::transport::peer_authentication::control {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace wire = korvanemesh::peer_session;

// Every position gets a different byte (the last of 32 is 31 * 7 = 217, so nothing wraps), which
// makes a shifted or reordered id compare unequal.
RequestId request_id() {
  RequestId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 7);
  return id;
}

// A success keeps only its phase here, so field values need checks of their own.
std::string outcome(const std::expected<ControlFrame, PeerSessionError>& decoded) {
  if (!decoded) return to_string(decoded.error());
  return "phase " + std::to_string(decoded->body.index());
}

TEST(PeerSessionControl, EveryPhaseDecodesToWhatWasEncoded) {
  // The longest establishment that decodes; 2,049 bytes are refused further down. Establishment is
  // a view, so this vector has to outlive the bodies that refer to it.
  const Bytes establishment(2'048, 0xE5);
  const ControlBody bodies[] = {Request{}, Challenge{ControlBytes{1, 2, 3}}, Establishment{establishment},
                                Confirmation{ControlBytes{9, 8, 7}}};
  for (const ControlBody& body : bodies) {
    const Bytes frame = encode(request_id(), body);
    auto decoded = decode(frame);
    ASSERT_TRUE(decoded.has_value()) << body.index();
    EXPECT_EQ(decoded->request_id, request_id());
    EXPECT_EQ(decoded->body, body);
    // Read with the generated accessors because the comparisons above say nothing about the two
    // version fields.
    const auto* table = flatbuffers::GetRoot<wire::PeerSessionControl>(frame.data());
    EXPECT_EQ(table->version(), FORMAT_VERSION);
    EXPECT_EQ(Bytes(table->network_version()->begin(), table->network_version()->end()), (Bytes{0, 1, 168}));
    // Phase 0 is the default and is not written.
    EXPECT_EQ(reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(wire::PeerSessionControl::VT_PHASE),
              body.index() != 0);
  }
}

// A KMPS frame written field by field.
struct RawControl {
  // The defaults make a valid Request, so a case edits only what it wants to break. An empty
  // optional leaves the field out of the table, while an empty vector writes it with length zero.
  std::uint16_t version = 1;
  std::optional<Bytes> network_version = Bytes{0, 1, 168};
  std::uint8_t phase = 0;
  std::optional<Bytes> request = Bytes(32, 0x11);
  std::optional<Bytes> challenge, establishment, confirmation;

  Bytes write(const char* identifier = "KMPS") const {
    flatbuffers::FlatBufferBuilder builder;
    auto vector = [&builder](const std::optional<Bytes>& field) {
      return field ? builder.CreateVector(*field) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
    };
    // All vectors are created before the table is opened, since FlatBuffers does not allow another
    // object to be built inside an unfinished table.
    auto nv = vector(network_version);
    auto id = vector(request);
    auto c = vector(challenge);
    auto e = vector(establishment);
    auto f = vector(confirmation);
    wire::PeerSessionControlBuilder table(builder);
    table.add_version(version);
    if (network_version) table.add_network_version(nv);
    table.add_phase(phase);
    if (request) table.add_request_id(id);
    if (challenge) table.add_challenge(c);
    if (establishment) table.add_establishment(e);
    if (confirmation) table.add_confirmation(f);
    // Finished without the required-field check, so that missing fields reach the decoder.
    builder.Finish(flatbuffers::Offset<wire::PeerSessionControl>(table.fbb_.EndTable(table.start_)), identifier);
    // The builder frees its buffer on return, so the bytes are copied out.
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  }
};

TEST(PeerSessionControl, DecoderRefusesEveryDefect) {
  struct Case {
    const char* name;
    std::function<void(RawControl&)> edit;
    std::string expected;
  };
  const std::string malformed = "Malformed peer session control";
  const std::vector<Case> cases = {
      {"request", [](RawControl&) {}, "phase 0"},
      {"version 2 and network version 0.1.169",
       [](RawControl& r) {
         // Both versions differ from the current ones and the frame still decodes: the values are
         // not compared, though a later row shows that the network version must be present.
         r.version = 2;
         r.network_version = Bytes{0, 1, 169};
       },
       "phase 0"},
      {"request with a challenge", [](RawControl& r) { r.challenge = Bytes(32, 1); }, malformed},
      {"challenge with an establishment",
       [](RawControl& r) {
         // The phase has its own field in the right length, so the refusal can only come from the
         // extra one.
         r.phase = 1;
         r.challenge = Bytes(32, 1);
         r.establishment = Bytes(10, 1);
       },
       malformed},
      {"challenge of 31",
       [](RawControl& r) {
         // One byte short of 32; the confirmation row goes one byte over. Neither is padded or cut
         // to fit.
         r.phase = 1;
         r.challenge = Bytes(31, 1);
       },
       malformed},
      {"confirmation of 33",
       [](RawControl& r) {
         r.phase = 3;
         r.confirmation = Bytes(33, 1);
       },
       malformed},
      {"confirmation without its field", [](RawControl& r) { r.phase = 3; }, malformed},
      {"empty establishment",
       [](RawControl& r) {
         // Present but empty, unlike the row before, where the field is absent.
         r.phase = 2;
         r.establishment = Bytes{};
       },
       malformed},
      {"establishment of 2,049",
       [](RawControl& r) {
         r.phase = 2;
         r.establishment = Bytes(2'049, 1);
       },
       malformed},
      {"request id of 31", [](RawControl& r) { r.request = Bytes(31, 1); }, malformed},
      {"no request id", [](RawControl& r) { r.request.reset(); }, malformed},
      {"no network version", [](RawControl& r) { r.network_version.reset(); }, malformed},
      {"phase 4", [](RawControl& r) { r.phase = 4; }, malformed},
  };
  for (const Case& c : cases) {
    RawControl raw;
    c.edit(raw);
    EXPECT_EQ(outcome(decode(raw.write())), c.expected) << c.name;
  }
  // Outside the table because the identifier is an argument of write and not a field that a case
  // could edit.
  EXPECT_EQ(outcome(decode(RawControl{}.write("KMPX"))), malformed);
  // Seven bytes cannot hold the four-byte root offset and the four-byte identifier.
  EXPECT_EQ(outcome(decode(Bytes(7, 0))), malformed);
}

TEST(PeerSessionControl, SizeIsCheckedBeforeAnythingElse) {
  RawControl raw;
  raw.phase = 2;
  raw.establishment = Bytes(2'000, 3);
  Bytes frame = raw.write();
  frame.resize(MAX_FRAME_BYTES, 0);  // bytes after the table are not looked at
  EXPECT_EQ(outcome(decode(frame)), "phase 2");
  // These bytes are no valid frame either, so getting ControlTooLarge shows that the length was
  // judged first. The frame above, at exactly the limit, was still accepted.
  Bytes garbage(MAX_FRAME_BYTES + 1, 0xFF);
  auto refused = decode(garbage);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PeerSessionError::Kind::ControlTooLarge);
  EXPECT_EQ(to_string(refused.error()), "Peer session control exceeds its size limit");
}

TEST(PeerSessionControl, EstablishmentViewsTheReceivedFrame) {
  const Bytes payload(100, 0x42);
  Bytes frame = encode(request_id(), Establishment{payload});
  // Read from an unaligned copy: the view must still point into the caller's bytes.
  Bytes shifted(frame.size() + 1);
  std::copy(frame.begin(), frame.end(), shifted.begin() + 1);
  const platform::ByteView received(shifted.data() + 1, frame.size());
  auto decoded = decode(received);
  ASSERT_TRUE(decoded.has_value());
  const auto& view = std::get<Establishment>(decoded->body).establishment;
  // The address bounds catch a decoder that copies the payload, which the comparison of contents
  // alone would let pass.
  EXPECT_GE(view.data(), received.data());
  EXPECT_LE(view.data() + view.size(), received.data() + received.size());
  EXPECT_EQ(Bytes(view.begin(), view.end()), payload);
}

}  // namespace
}  // namespace relay_lib::transport::peer_authentication::control
