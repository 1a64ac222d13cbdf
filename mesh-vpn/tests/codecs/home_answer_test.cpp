// Home acceptances and rejections: golden buffers, the route codec, DNS observations and the
// rejection reason matrix.

#include "codec_fixtures.hpp"
#include "mesh_vpn/control/home.hpp"
#include "mesh_vpn/control/rejection.hpp"
#include "mesh_vpn/control/route_codec.hpp"
#include "mesh_vpn/home/policy.hpp"

// The cases name only the fields they set (g++ 12 warns about the others even when they have
// default initialisers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mesh_vpn::control::home {
namespace {

using testing::codec_vectors;
using testing::error_text;
using testing::ip_of;
using testing::net_of;
using testing::protocol_text;
using testing::unhex;
using testing::unhex_array;
using values::HomeRejectionReason;
using Kind = HomeRejectionReason::Kind;
using Bytes = std::vector<std::uint8_t>;

// Keeps the order and any duplicates of the JSON list, because the golden comparison is byte for
// byte and the encoder must see the routes as the vector lists them. An empty list gives an empty
// vector.
std::vector<platform::net::IpNet> nets_of(const nlohmann::json& texts) {
  std::vector<platform::net::IpNet> out;
  for (const auto& text : texts) out.push_back(net_of(text));
  return out;
}

// Builds the message that a golden vector describes, so that one value can be compared with both
// the encoder's output and the decoder's result. The text choices are two-way: any dns other than
// "StrictHome" becomes wire value 3, and any mode other than "HomeOnly" becomes HomeInternet. A
// vector with a third name would therefore be read as the fallback without an error, so extend the
// mapping together with the vectors.
HomeAcceptedMessage accepted_from(const nlohmann::json& a) {
  std::vector<platform::net::IpAddr> dns;
  for (const auto& text : a["virtual_dns"]) dns.push_back(ip_of(text));
  // The policy is initialised by position, so its values must follow the member order of the
  // policy type; the empty braces leave the fourth member at its default.
  HomeAcceptedMessage out{
      .admission = {
          .host_name = a["host_name"].is_null() ? std::nullopt : std::optional<std::string>(a["host_name"]),
          .policy = {values::share_networks(nets_of(a["routes"])), values::share_networks(nets_of(a["home_networks"])),
                     values::share_addresses(dns), {}, values::HomePolicyGeneration::create(a["policy_generation"]).value(),
                     dns_from_wire(a["dns"] == "StrictHome" ? 1 : 3).value(),
                     a["mode"] == "HomeOnly" ? values::HomeConnectionMode::HomeOnly : values::HomeConnectionMode::HomeInternet},
          .session_id = values::HomeSessionId::create(unhex_array<16>(a["session_id"])).value(),
          .attempt_id = values::HomeAttemptId::create(unhex_array<16>(a["attempt_id"])).value(),
          .tunnel_ipv6 = ip_of(a["tunnel_ipv6"]),
          .tunnel_ip = ip_of(a["tunnel_ip"]),
          .directory_available = a["directory_available"],
      },
  };
  // A null entry leaves the optional empty, which is a different state from a refusal. Every text
  // other than "Available" is taken as the HostLanOnly refusal.
  if (!a["internet"].is_null()) {
    out.internet = a["internet"] == "Available" ? values::HomeInternetAccess::available()
                                                : values::HomeInternetAccess::refused(values::HomeInternetRefusal::HostLanOnly);
  }
  // A null observation leaves the field unset, so the encoder is called with no observation at all
  // rather than with one full of zeros.
  if (const auto& o = a["observation"]; !o.is_null()) {
    values::HomeDnsObservation observation;
    observation.sequence = o["sequence"];
    observation.query_ordinal = o["query_ordinal"];
    observation.transport = o["transport"] == "UdpAndTcp" ? values::HomeResolverTransport::UdpAndTcp
                                                          : values::HomeResolverTransport::UdpOnly;
    observation.result.failed = o["failed"];
    // Failure and response code stay unset when the vector has null. Writing 0 instead would be a
    // different value and would break the equality with the decoded message.
    if (!o["failure"].is_null()) observation.result.failure = o["failure"].get<std::uint8_t>();
    if (!o["response_code"].is_null()) observation.result.response_code = o["response_code"].get<std::uint16_t>();
    observation.age = values::ObservationAge::from_milliseconds(o["age_millis"]);
    out.observation = observation;
  }
  return out;
}

// The reason is made by the codec's own rejection_from_wire, so by itself it proves nothing about
// the mapping. The golden test closes that gap by comparing its debug text with the reason spelled
// out in the vector.
HomeRejection rejection_from(const nlohmann::json& r) {
  auto reason = rejection::rejection_from_wire(r["wire_reason"], r["wire_access_denial"], r["wire_home_internet"]).value();
  std::optional<values::HomeSessionId> current;
  if (!r["current_session_id"].is_null()) current = values::HomeSessionId::create(unhex_array<16>(r["current_session_id"])).value();
  return {r["message"], values::HomeAttemptId::create(unhex_array<16>(r["attempt_id"])).value(), reason, current,
          r["policy_generation"]};
}

// Each vector is checked in both directions: encoding must give the golden bytes and decoding
// those bytes must give the same message. Byte equality is stricter than a round trip, since a
// FlatBuffer's layout depends on the order in which strings, vectors and tables are created.
// Reordering those steps in the encoder fails here even when the result still decodes.
TEST(HomeAnswerGolden, EncodesTheSameBytesAndDecodesBack) {
  for (const auto& vector : codec_vectors()["kmvc"]["home_accepted"]) {
    const HomeAcceptedMessage message = accepted_from(vector);
    const Bytes golden = unhex(vector["buffer"]);
    EXPECT_EQ(encode_home_accepted_parts(message.admission, message.observation, message.internet).value(), golden)
        << vector["name"];
    auto decoded = decode_home(golden);
    // The assertion has to come before the dereference below: it leaves the test on an error,
    // where there is no decoded message to read.
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(std::get<HomeAcceptedMessage>(*decoded), message) << vector["name"];
    // The decoder must hand over a policy whose route index is already built. This is asserted
    // separately, so the result does not depend on whether the equality above takes the index into
    // account.
    EXPECT_TRUE(std::get<HomeAcceptedMessage>(*decoded).admission.policy.route_index.is_built());
  }
  for (const auto& vector : codec_vectors()["kmvc"]["home_rejected"]) {
    const HomeRejection rejection = rejection_from(vector);
    // Compares with text stored in the vector, which catches a reason that is mapped wrongly in
    // the same way by both encoder and decoder.
    EXPECT_EQ(values::debug_string(rejection.reason), vector["reason"]);
    const Bytes golden = unhex(vector["buffer"]);
    EXPECT_EQ(encode_home_rejected(rejection).value(), golden) << vector["name"];
    EXPECT_EQ(decode_home(golden).value(), HomeMessage(rejection)) << vector["name"];
  }
}

// Pins both sides of the table limit: 64 route tables decode, 65 fail. The failure is reported as
// a malformed message with too many tables, not as "Home route limit exceeded", so the structural
// check stops such a buffer before the route count is judged. That is why the route limit itself
// is tested on decode_routes directly, in HomeRoutes below.
TEST(HomeAnswerGolden, RouteTablesAtTheVerifierLimit) {
  const auto& k = codec_vectors()["kmvc"];
  EXPECT_EQ(error_text(decode_home(unhex(k["home_accepted_64_route_tables"]))), "ok");
  EXPECT_EQ(error_text(decode_home(unhex(k["home_accepted_65_route_tables"]))),
            protocol_text("malformed Home control message: record has too many tables"));
}

// Returns the octets as a plain vector rather than a fixed array, so that a case can cut the
// address short and send a wrong length. The text must be an IPv6 address.
Bytes v6_bytes(const std::string& text) {
  const auto octets = ip_of(text).v6_octets();
  return {octets.begin(), octets.end()};
}

// An acceptance built field by field, starting from the first golden one.
struct AcceptedFields {
  // Root message kind. An acceptance goes with 1, while the rejection built further down uses 2;
  // kind 0 with an acceptance is refused.
  std::uint8_t kind = 1;
  std::uint32_t tunnel_ip = (10u << 24) | (77u << 16) | 9u;
  std::optional<Bytes> tunnel_ipv6 = v6_bytes("fd3a:51c8:92b4::9");
  std::optional<std::string> message;
  std::uint16_t version = 1;
  // The five low bits. Setting one more, 0x3F, makes the acceptance invalid.
  std::uint64_t capabilities = 0x1F;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> routes = {{0xC0A80100u, 24}, {0x0A4D0001u, 32}};
  // The host route for the IPv6 virtual DNS address. Without it the strict Home-only policy is
  // refused.
  std::vector<std::pair<Bytes, std::uint8_t>> ipv6_routes = {
      {v6_bytes("fd3a:51c8:92b4::1"), 128}};
  std::uint32_t virtual_dns_ipv4 = 0x0A4D0001u;
  std::optional<Bytes> virtual_dns_ipv6 =
      v6_bytes("fd3a:51c8:92b4::1");
  // Must not be 0, which the decoder refuses as a policy generation.
  std::uint64_t generation = 7;
  std::uint8_t mode = 1;
  std::uint8_t dns = 1;
  std::optional<std::string> host_name;
  // With 0 no observation is read, and the observation fields that follow have no effect on the
  // result. Cases about those fields must set this to 1 first.
  std::uint8_t observation_version = 0;
  std::uint8_t transport = 1;
  std::uint8_t outcome = 1;
  std::uint8_t failure = 0;
  // 0xFFFF stands for "no response code" and decodes to an empty optional. A real code such as 3
  // is kept apart from it.
  std::uint16_t response_code = 0xFFFF;
  // Sequence numbers start at 1 here because 0 makes an observation inconsistent.
  std::uint64_t sequence = 1;
  std::uint8_t home_internet = 0;
};

// Writes the fields straight through the generated builders, bypassing encode_home_accepted_parts,
// because that encoder refuses many of the states these cases need. FlatBuffers does not allow a
// string, vector or table to be started while another table is open, so all children are created
// first and the two enclosing tables last.
Bytes build(const AcceptedFields& f) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<wire::Ipv4Route>> v4;
  for (const auto& [address, prefix] : f.routes) v4.push_back(wire::CreateIpv4Route(b, address, prefix));
  std::vector<flatbuffers::Offset<wire::Ipv6Route>> v6;
  for (const auto& [address, prefix] : f.ipv6_routes) v6.push_back(wire::CreateIpv6Route(b, b.CreateVector(address), prefix));
  // An empty list gives offset 0, which leaves the field out of the table instead of writing an
  // empty vector. The same convention makes an unset optional below an absent field.
  const auto r4 = v4.empty() ? 0 : b.CreateVector(v4);
  const auto r6 = v6.empty() ? 0 : b.CreateVector(v6);
  // Fixed, nonzero IDs of the full 16 bytes, different from each other, so that the ID checks
  // never decide the outcome of a case.
  const auto attempt = b.CreateVector(Bytes(16, 1));
  const auto session = b.CreateVector(Bytes(16, 2));
  const auto dns6 = f.virtual_dns_ipv6 ? b.CreateVector(*f.virtual_dns_ipv6) : 0;
  const auto host = f.host_name ? b.CreateString(*f.host_name) : 0;
  // The casts let numbers with no matching enumerator, such as DNS policy 4 or transport 9, reach
  // the decoder. The arguments are positional and many are integers, so a swapped pair could
  // compile unnoticed; keep them in schema order.
  const auto accepted = wire::CreateHomeAccepted(
      b, f.version, f.capabilities, attempt, session, static_cast<wire::HomeConnectionMode>(f.mode),
      static_cast<wire::HomeDnsPolicyKind>(f.dns), f.generation, r4, r6, f.virtual_dns_ipv4, dns6,
      f.observation_version, f.sequence, 1, static_cast<wire::HomeDnsTransport>(f.transport),
      static_cast<wire::HomeDnsOutcome>(f.outcome), static_cast<wire::HomeDnsFailure>(f.failure), f.response_code, 0, 0,
      0, static_cast<wire::HomeInternetAccess>(f.home_internet), host, false);
  const auto tunnel = f.tunnel_ipv6 ? b.CreateVector(*f.tunnel_ipv6) : 0;
  const auto message = f.message ? b.CreateString(*f.message) : 0;
  // The file identifier is required: without it decode_home would stop at the framing check and
  // never look at the fields under test.
  b.Finish(wire::CreateControlMessage(b, f.kind, f.tunnel_ip, 0, 0, message, tunnel, 0, 0, accepted),
           wire::ControlMessageIdentifier());
  // The finished data starts at GetBufferPointer, not at the start of the builder's storage. It is
  // copied because the builder is destroyed on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Each case begins with a valid acceptance and changes just what is needed to trigger one refusal,
// so the error text shows which check fired. The unchanged first case proves that the starting
// point decodes; without it, a refusal could come from the defaults.
TEST(HomeAcceptedDecode, RefusalsInOrder) {
  const auto with = [](auto change) {
    AcceptedFields f;
    change(f);
    return f;
  };
  const std::pair<AcceptedFields, std::string> cases[] = {
      {AcceptedFields{}, "ok"},
      {with([](AcceptedFields& f) { f.capabilities = 0x3F; }), "invalid Home accepted field set"},
      {with([](AcceptedFields& f) { f.message = "hi"; }), "invalid Home accepted field set"},
      {with([](AcceptedFields& f) { f.kind = 0; }), "invalid Home accepted field set"},
      {with([](AcceptedFields& f) { f.version = 2; }), "invalid Home accepted field set"},
      {with([](AcceptedFields& f) { f.tunnel_ipv6.reset(); }), "tunnel IPv6 is absent"},
      {with([](AcceptedFields& f) { f.tunnel_ip = 0; }), "invalid Home tunnel addresses"},
      {with([](AcceptedFields& f) { f.routes[0] = {0xC0A80109u, 24}; }), "noncanonical Home route"},
      {with([](AcceptedFields& f) { f.routes[0] = {0xC0A80100u, 33}; }), "invalid Home route: invalid IP prefix length"},
      {with([](AcceptedFields& f) { f.routes.push_back(f.routes[0]); }), "duplicate Home route"},
      {with([](AcceptedFields& f) { f.ipv6_routes[0].first.resize(8); }), "Home IPv6 route has invalid length"},
      {with([](AcceptedFields& f) { f.virtual_dns_ipv6 = Bytes(4, 1); }), "virtual DNS IPv6 has invalid length"},
      {with([](AcceptedFields& f) { f.generation = 0; }), "configuration error: Home policy generation must be nonzero"},
      {with([](AcceptedFields& f) { f.mode = 0; }), "unknown Home mode"},
      {with([](AcceptedFields& f) { f.dns = 4; }), "unknown Home DNS policy"},
      {with([](AcceptedFields& f) { f.ipv6_routes.clear(); }), "strict Home-only policy lacks virtual DNS host routes"},
      {with([](AcceptedFields& f) { f.dns = 2; }), "current-network DNS cannot have tunnel endpoints"},
      {with([](AcceptedFields& f) { f.host_name = std::string(49, 'h'); }), "configuration error: Home display name is invalid"},
      {with([](AcceptedFields& f) { f.observation_version = 2; f.transport = 9; }), "ok"},
      {with([](AcceptedFields& f) { f.observation_version = 1; f.transport = 3; }), "invalid Home DNS observation"},
      {with([](AcceptedFields& f) { f.observation_version = 1; f.failure = 5; }), "invalid Home DNS observation"},
      {with([](AcceptedFields& f) { f.observation_version = 1; f.response_code = 3; }), "ok"},
      {with([](AcceptedFields& f) { f.observation_version = 1; f.outcome = 2; f.failure = 4; f.response_code = 3; }),
       "Home DNS observation is inconsistent"},
      {with([](AcceptedFields& f) { f.observation_version = 1; f.sequence = 0; }), "Home DNS observation is inconsistent"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [fields, expected] = cases[i];
    // The cases have no names, so the index is printed on a failure. "ok" is compared as it
    // stands, while other texts are passed through protocol_text first.
    EXPECT_EQ(error_text(decode_home(build(fields))), expected == "ok" ? "ok" : protocol_text(expected)) << i;
  }
  // Value 9 is unknown and decodes to an empty optional, just like 0. An unfamiliar value thus
  // loses the detail but not the whole acceptance.
  const std::pair<std::uint8_t, std::optional<values::HomeInternetAccess>> internet[] = {
      {0, std::nullopt}, {1, values::HomeInternetAccess::available()},
      {2, values::HomeInternetAccess::refused(values::HomeInternetRefusal::HostLanOnly)}, {9, std::nullopt}};
  for (const auto& [wire_value, expected] : internet) {
    auto decoded = decode_home(build(with([&](AcceptedFields& f) { f.home_internet = wire_value; })));
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(std::get<HomeAcceptedMessage>(decoded.value()).internet, expected);
  }
  // The response code keeps its default 0xFFFF here, so a failed observation without a code is
  // valid and the marker must not leak out as the number 65535.
  auto no_code = decode_home(build(with([](AcceptedFields& f) { f.observation_version = 1; f.outcome = 2; f.failure = 1; })));
  ASSERT_TRUE(no_code) << error_text(no_code);
  EXPECT_EQ(std::get<HomeAcceptedMessage>(no_code.value()).observation->result.response_code, std::nullopt);
}

// The encoder applies the same rules as the decoder and reports them with the same texts, so a bad
// message fails at the sender. Each bad message is a copy of the first golden acceptance with one
// field changed.
TEST(HomeAcceptedEncode, RefusesWhatAReceiverWouldRefuse) {
  const HomeAcceptedMessage good = accepted_from(codec_vectors()["kmvc"]["home_accepted"][0]);
  HomeAcceptedMessage bad_tunnel = good;
  // Only the IPv6 address changes, to one ending in a. The IPv4 address stays, and the pair is
  // then refused.
  bad_tunnel.admission.tunnel_ipv6 = ip_of("fd3a:51c8:92b4::a");
  HomeAcceptedMessage bad_name = good;
  bad_name.admission.host_name = "tab\tname";
  HomeAcceptedMessage bad_policy = good;
  bad_policy.admission.policy.mode = values::HomeConnectionMode::HomeInternet;
  HomeAcceptedMessage old_observation = good;
  // The first golden acceptance must carry an observation, since this writes through the optional
  // without a check. The age gets the largest 64-bit value in its first member, which the encoder
  // must refuse instead of wrapping or cutting it.
  old_observation.observation->age = {~std::uint64_t{0}, 0};
  const std::pair<HomeAcceptedMessage, std::string> cases[] = {
      {bad_tunnel, "invalid Home tunnel addresses"},
      {bad_name, "configuration error: Home display name is invalid"},
      {bad_policy, "Home internet policy requires both default routes"},
      {old_observation, "Home DNS observation is inconsistent"},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(error_text(encode_home_accepted_parts(message.admission, message.observation, message.internet)),
              protocol_text(expected));
  }
  // Without an observation no observation field is written, so its version reads 0.
  auto encoded = encode_home_accepted_parts(good.admission, std::nullopt, std::nullopt).value();
  EXPECT_EQ(std::get<HomeAcceptedMessage>(decode_home(encoded).value()).observation, std::nullopt);
}

// A denial detail belongs to reason 4 only and an internet detail to reason 2 only; elsewhere they
// are errors, unless the reason itself is unknown, as in 40/9/0. Unknown details are treated
// differently: denial 7 turns the whole reason into Unrecognized, while internet value 3 is
// dropped and leaves UnsupportedMode. For 2/1/2 the denial error wins, although the internet
// detail would be valid alone.
TEST(HomeRejectionMatrix, WireValuesToReasons) {
  struct Case {
    std::uint8_t reason, denial, internet;
    std::string expected;  // the debug form, or an error text
  };
  const Case cases[] = {
      {1, 0, 0, "UpdateRequired"}, {2, 0, 0, "UnsupportedMode"}, {2, 0, 2, "HomeInternetRefused(HostLanOnly)"},
      {3, 0, 0, "UnsupportedBackend"}, {4, 0, 0, "AccessDenied(None)"}, {4, 1, 0, "AccessDenied(Some(DeviceNotAllowed))"},
      {4, 2, 0, "AccessDenied(Some(AuthenticationFailed))"}, {4, 4, 0, "AccessDenied(Some(PolicyPending))"},
      {4, 5, 0, "AccessDenied(Some(HostNotLinked))"}, {4, 3, 0, "Unrecognized"}, {4, 7, 0, "Unrecognized"},
      {5, 0, 0, "InvalidPolicy"}, {6, 0, 0, "StalePolicy"}, {7, 0, 0, "StaleSession"}, {8, 0, 0, "InvalidRenewal"},
      {9, 0, 0, "ReconnectRequired"}, {10, 0, 0, "AddressCapacity"}, {11, 0, 0, "Busy"}, {12, 0, 0, "PasswordRequired"},
      {13, 0, 0, "PasswordRejected"}, {0, 0, 0, "Unrecognized"}, {40, 9, 0, "Unrecognized"}, {40, 0, 2, "Unrecognized"},
      {2, 0, 3, "UnsupportedMode"},
      {1, 1, 0, "Home access denial detail requires an access-denied rejection"},
      {2, 1, 2, "Home access denial detail requires an access-denied rejection"},
      {9, 0, 2, "Home internet detail requires an unsupported-mode rejection"},
      {4, 0, 1, "Home internet detail requires an unsupported-mode rejection"},
      {2, 0, 1, "Home internet refusal cannot report available internet"},
  };
  for (const Case& c : cases) {
    auto reason = rejection::rejection_from_wire(c.reason, c.denial, c.internet);
    // One column serves both outcomes. If a case that should fail succeeds, its debug form is
    // compared with the error text and the test still fails, so no separate success flag is
    // needed.
    EXPECT_EQ(reason ? values::debug_string(*reason) : to_string(reason.error()),
              reason ? c.expected : protocol_text(c.expected))
        << int(c.reason) << "/" << int(c.denial) << "/" << int(c.internet);
    // Only reasons that keep all their wire values can be compared after the way back.
    // Unrecognized cannot be sent, and internet value 3 was dropped in decoding, so 2/0/3 could
    // not come back as 3.
    if (reason && reason->kind() != Kind::Unrecognized && c.internet != 3) {
      const auto wire_reason = rejection::rejection_to_wire(*reason).value();
      EXPECT_EQ(std::tuple(wire_reason.reason, wire_reason.access_denial, wire_reason.home_internet),
                std::tuple(c.reason, c.denial, c.internet));
    }
  }
}

// Checks the same rules from both sides: first through the encoder, then with hand-built buffers
// through the decoder.
TEST(HomeRejection, MetadataAndTextRulesBothWays) {
  // The presence vector's nonce serves as an attempt ID here; the test only needs 16 bytes that
  // are not all zero.
  const auto attempt = values::HomeAttemptId::create(unhex_array<16>(codec_vectors()["kmvc"]["presence"]["nonce"])).value();
  const auto session = values::HomeSessionId::create(unhex_array<16>(codec_vectors()["kmvc"]["presence"]["session_id"])).value();
  const auto reason = [](Kind kind) { return HomeRejectionReason::plain(kind); };
  // ReconnectRequired and StalePolicy both need a current session and a nonzero policy generation,
  // and each case removes one of the two. The message must not be empty, and 513 bytes is too
  // long. Unrecognized is refused although its metadata is complete.
  const std::pair<HomeRejection, std::string> cases[] = {
      {{"reconnect", attempt, reason(Kind::ReconnectRequired), session, 3}, "ok"},
      {{"reconnect", attempt, reason(Kind::ReconnectRequired), std::nullopt, 3}, "Home rejection metadata is inconsistent"},
      {{"reconnect", attempt, reason(Kind::ReconnectRequired), session, 0}, "Home rejection metadata is inconsistent"},
      {{"stale", attempt, reason(Kind::StalePolicy), std::nullopt, 4}, "Home rejection metadata is inconsistent"},
      {{"stale", attempt, reason(Kind::StalePolicy), session, 0}, "Home rejection metadata is inconsistent"},
      {{"", attempt, reason(Kind::Busy), std::nullopt, 0}, "Home rejection message is invalid"},
      {{std::string(513, 'm'), attempt, reason(Kind::Busy), std::nullopt, 0}, "Home rejection message is invalid"},
      {{"who", attempt, reason(Kind::Unrecognized), session, 9}, "an unrecognized Home rejection cannot be sent"},
  };
  for (const auto& [rejection, expected] : cases) {
    EXPECT_EQ(error_text(encode_home_rejected(rejection)), expected == "ok" ? "ok" : protocol_text(expected));
  }

  // Received rejections, built by hand so that they can break the rules.
  const auto received = [&](std::optional<std::string> message, std::uint8_t wire_reason, bool with_session,
                            std::uint64_t generation, std::uint32_t tunnel_ip) {
    flatbuffers::FlatBufferBuilder b;
    const auto attempt_id = b.CreateVector(attempt.bytes().data(), 16);
    const auto current = with_session ? b.CreateVector(session.bytes().data(), 16) : 0;
    const auto rejected = wire::CreateHomeRejected(b, attempt_id, wire_reason, current, generation);
    const auto text = message ? b.CreateString(*message) : 0;
    b.Finish(wire::CreateControlMessage(b, 2, tunnel_ip, 0, 0, text, 0, 0, 0, 0, rejected),
             wire::ControlMessageIdentifier());
    return error_text(decode_home(Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize())));
  };
  EXPECT_EQ(received("ok", 40, true, 9, 0), "ok");  // an unknown reason may carry anything
  // An empty message and an absent one give the same error, so a sender cannot avoid the text by
  // leaving the field out.
  EXPECT_EQ(received("", 11, false, 0, 0), protocol_text("Home response message is invalid"));
  EXPECT_EQ(received(std::nullopt, 11, false, 0, 0), protocol_text("Home response message is invalid"));
  // A rejection grants no address, so a nonzero tunnel address breaks the field set even with a
  // good reason and message.
  EXPECT_EQ(received("busy", 11, false, 0, 1), protocol_text("invalid Home rejected field set"));
  EXPECT_EQ(received("stale", 6, false, 4, 0), protocol_text("Home rejection metadata is inconsistent"));
  EXPECT_EQ(received("again", 9, false, 4, 0), protocol_text("Home rejection metadata is inconsistent"));
}

// Calls the route codec directly on a bare HomeAccepted table, which is how the route limit can be
// reached without the table limit of decode_home stopping the buffer first.
TEST(HomeRoutes, DecodeLimitAndEncodeCanonicalForm) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<wire::Ipv4Route>> v4;
  for (std::uint32_t i = 0; i < 64; ++i) v4.push_back(wire::CreateIpv4Route(b, 0xC0A80000u + i, 32));
  std::vector<flatbuffers::Offset<wire::Ipv6Route>> v6 = {wire::CreateIpv6Route(b, b.CreateVector(Bytes(16, 0xFD)), 128)};
  const auto r4 = b.CreateVector(v4);
  const auto r6 = b.CreateVector(v6);
  const auto root = wire::CreateHomeAccepted(b, 0, 0, 0, 0, wire::HomeConnectionMode::Unset,
                                             wire::HomeDnsPolicyKind::Unset, 0, r4, r6);
  b.Finish(root);
  const auto* table = flatbuffers::GetRoot<wire::HomeAccepted>(b.GetBufferPointer());
  // The limit covers both families together: 64 IPv4 routes plus one IPv6 route make 65 and fail,
  // while the same 64 alone pass. A null vector, which is how an absent field reads, counts as no
  // routes.
  EXPECT_EQ(error_text(decode_routes(table->routes(), table->ipv6_routes())), protocol_text("Home route limit exceeded"));
  EXPECT_EQ(decode_routes(table->routes(), nullptr).value().size(), 64u);
  EXPECT_EQ(decode_routes(nullptr, nullptr).value().size(), 0u);

  // The encoder writes the network address: an admitted route 10.77.0.9/24 goes out as 10.77.0.0.
  flatbuffers::FlatBufferBuilder e;
  // A route with host bits would be refused by the decoder as noncanonical, so the encoder has to
  // clear them before sending.
  const std::vector<platform::net::IpNet> routes = {net_of("10.77.0.9/24")};
  const auto [ipv4, ipv6] = route_codec::encode_routes(e, routes);
  // With no IPv6 route there is no vector to write, and the result stays empty so that the caller
  // leaves the field out.
  EXPECT_FALSE(ipv6);
  const auto home = wire::CreateHomeAccepted(e, 0, 0, 0, 0, wire::HomeConnectionMode::Unset,
                                             wire::HomeDnsPolicyKind::Unset, 0, *ipv4);
  e.Finish(home);
  const auto* written = flatbuffers::GetRoot<wire::HomeAccepted>(e.GetBufferPointer());
  EXPECT_EQ(written->routes()->Get(0)->address(), (10u << 24) | (77u << 16));
}

}  // namespace
}  // namespace mesh_vpn::control::home
