/*
 * Chooses a home interface and a DNS resolver from one inventory snapshot and builds a home policy
 * from them. Refreshing runs the same detection but prefers the interface of the current policy,
 * and moves the generation on when the outcome differs. Revalidation builds nothing: it compares a
 * stored policy with a candidate list. Lookups by name are binary searches, so the candidates must
 * be sorted by system name, and the candidate pointers passed around point into the caller's list,
 * which must outlive them.
 */
#include "mesh_vpn/home_setup/detection.hpp"

#include <algorithm>

#include "home_setup/inventory_rules.hpp"
#include "mesh_vpn/home/policy.hpp"
#include "mesh_vpn/home_setup/linux_inventory.hpp"

namespace mesh_vpn::home_setup {

namespace detection_detail {

using platform::net::IpAddr;
using platform::net::SocketAddr;

bool in_networks(const HomeInterfaceCandidate& candidate, IpAddr address) {
  return std::any_of(candidate.networks.begin(), candidate.networks.end(),
                     [&](const platform::net::IpNet& network) { return network.contains(address); });
}

// One server inside one of the candidate's networks is enough; the servers need not all belong to
// it.
bool holds_any(const HomeInterfaceCandidate& candidate, std::span<const IpAddr> servers) {
  return std::any_of(servers.begin(), servers.end(), [&](IpAddr server) { return in_networks(candidate, server); });
}

VpnError not_eligible(std::string_view requested) {
  return VpnError::config("Network interface " + std::string(requested) + " is not an eligible home connection");
}

std::string joined_labels(const std::vector<const HomeInterfaceCandidate*>& candidates) {
  std::string out;
  for (const HomeInterfaceCandidate* candidate : candidates) {
    if (!out.empty()) out += ", ";
    out += candidate->label;
  }
  return out;
}

// The one eligible candidate with the asked-for system name, else the one with that label.
std::expected<const HomeInterfaceCandidate*, VpnError> requested_candidate(
    const std::vector<const HomeInterfaceCandidate*>& eligible, std::string_view requested) {
  // System names are tried over the whole list before labels, so a name that equals another
  // interface's label still picks the interface that bears it as system name.
  for (const HomeInterfaceCandidate* candidate : eligible) {
    if (candidate->system_name() == requested) return candidate;
  }
  const HomeInterfaceCandidate* labelled = nullptr;
  for (const HomeInterfaceCandidate* candidate : eligible) {
    if (candidate->label != requested) continue;
    if (labelled != nullptr) {
      // A shared label is an error rather than a win for the first match, since the caller could
      // not tell which connection was taken.
      return std::unexpected(VpnError::config("Several eligible home connections are named " + std::string(requested) +
                                              "; choose one by its system name"));
    }
    labelled = candidate;
  }
  if (labelled == nullptr) return std::unexpected(not_eligible(requested));
  return labelled;
}

// The first candidate that passes `test`, when no later one passes it too.
template <class Test>
const HomeInterfaceCandidate* only_first(const std::vector<const HomeInterfaceCandidate*>& eligible, Test test) {
  const auto first = std::find_if(eligible.begin(), eligible.end(), test);
  // With passes at positions 0 and 2 the result is null; with a pass at position 1 alone it is
  // that candidate. The end test must come first, because std::next on the end iterator is
  // undefined.
  if (first == eligible.end() || std::any_of(std::next(first), eligible.end(), test)) return nullptr;
  return *first;
}

// Decides in falling order of certainty: the caller's request, a sole eligible candidate, DNS
// evidence, then the default route. The result points into `snapshot.candidates`.
std::expected<const HomeInterfaceCandidate*, VpnError> choose_candidate(const InterfaceSource& source,
                                                                        std::optional<std::string_view> requested,
                                                                        std::span<const IpAddr> dns_servers,
                                                                        const HomeNetworkSnapshot& snapshot) {
  std::vector<const HomeInterfaceCandidate*> eligible;
  for (const HomeInterfaceCandidate& candidate : snapshot.candidates) {
    if (candidate.eligible) eligible.push_back(&candidate);
  }
  if (eligible.empty()) {
    if (requested) return std::unexpected(not_eligible(*requested));
    return std::unexpected(VpnError::config("No active physical home connection is available"));
  }
  // A request ends the choice here, even when it fails: detection does not silently replace an
  // interface that was asked for by name.
  if (requested) return requested_candidate(eligible, *requested);
  // A single eligible candidate needs no DNS evidence, so it is taken even if the given servers
  // lie outside its networks.
  if (eligible.size() == 1) return eligible.front();

  // Given servers replace the snapshot's resolvers as evidence. For candidates A and B, one server
  // in A's network picks A; a second server in B's network makes both pass, which gives null and
  // leaves the decision to the default route.
  const HomeInterfaceCandidate* chosen =
      !dns_servers.empty()
          ? only_first(eligible, [&](const HomeInterfaceCandidate* c) { return holds_any(*c, dns_servers); })
          : only_first(eligible, [&](const HomeInterfaceCandidate* c) {
              return home_resolver(snapshot.resolvers, *c).has_value();
            });
  if (chosen != nullptr) return chosen;

  // Nothing above tells them apart: the interface of the default route does.
  if (const std::optional<std::string> default_interface = source.default_route_interface()) {
    for (const HomeInterfaceCandidate* candidate : eligible) {
      // The default route may run over an interface that is not eligible, such as a tunnel. Then
      // nothing matches and the error below lists the labels to choose from.
      if (candidate->system_name() == *default_interface) return candidate;
    }
  }
  return std::unexpected(VpnError::config("The home connection could not be detected automatically (" +
                                          joined_labels(eligible) +
                                          "). Open Home network in the host administration page to choose a connection"));
}

// The drafted interface against the snapshot, as revalidation would see it.
std::expected<void, HomeSetupError> check_draft_interface(const home::HomeInterfaceSelection& selection,
                                                          const HomeNetworkSnapshot& snapshot) {
  auto found = interface_named(snapshot.candidates, selection.name());
  if (!found) return std::unexpected(std::move(found.error()));
  // The name already matches, so a difference lies in the rest of the selection, such as the
  // hardware address. This is tested before eligibility, so a replaced device that is also down
  // reports IdentityChanged.
  if ((*found)->selection != selection) return std::unexpected(HomeSetupError(HomeSetupError::Kind::IdentityChanged));
  if (!(*found)->eligible) return std::unexpected(HomeSetupError(HomeSetupError::Kind::InterfaceUnavailable));
  return {};
}

}  // namespace detection_detail

std::expected<const HomeInterfaceCandidate*, HomeSetupError> interface_named(
    std::span<const HomeInterfaceCandidate> candidates, std::string_view system_name) {
  // Needs the candidates sorted by system name, as collect_candidates leaves them; an unsorted
  // list can miss an interface that is present.
  const auto found = std::lower_bound(
      candidates.begin(), candidates.end(), system_name,
      [](const HomeInterfaceCandidate& candidate, std::string_view name) { return candidate.system_name() < name; });
  // lower_bound gives the first name that is not smaller, not an exact match. Asking for eth1
  // among eth0 and wlan0 lands on wlan0, and this test turns that into InterfaceUnavailable.
  if (found == candidates.end() || found->system_name() != system_name) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::InterfaceUnavailable));
  }
  return &*found;
}

