// The classic KMVC path: golden buffers, the receive gate, classification and every refusal.

#include "codec_fixtures.hpp"
#include "mesh_vpn/control.hpp"
#include "mesh_vpn/control/classic.hpp"

// The cases name only the fields they set (g++ 12 warns about the others even when they have
// default initialisers).
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mesh_vpn::control {
namespace {

using testing::codec_vectors;
using testing::error_text;
using testing::ip_of;
using testing::protocol_text;
using testing::unhex;

// A classic ControlMessage with the fields the case sets.
struct ClassicFields {
  // The cases use 0 for a request, 1 for an accepted response, 2 for a rejected one and 3 as an
  // unknown kind.
  std::uint8_t kind = 0;
  std::uint32_t tunnel_ip = 0;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> routes;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint8_t>> ipv6_routes;  // empty address: none
  // Unset leaves the field out of the buffer, while an empty string is written as present but
  // empty.
  std::optional<std::string> password;
  std::optional<std::string> message;
  std::optional<std::vector<std::uint8_t>> tunnel_ipv6;
  bool home_request = false;
};

// Writes the fields straight into a FlatBuffer without any checks, so the tests can reach messages
// the encoders refuse. Strings, vectors and nested tables are finished before CreateControlMessage
// opens the outer table, because FlatBuffers does not allow building one object inside another. A
// zero offset means the field is left out.
std::vector<std::uint8_t> build(const ClassicFields& f) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<wire::Ipv4Route>> v4;
  for (const auto& [address, prefix] : f.routes) v4.push_back(wire::CreateIpv4Route(b, address, prefix));
  std::vector<flatbuffers::Offset<wire::Ipv6Route>> v6;
  for (const auto& [address, prefix] : f.ipv6_routes) {
    v6.push_back(wire::CreateIpv6Route(b, address.empty() ? 0 : b.CreateVector(address), prefix));
  }
  const auto r4 = f.routes.empty() ? 0 : b.CreateVector(v4);
  const auto r6 = f.ipv6_routes.empty() ? 0 : b.CreateVector(v6);
  const auto password = f.password ? b.CreateString(*f.password) : 0;
  const auto message = f.message ? b.CreateString(*f.message) : 0;
  const auto tunnel = f.tunnel_ipv6 ? b.CreateVector(*f.tunnel_ipv6) : 0;
  const auto home = f.home_request ? wire::CreateHomeRequest(b) : 0;
  b.Finish(wire::CreateControlMessage(b, f.kind, f.tunnel_ip, r4, password, message, tunnel, r6, home),
           wire::ControlMessageIdentifier());
  // Copies the bytes out, since the builder frees its memory on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<std::uint8_t> octets_of(const std::string& text) {
  const auto octets = ip_of(text).v6_octets();
  return {octets.begin(), octets.end()};
}

const std::vector<std::uint8_t> V6_ANY(16, 0);
constexpr std::uint32_t TUNNEL_5 = (10u << 24) | (77u << 16) | 5u;

// The accepted and rejected buffers are checked in both directions; the request is only decoded.
// The free decode function names the class of a message, while classic::decode returns its
// contents.
TEST(ClassicGolden, EncodersMatchAndDecodersRead) {
  const auto& k = codec_vectors()["kmvc"];
  const auto accepted = unhex(k["classic_accepted"]["buffer"]);
  // The IPv6 address comes first here, but IPv4 comes first in Accepted.
  EXPECT_EQ(classic::encode_accepted(ip_of("fd3a:51c8:92b4::5"), ip_of("10.77.0.5")).value(), accepted);
  EXPECT_EQ(classic::decode(accepted).value(),
            classic::Message(classic::Accepted{ip_of("10.77.0.5"), ip_of("fd3a:51c8:92b4::5")}));
  EXPECT_EQ(decode(accepted).value(), ControlClass::ClassicResponse);

  const auto rejected = unhex(k["classic_rejected"]["buffer"]);
  const std::string message = k["classic_rejected"]["message"];
  EXPECT_EQ(encode_rejected(message).value(), rejected);
  EXPECT_EQ(classic::decode(rejected).value(), classic::Message(classic::Rejected{message}));

  const auto request = unhex(k["classic_request"]["buffer"]);
  EXPECT_EQ(decode(request).value(), ControlClass::ClassicRequest);
  // Three layers come off: the result, the optional that is empty for foreign buffers, and the
  // variant of message types.
  const auto decoded = std::get<classic::ConnectRequest>(*classic::decode(request).value());
  EXPECT_EQ(decoded.routes,
            (std::vector<platform::net::IpNet>{testing::net_of("0.0.0.0/0"), testing::net_of("::/0")}));
  EXPECT_EQ(decoded.password.expose(), "hunter2");
}

TEST(ClassicGate, IdentifierFirstThenSizeThenVerifier) {
  // At 20,000 bytes this is over the size limit, yet its foreign identifier gets it passed over
  // rather than refused, which shows that the identifier is read before the size.
  std::vector<std::uint8_t> other(20'000, 0);
  // A FlatBuffers identifier occupies bytes 4 to 7, after the root offset; the seven-byte buffer
  // below is too short to hold one.
  std::memcpy(other.data() + 4, "KMVP", 4);
  EXPECT_EQ(classic::decode(other).value(), std::nullopt);
  EXPECT_EQ(decode(other).value(), ControlClass::NotControl);
  EXPECT_EQ(classic::decode(std::vector<std::uint8_t>{0, 0, 0, 0, 'K', 'M', 'V'}).value(), std::nullopt);

  // One byte over the 16,384 limit. Cut to exactly the limit, the same buffer passes the size
  // check and fails in the verifier instead.
  std::vector<std::uint8_t> oversized(16'385, 0);
  std::memcpy(oversized.data() + 4, "KMVC", 4);
  EXPECT_EQ(error_text(classic::decode(oversized)), protocol_text("VPN control message exceeds hard limit"));
  oversized.resize(16'384);
  EXPECT_TRUE(error_text(classic::decode(oversized)).starts_with(protocol_text("malformed VPN control message: ")));

  // These buffers are well formed, so the refusal comes from the extra home field. The first has
  // no routes either, yet the home field is what gets reported, not the missing routes.
  EXPECT_EQ(error_text(classic::decode(build({.home_request = true}))),
            protocol_text("extended VPN control message requires a typed decoder"));
  EXPECT_EQ(error_text(decode(build({.routes = {{0, 0}}, .home_request = true}))),
            protocol_text("extended VPN control message requires a typed decoder"));
}

TEST(ClassicGate, RouteLimitsAtTheVerifierEdge) {
  const auto& k = codec_vectors()["kmvc"];
  // With 65 routes the buffer still passes the verifier and meets the route limit, worded
  // differently by the two decoders. One route more and the verifier's table count stops it first.
  const auto routes_65 = unhex(k["classic_request_65_routes"]);
  EXPECT_EQ(error_text(decode(routes_65)), protocol_text("VPN connection request exceeds its route limit"));
  EXPECT_EQ(error_text(classic::decode(routes_65)), protocol_text("VPN connection requires 1-64 routes"));
  const auto routes_66 = unhex(k["classic_request_66_routes"]);
  EXPECT_EQ(error_text(decode(routes_66)), protocol_text("malformed VPN control message: record has too many tables"));
  ClassicFields sixty_four;
  // 63 IPv4 routes and one IPv6 route make 64, the most allowed, so the limit counts both families
  // together.
  sixty_four.routes.assign(63, {0, 0});
  sixty_four.ipv6_routes.push_back({V6_ANY, 0});
  EXPECT_EQ(decode(build(sixty_four)).value(), ControlClass::ClassicRequest);
}

TEST(ClassicDecode, RequestRefusals) {
  const std::string defaults = "VPN connection must request IPv4 and IPv6 default routes";
  // The first row is valid, with a password at the 1024-byte limit. 0x01020304 with prefix 0 also
  // passes, since no address bit counts at that length. Adding ::1/0 beside the two defaults is
  // refused, although it covers the same range as ::/0. An empty address leaves the field out,
  // which gives a different error from an address of 15 bytes.
  const std::pair<ClassicFields, std::string> cases[] = {
      {{.routes = {{0, 0}}, .ipv6_routes = {{V6_ANY, 0}}, .password = std::string(1024, 'p')}, "ok"},
      {{.routes = {{0x01020304, 0}}, .ipv6_routes = {{V6_ANY, 0}}}, "ok"},
      {{.ipv6_routes = {{V6_ANY, 0}}, .password = std::nullopt}, defaults},
      {{.routes = {{0, 0}}}, defaults},
      {{.routes = {{0, 0}, {0, 0}}}, defaults},
      {{.routes = {{0, 0}}, .ipv6_routes = {{octets_of("::1"), 0}, {V6_ANY, 0}}}, defaults},
      {{.routes = {{0, 33}}, .ipv6_routes = {{V6_ANY, 0}}}, "invalid client route: invalid IP prefix length"},
      {{.routes = {{0, 0}}, .ipv6_routes = {{V6_ANY, 129}}}, "invalid client route: invalid IP prefix length"},
      {{.routes = {{0, 0}}, .ipv6_routes = {{{}, 0}}}, "IPv6 client route has no address"},
      {{.routes = {{0, 0}}, .ipv6_routes = {{std::vector<std::uint8_t>(15, 0), 0}}},
       "IPv6 client route address is not 16 bytes"},
      {{.routes = {{0, 0}}, .ipv6_routes = {{V6_ANY, 0}}, .password = std::string(1025, 'p')},
       "VPN password exceeds hard limit"},
      {{.tunnel_ip = 1, .routes = {{0, 0}}, .ipv6_routes = {{V6_ANY, 0}}}, "VPN connection request contains response fields"},
      {{.routes = {{0, 0}}, .ipv6_routes = {{V6_ANY, 0}}, .message = "hi"}, "VPN connection request contains response fields"},
      {{}, "VPN connection requires 1-64 routes"},
      {{.kind = 3}, "unknown VPN control message kind"},
  };
  for (const auto& [fields, expected] : cases) {
    EXPECT_EQ(error_text(classic::decode(build(fields))), expected == "ok" ? "ok" : protocol_text(expected));
  }
  ClassicFields with_v6_host{.routes = {{0, 0}}, .ipv6_routes = {{octets_of("fd00::1"), 128}}};
  EXPECT_EQ(error_text(classic::decode(build(with_v6_host))), protocol_text(defaults));
}

TEST(ClassicDecode, ResponseRefusals) {
  const auto tunnel = octets_of("fd3a:51c8:92b4::5");
  const std::pair<ClassicFields, std::string> cases[] = {
      {{.kind = 1, .tunnel_ip = TUNNEL_5, .message = "Connected", .tunnel_ipv6 = tunnel}, "ok"},
      {{.kind = 1, .message = "Connected", .tunnel_ipv6 = tunnel}, "VPN host assigned invalid tunnel addresses"},
      {{.kind = 1, .tunnel_ip = TUNNEL_5, .message = "Connected"}, "VPN host did not assign an IPv6 tunnel address"},
      {{.kind = 1, .tunnel_ip = TUNNEL_5, .message = "Connected", .tunnel_ipv6 = std::vector<std::uint8_t>(4, 0)},
       "assigned IPv6 tunnel address is not 16 bytes"},
      {{.kind = 1, .tunnel_ip = TUNNEL_5, .message = "Connected", .tunnel_ipv6 = octets_of("fd3a:51c8:92b4::6")},
       "VPN host assigned invalid tunnel addresses"},
      {{.kind = 1, .tunnel_ip = TUNNEL_5, .tunnel_ipv6 = tunnel}, "VPN admission response is invalid"},
      {{.kind = 2, .message = ""}, "VPN admission response is invalid"},
      {{.kind = 2, .message = std::string(513, 'm')}, "VPN admission response is invalid"},
      {{.kind = 2, .message = std::string(512, 'm')}, "ok"},
      {{.kind = 2, .password = "x", .message = "no"}, "VPN admission response contains request fields"},
      {{.kind = 2, .routes = {{0, 0}}, .message = "no"}, "VPN admission response contains request fields"},
      {{.kind = 2, .message = "no", .tunnel_ipv6 = tunnel}, "rejected VPN admission assigned tunnel addresses"},
      {{.kind = 2, .tunnel_ip = TUNNEL_5, .message = "no"}, "rejected VPN admission assigned tunnel addresses"},
  };
  for (const auto& [fields, expected] : cases) {
    EXPECT_EQ(error_text(classic::decode(build(fields))), expected == "ok" ? "ok" : protocol_text(expected));
  }
}

TEST(ClassicEncode, RefusesInvalidTunnelsAndTexts) {
  // Host numbers 1 and 255 are refused even when the two addresses agree on them. The third pair
  // disagrees, 5 against 6, and the last has matching numbers but lies in 10.78 instead of 10.77.
  const std::pair<const char*, const char*> tunnels[] = {
      {"10.77.0.1", "fd3a:51c8:92b4::1"}, {"10.77.0.255", "fd3a:51c8:92b4::ff"}, {"10.77.0.5", "fd3a:51c8:92b4::6"},
      {"10.78.0.5", "fd3a:51c8:92b4::5"},
  };
  for (const auto& [v4, v6] : tunnels) {
    EXPECT_EQ(error_text(classic::encode_accepted(ip_of(v6), ip_of(v4))),
              protocol_text("VPN host assigned invalid tunnel addresses"));
  }
  EXPECT_EQ(error_text(encode_rejected("")), protocol_text("VPN admission response message is invalid"));
  EXPECT_EQ(error_text(encode_rejected(std::string(513, 'm'))), protocol_text("VPN admission response message is invalid"));
  EXPECT_EQ(error_text(encode_rejected(std::string(512, 'm'))), "ok");
}

}  // namespace
}  // namespace mesh_vpn::control
