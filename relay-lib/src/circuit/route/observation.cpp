#include <chrono>

#include "platform/log.hpp"
#include "relay_lib/circuit/route.hpp"

namespace relay_lib::circuit::route {
namespace observation_detail {

constexpr std::string_view LOG_TARGET = "relay_lib::circuit::route";

template <class T, class Format>
std::string optional_debug(const std::optional<T>& value, Format&& format) {
  return value ? "Some(" + format(*value) + ")" : std::string("None");
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace observation_detail

RouteLease RoutePublication::observe(const platform::Clock& clock) && {
  if (!change) return std::move(lease);
  using observation_detail::optional_debug;
  using observation_detail::quoted;
  const RouteChange& c = *change;

  std::optional<pow::Work> unix_ns;
  if (published_at && published_at->time_since_epoch().count() >= 0) {
    unix_ns = static_cast<pow::Work>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(published_at->time_since_epoch()).count());
  }
  const auto since = elapsed_between(published_instant.value_or(clock.now()), clock.now());
  const std::string publication_unix_ns = optional_debug(unix_ns, [](pow::Work v) { return pow::to_decimal(v); });
  const std::string publication_to_emission_ns = pow::to_decimal(static_cast<pow::Work>(since.count()));
  const std::string ineligibility =
      optional_debug(c.ineligibility, [](RouteIneligibility r) { return std::string(to_string(r)); });
  const std::string old_circuit_id =
      optional_debug(c.old, [](const RouteSnapshot& s) { return quoted(s.circuit_id.view()); });
  const std::string old_first_hop = c.old ? optional_debug(c.old->first_hop, quoted) : "None";
  const std::string old_topology =
      optional_debug(c.old, [](const RouteSnapshot& s) { return std::to_string(s.topology_generation); });
  const std::string old_quality =
      optional_debug(c.old, [](const RouteSnapshot& s) { return std::to_string(s.quality_generation); });
  const std::string cached_old =
      optional_debug(c.cached_old_circuit_id, [](const CircuitId& id) { return quoted(id.view()); });
  const std::string new_first_hop = optional_debug(c.new_lease.first_hop, quoted);
  const std::string old_score =
      optional_debug(c.old_score, [](const CandidateScore& s) { return debug_string(s); });
  const std::string new_score =
      optional_debug(c.new_score, [](const CandidateScore& s) { return debug_string(s); });

  VLOG_INFO(observation_detail::LOG_TARGET, "Authenticated route lease changed",
            {"publication_unix_ns", publication_unix_ns}, {"publication_to_emission_ns", publication_to_emission_ns},
            {"reason", to_string(c.reason)}, {"ineligibility", ineligibility}, {"old_circuit_id", old_circuit_id},
            {"old_first_hop", old_first_hop}, {"old_topology_generation", old_topology},
            {"old_quality_generation", old_quality}, {"cached_old_circuit_id", cached_old},
            {"new_circuit_id", c.new_lease.circuit_id.view()}, {"new_first_hop", new_first_hop},
            {"topology_generation", c.new_lease.topology_generation},
            {"quality_generation", c.new_lease.quality_generation}, {"old_score", old_score},
            {"new_score", new_score});
  return std::move(lease);
}

}  // namespace relay_lib::circuit::route