// Makes three passes from the strongest link to the weakest: reported for this interface and
// inside its networks, reported for it but outside them, then inside them whatever interface it
// came from. An outside resolver listed first therefore loses to an inside one listed later.
// Suggestions marked loopback are passed over in all three, and failure means no pass found one.
std::expected<platform::net::SocketAddr, VpnError> home_resolver(std::span<const HomeResolverSuggestion> suggestions,
                                                                 const HomeInterfaceCandidate& candidate) {
  const auto own = [&](const HomeResolverSuggestion& s) {
    return !s.loopback && s.interface && *s.interface == candidate.system_name();
  };
  const auto inside = [&](const HomeResolverSuggestion& s) {
    return !s.loopback && detection_detail::in_networks(candidate, s.address.ip);
  };
  const auto own_inside = [&](const HomeResolverSuggestion& s) { return own(s) && inside(s); };
  // Within a pass the earliest suggestion wins, so the order of the list settles ties.
  const auto first = [&](const auto& rule) -> const HomeResolverSuggestion* {
    const auto found = std::find_if(suggestions.begin(), suggestions.end(), rule);
    return found == suggestions.end() ? nullptr : &*found;
  };
  if (const HomeResolverSuggestion* found = first(own_inside)) return found->address;
  if (const HomeResolverSuggestion* found = first(own)) return found->address;
  if (const HomeResolverSuggestion* found = first(inside)) return found->address;
  return std::unexpected(VpnError::config(
      "No DNS resolver belongs to the home connection " + candidate.label +
      "; run the installation again with --dns-server set to the DNS server of your home network (usually your router)"));
}

