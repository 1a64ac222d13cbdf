// Home framing, requests and presence probes.

#include "codec_fixtures.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/control/presence.hpp"

// The cases name only the fields they set (g++ 12 warns about the others even when they have
// default initialisers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mesh_vpn::control::home {
namespace {

using testing::codec_vectors;
using testing::error_text;
using testing::ip_of;
using testing::protocol_text;
using testing::unhex;
using testing::unhex_array;

using Bytes = std::vector<std::uint8_t>;

// Gives 16 consecutive byte values, so id_bytes(1) is 1 to 16 and id_bytes(17) is 17 to 32.
// Different starting values keep the IDs in one request distinct, and a value that ends up in the
// wrong field is easy to spot. The starting values used here never give an all-zero ID, which the
// decoder refuses.
Bytes id_bytes(std::uint8_t first) {
  Bytes out(16);
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A HomeRequest with the wire fields the case sets; defaults make a valid Initial request.
struct RequestFields {
  std::uint16_t version = 1;
  std::uint64_t supported = 0x1F;
  // Must stay within 0x1F: asking for one more bit is refused, whereas offering one more in
  // supported is accepted.
  std::uint64_t required = 0x1F;
  std::optional<Bytes> attempt_id = id_bytes(1);
  std::uint8_t operation = 1;
  std::uint8_t mode = 1;
  bool strict_dns = false;
  // Unset because an Initial request must not name a session. Operations 2 and 3 need one.
  std::optional<Bytes> session_id;
  std::uint64_t known_policy_generation = 0;
  std::optional<Bytes> presence_nonce;
  std::optional<Bytes> presence_address;
  std::uint16_t presence_port = 0;
  std::optional<std::string> access_password;
  bool sharing_hidden = false;
  std::uint64_t directory_revision = 0;
  // Root fields and further Home tables.
  std::uint8_t kind = 0;
  // A password at the root of the message, not the access password inside the request table.
  // Setting it is refused.
  std::optional<std::string> root_password;
  bool also_rejected = false;
};

// Writes the tables directly, so that a case can hold combinations that encode_home_request would
// refuse. As FlatBuffers demands, the children are finished before the table that refers to them.
Bytes build(const RequestFields& f) {
  flatbuffers::FlatBufferBuilder b;
  // An unset optional gives a null offset and so an absent field, while an empty or short vector
  // is still written. This keeps "is absent" and "has invalid length" apart as two testable
  // errors.
  const auto vec = [&](const std::optional<Bytes>& bytes) {
    return bytes ? b.CreateVector(*bytes) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
  };
  const auto attempt = vec(f.attempt_id);
  const auto session = vec(f.session_id);
  const auto nonce = vec(f.presence_nonce);
  const auto address = vec(f.presence_address);
  // An empty string is present and gets written, so the decoder sees an invalid password rather
  // than no password.
  const auto password = f.access_password ? b.CreateString(*f.access_password) : 0;
  const auto request = wire::CreateHomeRequest(
      b, f.version, f.supported, f.required, attempt, static_cast<wire::HomeOperation>(f.operation),
      static_cast<wire::HomeConnectionMode>(f.mode), f.strict_dns, session, f.known_policy_generation, nonce, address,
      f.presence_port, password, f.sharing_hidden, f.directory_revision);
  // A rejection with no fields is enough, because only the presence of a second Home table
  // matters.
  const auto rejected = f.also_rejected ? wire::CreateHomeRejected(b) : 0;
  const auto root_password = f.root_password ? b.CreateString(*f.root_password) : 0;
  b.Finish(wire::CreateControlMessage(b, f.kind, 0, 0, root_password, 0, 0, 0, request, 0, rejected),
           wire::ControlMessageIdentifier());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Turns the valid Initial request into a valid presence probe. The attempt ID is removed and the
// mode set to 0 because a probe that carries either is refused; version and capabilities keep
// their defaults.
RequestFields presence_fields() {
  RequestFields f;
  f.attempt_id.reset();
  f.operation = 4;
  f.mode = 0;
  f.session_id = id_bytes(17);
  f.presence_nonce = id_bytes(50);
  f.presence_address = Bytes{192, 168, 1, 10};
  f.presence_port = 80;
  return f;
}

// Builds the request that a golden vector describes. Version and required capabilities are fixed,
// so vectors can vary only the other fields. Any operation other than "Initial" becomes wire value
// 3, so a vector with another operation needs a change here first.
values::HomeConnectRequest request_from(const nlohmann::json& r) {
  values::HomeConnectRequest out{
      .version = 1,
      .supported_capabilities = r["supported_capabilities"],
      .required_capabilities = 0x1F,
      .attempt_id = values::HomeAttemptId::create(unhex_array<16>(r["attempt_id"])).value(),
      .operation = operation_from_wire(r["operation"] == "Initial" ? 1 : 3).value(),
      .mode = r["mode"] == "HomeOnly" ? values::HomeConnectionMode::HomeOnly : values::HomeConnectionMode::HomeInternet,
      .strict_dns = r["strict_dns"],
  };
  if (!r["session_id"].is_null()) out.session_id = values::HomeSessionId::create(unhex_array<16>(r["session_id"])).value();
  // 0 means that no policy is known, and the optional then stays empty. It cannot be passed to
  // create, since a policy generation must be nonzero.
  if (r["known_policy_generation"] != 0) {
    out.known_policy_generation = values::HomePolicyGeneration::create(r["known_policy_generation"]).value();
  }
  if (!r["access_password"].is_null()) {
    out.access_password = values::HomeAccessPassword::create(r["access_password"].get<std::string>()).value();
  }
  out.sharing_hidden = r["sharing_hidden"];
  out.directory_revision = r["directory_revision"];
  return out;
}

// Admission requests must give the golden bytes, and both decode_home and decode_home_for_host
// must read them back as the same request. The presence probe is checked in the decoding direction
// only.
TEST(HomeRequestGolden, EncodesTheSameBytesAndDecodesToTheRequest) {
  for (const auto& vector : codec_vectors()["kmvc"]["home_requests"]) {
    const values::HomeConnectRequest request = request_from(vector);
    const Bytes golden = unhex(vector["buffer"]);
    EXPECT_EQ(encode_home_request(request).value(), golden) << vector["name"];
    EXPECT_EQ(decode_home(golden).value(), HomeMessage(request)) << vector["name"];
    EXPECT_EQ(decode_home_for_host(golden).value(), HomeMessage(request));
  }
  const auto& presence = codec_vectors()["kmvc"]["presence"];
  const HomePresenceProbe probe{values::HomeSessionId::create(unhex_array<16>(presence["session_id"])).value(),
                                values::HomePresenceNonce::create(unhex_array<16>(presence["nonce"])).value(),
                                ip_of(presence["address"]), presence["port"]};
  EXPECT_EQ(decode_home_for_host(unhex(presence["buffer"])).value(), HomeMessage(probe));
}

// Fixes the order of the framing checks: size, then identifier, then structure, then the number of
// variants.
TEST(HomeFraming, SizeBeforeIdentifierAndExactlyOneVariant) {
  // One byte over 16 * 1024. The identifier is wrong as well, so the size error proves that the
  // size is checked first. After the cut to 100 bytes the same wrong identifier is still in place
  // and becomes the reported fault.
  Bytes oversized(16'385, 0);
  std::memcpy(oversized.data() + 4, "KMVP", 4);
  EXPECT_EQ(error_text(decode_home(oversized)), protocol_text("Home control frame exceeds hard limit"));
  oversized.resize(100);
  EXPECT_EQ(error_text(decode_home(oversized)), protocol_text("frame is not a Home control message"));
  // The identifier takes bytes 4 to 7, so a frame of 7 bytes is too short to hold it. It must be
  // refused without reading past the end.
  EXPECT_EQ(error_text(decode_home(Bytes{8, 0, 0, 0, 'K', 'M', 'V'})), protocol_text("frame is not a Home control message"));
  // The identifier is right but the root offset is 0xFFFFFFFF, far outside the 64 bytes. Only the
  // start of the text is compared, because the rest names the structural fault that was found.
  Bytes garbage(64, 0xFF);
  std::memcpy(garbage.data() + 4, "KMVC", 4);
  EXPECT_TRUE(error_text(decode_home(garbage)).starts_with(protocol_text("malformed Home control message: ")));

  // Two variants and none at all give the same error.
  RequestFields both;
  both.also_rejected = true;
  EXPECT_EQ(error_text(decode_home(build(both))), protocol_text("Home control message must contain exactly one variant"));
  flatbuffers::FlatBufferBuilder none;
  none.Finish(wire::CreateControlMessage(none), wire::ControlMessageIdentifier());
  EXPECT_EQ(error_text(decode_home(Bytes(none.GetBufferPointer(), none.GetBufferPointer() + none.GetSize()))),
            protocol_text("Home control message must contain exactly one variant"));
  // The same buffer is valid for decode_home, but the host side accepts only requests and probes.
  const Bytes acceptance = unhex(codec_vectors()["kmvc"]["home_accepted"][0]["buffer"]);
  EXPECT_EQ(error_text(decode_home_for_host(acceptance)), protocol_text("Home request variant is absent"));
}

// Each case changes the valid Initial request just enough to reach one refusal, or to show that a
// variation is still accepted.
TEST(HomeRequestDecode, RefusalsInOrder) {
  const auto with = [](auto change) {
    RequestFields f;
    change(f);
    return f;
  };
  const std::string inconsistent = "Home admission operation fields are inconsistent";
  const std::string unsupported = "Home control version or capabilities are unsupported";
  // The operation decides which fields may be set. Operation 1 takes no session, 2 needs one, 3
  // needs a session and a nonzero policy generation, and 5 takes neither a session nor file
  // sharing fields. Operation 5 with both sharing_hidden and a session reports the sharing error,
  // so that check comes first. For capabilities, supported 0x3F passes because it still contains
  // 0x1F, while 0x0F lacks bit 0x10 and fails.
  const std::pair<RequestFields, std::string> cases[] = {
      {RequestFields{}, "ok"},
      {with([](RequestFields& f) { f.kind = 1; }), "invalid Home request field set"},
      {with([](RequestFields& f) { f.root_password = "x"; }), "invalid Home request field set"},
      {with([](RequestFields& f) { f.presence_port = 443; }), "Home admission request carries presence fields"},
      {with([](RequestFields& f) { f.attempt_id.reset(); }), "Home attempt ID is absent"},
      {with([](RequestFields& f) { f.attempt_id = Bytes(15, 1); }), "Home attempt ID has invalid length"},
      {with([](RequestFields& f) { f.attempt_id = Bytes(16, 0); }), "HomeAttemptId is zero"},
      {with([](RequestFields& f) { f.operation = 6; }), "unknown Home operation"},
      {with([](RequestFields& f) { f.operation = 0; }), "unknown Home operation"},
      {with([](RequestFields& f) { f.mode = 3; }), "unknown Home mode"},
      {with([](RequestFields& f) { f.operation = 2; f.session_id = Bytes(8, 1); }), "Home session ID has invalid length"},
      {with([](RequestFields& f) { f.operation = 2; f.session_id = Bytes(16, 0); }), "HomeSessionId is zero"},
      {with([](RequestFields& f) { f.access_password = ""; }),
       "configuration error: Home access password must be 1-256 bytes without control characters"},
      {with([](RequestFields& f) { f.session_id = id_bytes(17); }), inconsistent},
      {with([](RequestFields& f) { f.operation = 2; }), inconsistent},
      {with([](RequestFields& f) { f.operation = 2; f.session_id = id_bytes(17); }), "ok"},
      {with([](RequestFields& f) { f.operation = 3; f.session_id = id_bytes(17); }), inconsistent},
      {with([](RequestFields& f) { f.operation = 3; f.session_id = id_bytes(17); f.known_policy_generation = 2; }), "ok"},
      {with([](RequestFields& f) { f.operation = 5; f.sharing_hidden = true; f.session_id = id_bytes(17); }),
       "Home probe carries file sharing fields"},
      {with([](RequestFields& f) { f.operation = 5; f.directory_revision = 1; }), "Home probe carries file sharing fields"},
      {with([](RequestFields& f) { f.operation = 5; f.session_id = id_bytes(17); }), inconsistent},
      {with([](RequestFields& f) { f.supported = 0x3F; }), "ok"},
      {with([](RequestFields& f) { f.required = 0x3F; }), unsupported},
      {with([](RequestFields& f) { f.supported = 0x0F; }), unsupported},
      {with([](RequestFields& f) { f.version = 2; }), unsupported},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [fields, expected] = cases[i];
    EXPECT_EQ(error_text(decode_home(build(fields))), expected == "ok" ? "ok" : protocol_text(expected)) << i;
  }
  // decode_home refuses version 2, but the host decoder lets it through and keeps the number. Code
  // that takes a request from decode_home_for_host must therefore check the version itself.
  RequestFields version_two;
  version_two.version = 2;
  EXPECT_EQ(error_text(decode_home_for_host(build(version_two))), "ok");
  EXPECT_EQ(std::get<values::HomeConnectRequest>(decode_home_for_host(build(version_two)).value()).version, 2);
}

// Uses the host decoder and starts from a valid probe, so each refusal comes from the changed
// field.
TEST(HomePresenceDecode, TargetsAndFieldSets) {
  const auto with = [](auto change) {
    RequestFields f = presence_fields();
    change(f);
    return f;
  };
  const std::string target = "Home presence target is invalid";
  const std::pair<RequestFields, std::string> cases[] = {
      {presence_fields(), "ok"},
      {with([](RequestFields& f) { f.presence_address = Bytes{127, 0, 0, 1}; }), target},
      {with([](RequestFields& f) { f.presence_address = Bytes{224, 0, 0, 251}; }), target},
      {with([](RequestFields& f) { f.presence_address = Bytes{0, 0, 0, 0}; }), target},
      {with([](RequestFields& f) { f.presence_address = Bytes{255, 255, 255, 255}; }), target},
      {with([](RequestFields& f) { f.presence_address = Bytes{240, 0, 0, 1}; }), "ok"},
      {with([](RequestFields& f) { f.presence_port = 0; }), "Home presence target is invalid"},
      {with([](RequestFields& f) { f.presence_address = Bytes(16, 1); }), "Home presence address has invalid length"},
      {with([](RequestFields& f) { f.presence_address.reset(); }), "Home presence address is absent"},
      {with([](RequestFields& f) { f.attempt_id = id_bytes(1); }), "invalid Home presence field set"},
      {with([](RequestFields& f) { f.mode = 1; }), "invalid Home presence field set"},
      {with([](RequestFields& f) { f.directory_revision = 1; }), "invalid Home presence field set"},
      {with([](RequestFields& f) { f.version = 0; }), "Home control version or capabilities are unsupported"},
      {with([](RequestFields& f) { f.session_id.reset(); }), "Home session ID is absent"},
      {with([](RequestFields& f) { f.presence_nonce = Bytes(16, 0); }), "HomePresenceNonce is zero"},
      {with([](RequestFields& f) { f.presence_nonce = Bytes(4, 1); }), "Home presence nonce has invalid length"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [fields, expected] = cases[i];
    EXPECT_EQ(error_text(decode_home_for_host(build(fields))), expected == "ok" ? "ok" : protocol_text(expected)) << i;
  }
}

// The encoder reports the same texts as decode_home, so a faulty request fails before it is sent.
TEST(HomeRequestEncode, RefusesWhatItCouldNotDecode) {
  values::HomeConnectRequest request = request_from(codec_vectors()["kmvc"]["home_requests"][0]);
  request.supported_capabilities = 0x0F;
  EXPECT_EQ(error_text(encode_home_request(request)),
            protocol_text("Home control version or capabilities are unsupported"));
  // Restored first, so that the added session is the only fault left. The first golden request
  // must be of an operation that forbids a session, or this would not be refused.
  request.supported_capabilities = 0x1F;
  request.session_id = values::HomeSessionId::create(unhex_array<16>(codec_vectors()["kmvc"]["presence"]["session_id"])).value();
  EXPECT_EQ(error_text(encode_home_request(request)), protocol_text("Home admission operation fields are inconsistent"));
}

}  // namespace
}  // namespace mesh_vpn::control::home
