// The host's answers: Home acceptances and rejections in both directions.

#include "control/home_answers.hpp"

#include "mesh_vpn/control/observation.hpp"
#include "mesh_vpn/control/rejection.hpp"
#include "mesh_vpn/control/route_codec.hpp"
#include "mesh_vpn/home/host_policy.hpp"
#include "mesh_vpn/home/policy.hpp"

namespace mesh_vpn::control::home {

namespace {

using values::HomeRejectionReason;

// Wire values for the Home internet state. 0 is also what an unset FlatBuffers field reads as, so
// an acceptance that leaves the field out and one that states nothing look the same.
constexpr std::uint8_t INTERNET_NONE = 0;
constexpr std::uint8_t INTERNET_AVAILABLE = 1;
constexpr std::uint8_t INTERNET_REFUSED = 2;
constexpr std::uint8_t OBSERVATION_VERSION = 1;
// Sent when an observation has no DNS response code. A plain 0 would not do, because 0 is a real
// DNS code meaning no error.
constexpr std::uint16_t NO_RESPONSE_CODE = 0xFFFF;
// The verifier of a receiver counts the root, the acceptance and every route table.
constexpr std::size_t ACCEPTANCE_ROUTE_TABLES_MAX = CONTROL_VERIFIER_MAX_TABLES - 2;

VpnError answer_error(std::string text) { return VpnError::protocol(std::move(text)); }

platform::net::IpAddr ipv6_of(const std::array<std::uint8_t, 16>& octets) {
  return platform::net::IpAddr::v6(octets);
}

// Values other than available and refused, 0 included, become an empty optional instead of an
// error, so an unfamiliar value does not cost the whole acceptance. The wire byte carries no
// reason, which is why a refusal is read back as HostLanOnly.
std::optional<values::HomeInternetAccess> internet_from_wire(std::uint8_t value) {
  if (value == INTERNET_AVAILABLE) return values::HomeInternetAccess::available();
  if (value == INTERNET_REFUSED) return values::HomeInternetAccess::refused(values::HomeInternetRefusal::HostLanOnly);
  return std::nullopt;
}

// The counterpart of internet_from_wire. Everything that is present but not available goes out as
// refused, without its reason.
std::uint8_t internet_to_wire(const std::optional<values::HomeInternetAccess>& internet) {
  if (!internet) return INTERNET_NONE;
  return internet->is_available() ? INTERNET_AVAILABLE : INTERNET_REFUSED;
}

// The host name is optional, so absence passes. A failed check arrives as a configuration error
// and is turned into a protocol error, because here the name is part of a message. The encoder and
// the decoder both use it.
VpnResult<void> validate_host_name(const std::optional<std::string>& host_name) {
  if (!host_name) return {};
  if (auto valid = values::validate_display_name(*host_name); !valid) {
    return std::unexpected(config_as_protocol(std::move(valid.error())));
  }
  return {};
}

// Ties the session and policy generation to the reason. ReconnectRequired needs a current session
// and a generation other than 0; other recognised reasons must have neither. An unrecognised
// reason passes with whatever it carries, as its rules are not known here.
bool rejection_metadata_consistent(const HomeRejection& rejection) {
  switch (rejection.reason.kind()) {
    case HomeRejectionReason::Kind::Unrecognized: return true;
    case HomeRejectionReason::Kind::ReconnectRequired:
      return rejection.current_session_id.has_value() && rejection.policy_generation != 0;
    default: return !rejection.current_session_id && rejection.policy_generation == 0;
  }
}

}  // namespace

// Runs before a rejection is encoded and after one is decoded, so a change here affects what this
// side sends and what it accepts.
VpnResult<void> validate_rejection(const HomeRejection& rejection) {
  if (rejection.message.empty() || rejection.message.size() > RESPONSE_MESSAGE_MAX_BYTES) {
    return std::unexpected(answer_error("Home rejection message is invalid"));
  }
  if (!rejection_metadata_consistent(rejection)) {
    return std::unexpected(answer_error("Home rejection metadata is inconsistent"));
  }
  return {};
}

// Encodes a Home acceptance. All checks on the policy, tunnel, name, route count and observation
// come before the builder is created, so a refused admission leaves no half-built buffer. After
// that the order is fixed by FlatBuffers: vectors and strings first, then the acceptance table,
// then the root that points to it.
VpnResult<std::vector<std::uint8_t>> encode_home_accepted_parts(
    const values::HomeAdmission& admission, const std::optional<values::HomeDnsObservation>& observation,
    const std::optional<values::HomeInternetAccess>& internet) {
  const values::HomeAdmittedPolicy& policy = admission.policy;
  if (auto valid = values::policy::validate_admitted_policy(policy); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_tunnel(admission.tunnel_ipv6, admission.tunnel_ip); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto valid = validate_host_name(admission.host_name); !valid) return std::unexpected(valid.error());
  // A receiver's verifier refuses more route tables than this, whatever each list holds.
  if (policy.route_list().size() + policy.home_network_list().size() > ACCEPTANCE_ROUTE_TABLES_MAX) {
    // Routes and home networks share one budget, since each entry of either list becomes a table
    // of its own.
    return std::unexpected(answer_error("Home route limit exceeded"));
  }
  // The age is read only after validate() has passed. Without an observation this stays 0 and is
  // not written at all.
  std::uint64_t age_millis = 0;
  if (observation) {
    if (auto valid = observation->validate(); !valid) return std::unexpected(valid.error());
    age_millis = *observation->age.whole_milliseconds();
  }

  // The capacity is a starting size, not a limit; finish enforces the real limit at the end.
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto attempt_id = builder.CreateVector(admission.attempt_id.bytes().data(), values::HOME_ID_LEN);
  const auto session_id = builder.CreateVector(admission.session_id.bytes().data(), values::HOME_ID_LEN);
  // Splits the list into an IPv4 and an IPv6 vector. Either may come back empty, and the matching
  // field is then left out of the table below.
  const auto [routes, ipv6_routes] = route_codec::encode_routes(builder, policy.route_list());
  const auto [home_networks, home_ipv6_networks] = route_codec::encode_routes(builder, policy.home_network_list());
  std::optional<platform::net::IpAddr> dns_ipv4;
  std::optional<platform::net::IpAddr> dns_ipv6;
  // The wire has one DNS field for each family, so the first address of each family in the list
  // takes the slot and a later one does not replace it.
  for (const platform::net::IpAddr& address : policy.virtual_dns_list()) {
    auto& slot = address.is_v4() ? dns_ipv4 : dns_ipv6;
    if (!slot) slot = address;
  }
  // The offset stays null unless an IPv6 address was found. The same test on dns_ipv6 guards the
  // add call further down, and the two must stay in step.
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> dns_ipv6_bytes;
  if (dns_ipv6) {
    const auto octets = dns_ipv6->v6_octets();
    dns_ipv6_bytes = builder.CreateVector(octets.data(), octets.size());
  }
  flatbuffers::Offset<flatbuffers::String> host_name;
  if (admission.host_name) host_name = builder.CreateString(*admission.host_name);

  // From here until Finish no vector or string may be created. Receivers find fields through the
  // table's index, so the order of the add calls affects only the layout and padding, not the
  // meaning. That is why the observation's fields can be spread over several blocks.
  wire::HomeAcceptedBuilder table(builder);
  table.add_capabilities(HOME_CAPABILITIES);
  table.add_policy_generation(policy.generation.value());
  if (observation) {
    table.add_dns_observation_sequence(observation->sequence);
    table.add_dns_query_ordinal(observation->query_ordinal);
    table.add_dns_observation_age_millis(age_millis);
  }
  table.add_attempt_id(attempt_id);
  table.add_session_id(session_id);
  if (routes) table.add_routes(*routes);
  if (ipv6_routes) table.add_ipv6_routes(*ipv6_routes);
  // The address travels as a plain number, and decode_accepted takes 0 to mean that there is none.
  if (dns_ipv4) table.add_virtual_dns_ipv4(dns_ipv4->v4_bits());
  if (dns_ipv6) table.add_virtual_dns_ipv6(dns_ipv6_bytes);
  if (home_networks) table.add_home_networks(*home_networks);
  if (home_ipv6_networks) table.add_home_ipv6_networks(*home_ipv6_networks);
  if (admission.host_name) table.add_host_name(host_name);
  table.add_version(HOME_CONTROL_VERSION);
  if (observation) {
    const auto& result = observation->result;
    // value_or keeps an observation without a code apart from one whose code is 0: the first goes
    // out as 0xFFFF, the second as 0.
    table.add_dns_response_code(result.response_code.value_or(NO_RESPONSE_CODE));
  }
  table.add_mode(policy.mode == values::HomeConnectionMode::HomeOnly ? wire::HomeConnectionMode::HomeOnly
                                                                     : wire::HomeConnectionMode::HomeInternet);
  // Shifted up by one, so a policy kind with enumerator 0 is sent as 1 and wire value 0 is left
  // for an unset field. Reordering the policy enum would change what goes on the wire.
  table.add_dns_kind(static_cast<wire::HomeDnsPolicyKind>(static_cast<std::uint8_t>(policy.dns) + 1));
  if (observation) {
    const auto& result = observation->result;
    // Written only together with an observation; without one the field keeps its default.
    table.add_dns_observation_version(OBSERVATION_VERSION);
    table.add_dns_transport(observation->transport == values::HomeResolverTransport::UdpAndTcp
                                ? wire::HomeDnsTransport::UdpAndTcp
                                : wire::HomeDnsTransport::UdpOnly);
    table.add_dns_outcome(result.failed ? wire::HomeDnsOutcome::Failed : wire::HomeDnsOutcome::Answered);
    // The same shift by one: no failure is sent as 0, and failure value 0 as 1. Without it the
    // first failure could not be told from none.
    table.add_dns_failure(static_cast<wire::HomeDnsFailure>(result.failure ? *result.failure + 1 : 0));
  }
  // Written for every acceptance, with INTERNET_NONE when the caller passes no state.
  table.add_home_internet(static_cast<wire::HomeInternetAccess>(internet_to_wire(internet)));
  table.add_directory_available(admission.directory_available);
  const auto accepted = table.Finish();

  const auto tunnel = admission.tunnel_ipv6.v6_octets();
  // Created in the gap between the two tables: the acceptance is finished and the root is not yet
  // open. Moving it below the root builder would nest a vector inside an open table.
  const auto tunnel_ipv6 = builder.CreateVector(tunnel.data(), tunnel.size());
  wire::ControlMessageBuilder root(builder);
  root.add_tunnel_ip(admission.tunnel_ip.v4_bits());
  root.add_tunnel_ipv6(tunnel_ipv6);
  root.add_home_accepted(accepted);
  // The kind is the same as in a classic acceptance. The home_accepted table is what sets the two
  // apart, and classic_control refuses a message that carries it.
  root.add_kind(KIND_ACCEPTED);
  builder.Finish(root.Finish(), wire::ControlMessageIdentifier());
  return finish(builder);
}

// Encodes a rejection after the checks that decode_rejected applies on arrival. Session and
// generation go into the Home table, while the text goes into the root's message field, where
// classic rejections also keep it.
VpnResult<std::vector<std::uint8_t>> encode_home_rejected(const HomeRejection& rejection) {
  if (auto valid = validate_rejection(rejection); !valid) return std::unexpected(valid.error());
  // validate_rejection lets an unrecognised reason through, because one may be received. It has no
  // wire form, so sending is stopped here.
  const auto wire_reason = rejection::rejection_to_wire(rejection.reason);
  if (!wire_reason) return std::unexpected(answer_error("an unrecognized Home rejection cannot be sent"));
  flatbuffers::FlatBufferBuilder builder(512);
  const auto attempt_id = builder.CreateVector(rejection.attempt_id.bytes().data(), values::HOME_ID_LEN);
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> current_session;
  // The vector is created only when a session is present, and the add call below repeats the test,
  // so an absent session stays absent on the wire instead of becoming an empty vector.
  if (rejection.current_session_id) {
    current_session = builder.CreateVector(rejection.current_session_id->bytes().data(), values::HOME_ID_LEN);
  }
  wire::HomeRejectedBuilder table(builder);
  table.add_policy_generation(rejection.policy_generation);
  table.add_attempt_id(attempt_id);
  if (rejection.current_session_id) table.add_current_session_id(current_session);
  table.add_reason(wire_reason->reason);
  table.add_access_denial(static_cast<wire::HomeAccessDenial>(wire_reason->access_denial));
  table.add_home_internet(static_cast<wire::HomeInternetAccess>(wire_reason->home_internet));
  const auto rejected = table.Finish();
  // The text can be created here because the rejection table is finished and the root builder has
  // not started.
  const auto message = builder.CreateString(rejection.message);
  wire::ControlMessageBuilder root(builder);
  root.add_message(message);
  root.add_home_rejected(rejected);
  root.add_kind(KIND_REJECTED);
  builder.Finish(root.Finish(), wire::ControlMessageIdentifier());
  return finish(builder);
}

// Turns a verified acceptance into an admission. The field set is checked first, then each part is
// decoded, and the assembled policy is checked as a whole. The first failure returns an error, so
// a caller never receives a partly filled admission.
VpnResult<HomeMessage> decode_accepted(const wire::ControlMessage& root, const wire::HomeAccepted& accepted) {
  // Fields of requests and classic responses must be absent, and both version and capabilities
  // must match exactly. A peer that offers additional capabilities is therefore refused, not
  // accepted with a reduced set.
  if (root.kind() != KIND_ACCEPTED || root.password() != nullptr || root.message() != nullptr ||
      root.routes() != nullptr || root.ipv6_routes() != nullptr || accepted.version() != HOME_CONTROL_VERSION ||
      accepted.capabilities() != HOME_CAPABILITIES) {
    return std::unexpected(answer_error("invalid Home accepted field set"));
  }
  // A missing or wrongly sized vector ends here, so the address is built from exactly 16 bytes.
  auto tunnel = exact_array<16>(root.tunnel_ipv6(), "tunnel IPv6");
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  const platform::net::IpAddr tunnel_ipv6 = ipv6_of(*tunnel);
  const platform::net::IpAddr tunnel_ipv4 = platform::net::IpAddr::v4(root.tunnel_ip());
  // Applied on receipt as in the encoder, so the assigned pair is checked at both ends.
  if (auto valid = validate_tunnel(tunnel_ipv6, tunnel_ipv4); !valid) return std::unexpected(valid.error());
  auto routes = decode_routes(accepted.routes(), accepted.ipv6_routes());
  if (!routes) return std::unexpected(std::move(routes.error()));
  // Decoded by the same function as the routes, from their own two vectors, and kept as a separate
  // list in the policy.
  auto home_networks = decode_routes(accepted.home_networks(), accepted.home_ipv6_networks());
  if (!home_networks) return std::unexpected(std::move(home_networks.error()));
  std::vector<platform::net::IpAddr> virtual_dns;
  if (accepted.virtual_dns_ipv4() != 0)
    virtual_dns.push_back(platform::net::IpAddr::v4(accepted.virtual_dns_ipv4()));
  if (accepted.virtual_dns_ipv6() != nullptr) {
    auto dns_ipv6 = exact_array<16>(accepted.virtual_dns_ipv6(), "virtual DNS IPv6");
    if (!dns_ipv6) return std::unexpected(std::move(dns_ipv6.error()));
    virtual_dns.push_back(ipv6_of(*dns_ipv6));
  }
  // create refuses values that are not valid generations. Its configuration error is converted
  // because the fault lies in a received message.
  auto generation = values::HomePolicyGeneration::create(accepted.policy_generation());
  if (!generation) return std::unexpected(config_as_protocol(std::move(generation.error())));
  auto mode = mode_from_wire(static_cast<std::uint8_t>(accepted.mode()));
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto dns = dns_from_wire(static_cast<std::uint8_t>(accepted.dns_kind()));
  if (!dns) return std::unexpected(std::move(dns.error()));
  values::HomeAdmittedPolicy policy{
      .routes = values::share_networks(std::move(*routes)),
      .home_networks = values::share_networks(std::move(*home_networks)),
      .virtual_dns = values::share_addresses(std::move(virtual_dns)),
      .route_index = {},
      .generation = *generation,
      .dns = *dns,
      .mode = *mode,
  };
  // The parts were each decoded on their own; this checks that they fit together, with the same
  // rule the encoder uses. It has to run before the policy is moved into the result below.
  if (auto valid = values::policy::validate_admitted_policy(policy); !valid) return std::unexpected(valid.error());
  std::optional<std::string> host_name;
  // Copied into an owned string, so the name does not depend on the received buffer.
  if (accepted.host_name() != nullptr) host_name = accepted.host_name()->str();
  if (auto valid = validate_host_name(host_name); !valid) return std::unexpected(valid.error());
  auto attempt = decode_attempt_id(accepted.attempt_id());
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  auto session = decode_session_id(accepted.session_id());
  if (!session) return std::unexpected(std::move(session.error()));
  // The observation's fields lie flat in the acceptance table, so the decoder gets the whole
  // table. A malformed observation refuses the acceptance.
  auto observed = observation::decode_observation(accepted);
  if (!observed) return std::unexpected(std::move(observed.error()));
  return HomeAcceptedMessage{
      .admission =
          values::HomeAdmission{
              .host_name = std::move(host_name),
              .policy = std::move(policy),
              .session_id = *session,
              .attempt_id = *attempt,
              .tunnel_ipv6 = tunnel_ipv6,
              .tunnel_ip = tunnel_ipv4,
              .directory_available = accepted.directory_available(),
          },
      .observation = *observed,
      .internet = internet_from_wire(static_cast<std::uint8_t>(accepted.home_internet())),
  };
}

// Decodes a Home rejection. Tunnel addresses, a password or routes in the root make it invalid,
// while the root's message is required here, unlike in an acceptance.
VpnResult<HomeMessage> decode_rejected(const wire::ControlMessage& root, const wire::HomeRejected& rejected) {
  if (root.kind() != KIND_REJECTED || root.tunnel_ip() != 0 || root.tunnel_ipv6() != nullptr ||
      root.password() != nullptr || root.routes() != nullptr || root.ipv6_routes() != nullptr) {
    return std::unexpected(answer_error("invalid Home rejected field set"));
  }
  auto attempt = decode_attempt_id(rejected.attempt_id());
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  // One reason is spread over three wire fields: the reason itself, the access denial and the
  // internet state. They are read together so that the details can be matched to the reason.
  auto reason = rejection::rejection_from_wire(rejected.reason(), static_cast<std::uint8_t>(rejected.access_denial()),
                                               static_cast<std::uint8_t>(rejected.home_internet()));
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto message = bounded_message(root.message());
  if (!message) return std::unexpected(std::move(message.error()));
  // An absent session is a normal result at this point. Whether the reason needs one is settled by
  // validate_rejection below.
  auto current = decode_optional_session_id(rejected.current_session_id());
  if (!current) return std::unexpected(std::move(current.error()));
  // The values are given by position, so their order must follow the member order of
  // HomeRejection.
  HomeRejection out{std::move(*message), *attempt, *reason, *current, rejected.policy_generation()};
  // Catches parts that are valid alone but not together: ReconnectRequired with generation 0 is
  // refused, and so is an ordinary reason that names a current session.
  if (auto valid = validate_rejection(out); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

}  // namespace mesh_vpn::control::home