// Works from the given snapshot, so the interface choice, the resolver and the approved networks
// describe the same moment. The source is consulted again just for the default route, and that
// only if the choice is still open.
std::expected<HostHomePolicy, VpnError> detect_home_policy_from_snapshot(
    const InterfaceSource& source, std::string_view display_name, std::optional<std::string_view> requested_interface,
    std::span<const platform::net::IpAddr> dns_servers, bool allow_home_internet, const HomeNetworkSnapshot& snapshot) {
  auto chosen = detection_detail::choose_candidate(source, requested_interface, dns_servers, snapshot);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const HomeInterfaceCandidate& candidate = **chosen;

  platform::net::SocketAddr resolver;
  if (!dns_servers.empty()) {
    // Only the first given server becomes the resolver. The others still count when the interface
    // is chosen, and the first one need not lie in the chosen networks.
    resolver = {dns_servers.front(), DNS_PORT};
  } else {
    auto found = home_resolver(snapshot.resolvers, candidate);
    if (!found) return std::unexpected(std::move(found.error()));
    resolver = *found;
  }
  home::HomeSetupDraft draft;
  draft.display_name = std::string(display_name);
  draft.strict_resolver = resolver;
  draft.selected_interface = candidate.selection;
  // Naming a loopback server counts as consent to use it. Without given servers this stays false,
  // and home_resolver skips the suggestions marked loopback.
  draft.loopback_resolver_explicitly_accepted = inventory::is_loopback(resolver.ip) && !dns_servers.empty();
  draft.allow_home_internet = allow_home_internet;

  if (auto checked = detection_detail::check_draft_interface(draft.selected_interface, snapshot); !checked) {
    return std::unexpected(review_error(checked.error()));
  }
  // All networks of the candidate are approved, not just the one that holds the resolver.
  // Revalidation later compares the interface with this set.
  auto policy = home::policy::build_home_policy(draft, candidate.networks, 0);
  if (!policy) return std::unexpected(review_error(HomeSetupError::policy(policy.error())));
  return policy;
}

std::expected<HostHomePolicy, VpnError> detect_home_policy(const InterfaceSource& source, std::string_view display_name,
                                                           std::optional<std::string_view> requested_interface,
                                                           std::span<const platform::net::IpAddr> dns_servers,
                                                           bool allow_home_internet) {
  auto snapshot = linux_inventory::inspect_home_network(source);
  if (!snapshot) return std::unexpected(review_error(snapshot.error()));
  return detect_home_policy_from_snapshot(source, display_name, requested_interface, dns_servers, allow_home_internet,
                                          *snapshot);
}

std::expected<HostHomePolicy, VpnError> detect_home_policy(std::string_view display_name,
                                                           std::optional<std::string_view> requested_interface,
                                                           std::span<const platform::net::IpAddr> dns_servers,
                                                           bool allow_home_internet) {
  return detect_home_policy(*system_interface_source(), display_name, requested_interface, dns_servers,
                            allow_home_internet);
}

