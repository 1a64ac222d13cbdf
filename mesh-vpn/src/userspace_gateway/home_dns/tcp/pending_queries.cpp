#include "userspace_gateway/home_dns/tcp/pending_queries.hpp"

#include <cstring>
#include <limits>

#include "userspace_stack/dns_message.hpp"

namespace mesh_vpn::userspace_gateway::home_dns::tcp::pending {

std::size_t CorrelationKeyHash::operator()(const DnsCorrelationKey& key) const noexcept {
  std::uint8_t bytes[4 + sizeof key.question_digest];
  bytes[0] = static_cast<std::uint8_t>(key.id >> 8);
  bytes[1] = static_cast<std::uint8_t>(key.id);
  bytes[2] = static_cast<std::uint8_t>(key.opcode >> 8);
  bytes[3] = static_cast<std::uint8_t>(key.opcode);
  std::memcpy(bytes + 4, key.question_digest.data(), key.question_digest.size());
  return seeded_(platform::ByteView(bytes, sizeof bytes));
}

VpnResult<Inserted> PendingQueries::insert(AdmittedQuery admitted, bool passive_observation,
                                           const DnsAuthorization& authorization, platform::Instant now) {
  namespace dm = userspace_stack::dns_message;
  if (auto valid = dm::validate_query(admitted.query); !valid)
    return std::unexpected(std::move(valid.error()));
  const auto key = correlation_key(admitted.query, false);
  if (!key) return std::unexpected(VpnError::protocol("Home DNS query correlation is invalid"));
  if (queries_.size() >= PENDING_QUERIES_MAX || queries_.contains(*key)) {
    return std::unexpected(VpnError::protocol("Home DNS pending query is ambiguous or exceeds its bound"));
  }
  if (next_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(VpnError::state("Home DNS query generation exhausted"));
  }
  const std::uint64_t exchange_id = ++next_generation_;
  const platform::Instant deadline = now + PENDING_QUERY_TIMEOUT;
  std::unique_ptr<DnsQueryObservation> observation;
  if (!passive_observation) {
    // A query that cannot be observed is still answered.
    if (auto begun = authorization.begin_dns_observation(DnsQueryTransport::Tcp))
      observation = std::move(*begun);
  }
  auto query = std::make_shared<const std::vector<std::uint8_t>>(std::move(admitted.query));
  deadlines_.emplace(deadline, *key);
  queries_.emplace(*key, PendingQuery{std::move(admitted.reservation), deadline, std::move(observation),
                                      query, exchange_id, std::nullopt});
  return Inserted{exchange_id, *key, std::move(query)};
}

std::optional<PendingQuery> PendingQueries::remove(const DnsCorrelationKey& key) {
  const auto found = queries_.find(key);
  if (found == queries_.end()) return std::nullopt;
  PendingQuery entry = std::move(found->second);
  queries_.erase(found);
  deadlines_.erase({entry.deadline, key});
  upstream_.erase(key);
  return entry;
}

PendingQuery* PendingQueries::find(const DnsCorrelationKey& key) {
  const auto found = queries_.find(key);
  return found == queries_.end() ? nullptr : &found->second;
}

std::optional<std::pair<platform::Instant, DnsCorrelationKey>> PendingQueries::earliest() const {
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

void PendingQueries::mark_upstream(const DnsCorrelationKey& key) {
  if (queries_.contains(key)) upstream_.insert(key);
}

}  // namespace mesh_vpn::userspace_gateway::home_dns::tcp::pending