// Detects afresh from a new snapshot and then decides whether the outcome counts as a new policy.
// Display name, servers and internet permission come from the arguments, so a change in one of
// them can move the generation too.
std::expected<HostHomePolicy, VpnError> refresh_home_policy(const InterfaceSource& source,
                                                            const std::optional<HostHomePolicy>& current,
                                                            std::string_view display_name,
                                                            std::span<const platform::net::IpAddr> dns_servers,
                                                            bool allow_home_internet) {
  auto snapshot = linux_inventory::inspect_home_network(source);
  if (!snapshot) return std::unexpected(review_error(snapshot.error()));
  // Stays empty when there is no current policy or its interface is gone or ineligible, and
  // detection then chooses freely instead of failing. When set, it views a name inside `snapshot`,
  // which must stay alive through the detection below.
  std::optional<std::string_view> requested;
  if (current) {
    // The match is by name alone, so an interface that kept its name but not its hardware address
    // is still preferred, and the new selection is taken from the snapshot.
    auto found = interface_named(snapshot->candidates, current->selected_interface.name());
    if (found && (*found)->eligible) requested = (*found)->system_name();
  }
  auto detected = detect_home_policy_from_snapshot(source, display_name, requested, dns_servers, allow_home_internet,
                                                   *snapshot);
  // A failed detection leaves nothing to compare, and a first policy has no earlier generation to
  // continue.
  if (!detected || !current) return detected;

  HostHomePolicy unchanged = *detected;
  // The generation is levelled before comparing, as otherwise it could make equal policies look
  // different. With current generation 7, the same content returns 7, and one added network
  // returns the successor of 7.
  unchanged.generation = current->generation;
  if (unchanged == *current) return unchanged;
  auto next = current->generation.next();
  // When the generation has no successor, the refresh fails rather than giving changed content an
  // old number.
  if (!next) return std::unexpected(std::move(next.error()));
  detected->generation = *next;
  return detected;
}

std::expected<HostHomePolicy, VpnError> refresh_home_policy(const std::optional<HostHomePolicy>& current,
                                                            std::string_view display_name,
                                                            std::span<const platform::net::IpAddr> dns_servers,
                                                            bool allow_home_internet) {
  return refresh_home_policy(*system_interface_source(), current, display_name, dns_servers, allow_home_internet);
}

// The order of the checks decides which error is seen: the policy itself, then the interface's
// presence, its identity, and its networks last. Success requires an eligible interface whose
// networks match the approved ones.
std::expected<void, HomeSetupError> revalidate_home_policy(const HostHomePolicy& policy,
                                                           std::span<const HomeInterfaceCandidate> candidates) {
  if (auto valid = home::policy::validate_host_policy(policy); !valid) {
    return std::unexpected(HomeSetupError::policy(valid.error()));
  }
  auto found = interface_named(candidates, policy.selected_interface.name());
  if (!found) return std::unexpected(std::move(found.error()));
  const HomeInterfaceCandidate& candidate = **found;
  if (candidate.selection != policy.selected_interface) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::IdentityChanged));
  }
  // Counts the approved networks that the interface has now. The binary search needs
  // `candidate.networks` sorted, as interface_networks leaves it.
  const auto connected = static_cast<std::size_t>(
      std::count_if(policy.approved_networks.begin(), policy.approved_networks.end(), [&](const platform::net::IpNet& n) {
        return std::binary_search(candidate.networks.begin(), candidate.networks.end(), n);
      }));
  // A connected network that is not approved, then an approved one not connected yet.
  if (connected != candidate.networks.size()) return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworksChanged));
  // With A and B approved, A and C connected give a count of 1 against 2 networks, which is
  // NetworksChanged above. A alone gives 1 against 1 and passes there, but 1 is not 2 here, so it
  // is NetworksPending. An interface with all its networks that is not eligible, for example
  // because it is down, is also reported as pending.
  if (candidate.networks.size() != policy.approved_networks.size() || !candidate.eligible) {
    return std::unexpected(HomeSetupError(HomeSetupError::Kind::NetworksPending));
  }
  return {};
}

std::expected<std::vector<HomeInterfaceCandidate>, VpnError> available_home_interfaces(const InterfaceSource& source) {
  auto snapshot = linux_inventory::inspect_home_network(source);
  if (!snapshot) return std::unexpected(review_error(snapshot.error()));
  // Returning the member of a local object would copy the vector, so the move is spelled out.
  return std::move(snapshot->candidates);
}

std::expected<std::vector<HomeInterfaceCandidate>, VpnError> available_home_interfaces() {
  return available_home_interfaces(*system_interface_source());
}

}  // namespace mesh_vpn::home_setup
