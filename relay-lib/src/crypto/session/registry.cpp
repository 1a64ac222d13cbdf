#include "relay_lib/crypto/session/registry.hpp"

#include <array>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "lifetime.hpp"

namespace relay_lib::crypto::session {

using RegistryKind = SessionRegistryError::Kind;

namespace detail {

std::size_t hash_bytes(std::span<const std::uint8_t> bytes) {
  return std::hash<std::string_view>{}(platform::as_text(bytes));
}

}  // namespace detail

using detail::hash_bytes;

namespace {

struct BytesHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
    return hash_bytes(bytes);
  }
};

struct ScopeKey {
  PublicKeyBytes owner;
  ScopeId scope;
  friend bool operator==(const ScopeKey&, const ScopeKey&) = default;
};
struct ScopeKeyHash {
  std::size_t operator()(const ScopeKey& key) const noexcept { return hash_bytes(key.owner) ^ hash_bytes(key.scope) * 31; }
};

struct ScopedRequests {
  std::optional<RequestKey> active;
  std::optional<RequestKey> pending;
};

struct EndpointKey {
  PublicKeyBytes owner;
  SessionBinding binding;
  friend bool operator==(const EndpointKey&, const EndpointKey&) = default;
};
struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& key) const noexcept {
    return hash_bytes(key.owner) ^ std::hash<SessionBinding>{}(key.binding) * 31;
  }
};

struct Accepting {
  Challenge challenge;
};
struct Established {
  SessionId session_id;
};

struct Request {
  std::variant<PendingReceiveSession, Accepting, Established> state;
  platform::Instant expiry;
};

}  // namespace

struct ReceiverSessionRegistry::Control {
  std::unordered_map<RequestKey, Request> requests;
  std::map<platform::Instant, std::unordered_set<RequestKey>> expiry_index;
  std::unordered_map<ScopeKey, ScopedRequests, ScopeKeyHash> scopes;
  std::unordered_map<PublicKeyBytes, std::uint64_t, BytesHash> owner_counts;
  std::uint64_t total = 0;
  std::unordered_map<SessionId, RequestKey, BytesHash> session_ids;
  std::unordered_map<EndpointKey, std::unordered_set<SessionId, BytesHash>, EndpointKeyHash> endpoint_sessions;

  void index_expiry(const RequestKey& key, platform::Instant expiry) { expiry_index[expiry].insert(key); }
  void unindex_expiry(const RequestKey& key, platform::Instant expiry) {
    auto it = expiry_index.find(expiry);
    if (it == expiry_index.end()) return;
    it->second.erase(key);
    if (it->second.empty()) expiry_index.erase(it);
  }
};

namespace {

std::optional<ScopeKey> scope_of(const RequestKey& key) {
  if (!key.scope) return std::nullopt;
  return ScopeKey{key.owner, *key.scope};
}

}  // namespace

std::string to_string(const SessionRegistryError& error) {
  switch (error.kind()) {
    case RegistryKind::InvalidLimits: return "Session registry limits are invalid";
    case RegistryKind::Capacity: return "Session registry is at capacity";
    case RegistryKind::OwnerCapacity: return "Session owner is at capacity";
    case RegistryKind::AlreadyEstablished: return "Session establishment is already in progress or completed";
    case RegistryKind::UnknownPending: return "No matching pending session challenge exists";
    case RegistryKind::UnknownSession: return "No active session exists";
    case RegistryKind::DuplicateSession: return "Session identifier already exists";
    case RegistryKind::StateUnavailable: return "Session registry state is unavailable";
    case RegistryKind::Authentication:
      return error.authentication() ? to_string(*error.authentication()) : "Session authentication failed";
  }
  return "Session registry state is unavailable";
}

std::string debug_string(const SessionRegistryError& error) {
  static constexpr std::array<std::string_view, 9> NAMES = {
      "InvalidLimits",  "Capacity",         "OwnerCapacity",    "AlreadyEstablished", "UnknownPending",
      "UnknownSession", "DuplicateSession", "StateUnavailable", "Authentication"};
  std::string name(NAMES.at(static_cast<std::size_t>(error.kind())));
  if (const SessionAuthenticationError* inner = error.authentication()) name += "(" + debug_string(*inner) + ")";
  return name;
}

std::size_t ReceiverSessionRegistry::SessionIdHash::operator()(const SessionId& id) const noexcept {
  return hash_bytes(id);
}

ReceiverSessionRegistry::ReceiverSessionRegistry(SigningKey identity, const ReceiverSessionLimits& limits,
                                                 const platform::Clock& clock)
    : identity_(std::move(identity)), limits_(limits), clock_(clock), control_(std::make_unique<Control>()) {}

ReceiverSessionRegistry::~ReceiverSessionRegistry() = default;

std::expected<std::unique_ptr<ReceiverSessionRegistry>, SessionRegistryError> ReceiverSessionRegistry::create(
    SigningKey identity, const ReceiverSessionLimits& limits, const platform::Clock& clock) {
  const bool valid = limits.max_sessions >= limits.max_sessions_per_owner &&
                     limits.challenge_lifetime > platform::Duration::zero() &&
                     limits.session_lifetime >= limits.challenge_lifetime &&
                     detail::expiry_after(clock.now(), limits.session_lifetime).has_value();
  if (!valid) return std::unexpected(RegistryKind::InvalidLimits);
  return std::unique_ptr<ReceiverSessionRegistry>(new ReceiverSessionRegistry(std::move(identity), limits, clock));
}

std::expected<Challenge, SessionRegistryError> ReceiverSessionRegistry::challenge_key(const VerifyingKey& owner,
                                                                                      const RequestKey& request) {
  // The pending session is bound to `owner` and the counts to the request's owner; a
  // caller mixing the two would unbalance them, so they must agree.
  if (owner.as_bytes() != request.owner) {
    return std::unexpected(SessionAuthenticationError(SessionAuthenticationError::Kind::BindingMismatch));
  }
  std::lock_guard lock(mutex_);
  Control& c = *control_;
  const platform::Instant now = clock_.now();
  if (auto pruned = prune(now); !pruned) return std::unexpected(pruned.error());

  if (auto it = c.requests.find(request); it != c.requests.end()) {
    if (const auto* pending = std::get_if<PendingReceiveSession>(&it->second.state)) return pending->challenge();
    return std::unexpected(RegistryKind::AlreadyEstablished);
  }
  const std::optional<ScopeKey> scope = scope_of(request);
  if (!(scope && c.scopes.contains(*scope))) {
    if (c.total >= limits_.max_sessions) return std::unexpected(RegistryKind::Capacity);
    auto owner_count = c.owner_counts.find(request.owner);
    if (owner_count != c.owner_counts.end() ? owner_count->second >= limits_.max_sessions_per_owner
                                            : limits_.max_sessions_per_owner == 0) {
      return std::unexpected(RegistryKind::OwnerCapacity);
    }
  }
  const auto expiry = detail::expiry_after(now, limits_.challenge_lifetime);
  if (!expiry) return std::unexpected(RegistryKind::InvalidLimits);
  auto pending = PendingReceiveSession::create(owner, identity_.verifying_key(), request.binding,
                                               limits_.session_lifetime, clock_);
  if (!pending) return std::unexpected(SessionRegistryError(pending.error()));

  if (scope) {
    if (auto it = c.scopes.find(*scope); it != c.scopes.end() && it->second.pending) {
      const RequestKey earlier = *it->second.pending;
      if (auto removed = remove_request(earlier); !removed) return std::unexpected(removed.error());
    }
  }
  if (!(scope && c.scopes.contains(*scope))) {
    ++c.total;
    ++c.owner_counts[request.owner];
  }
  if (scope) c.scopes[*scope].pending = request;
  const Challenge challenge = pending->challenge();
  c.index_expiry(request, *expiry);
  c.requests.emplace(request, Request{std::move(*pending), *expiry});
  return challenge;
}

std::expected<AcceptedSession, SessionRegistryError> ReceiverSessionRegistry::accept_with_policy(
    const RequestKey& request, platform::ByteView establishment, SessionAcceptPolicy policy) {
  std::optional<PendingReceiveSession> pending;
  Challenge challenge;
  {
    std::lock_guard lock(mutex_);
    if (auto pruned = prune(clock_.now()); !pruned) return std::unexpected(pruned.error());
    auto it = control_->requests.find(request);
    if (it == control_->requests.end()) return std::unexpected(RegistryKind::UnknownPending);
    auto* waiting = std::get_if<PendingReceiveSession>(&it->second.state);
    if (waiting == nullptr) return std::unexpected(RegistryKind::AlreadyEstablished);
    challenge = waiting->challenge();
    pending.emplace(std::move(*waiting));
    it->second.state = Accepting{challenge};
  }

  // Signature check, agreement and derivation, without the lock.
  auto accepted = pending->accept(identity_, establishment);
  pending.reset();

  std::lock_guard lock(mutex_);
  Control& c = *control_;
  if (auto pruned = prune(clock_.now()); !pruned) return std::unexpected(pruned.error());
  auto it = c.requests.find(request);
  const auto* accepting = it == c.requests.end() ? nullptr : std::get_if<Accepting>(&it->second.state);
  if (accepting == nullptr || accepting->challenge != challenge) return std::unexpected(RegistryKind::UnknownPending);

  auto fail_with = [&](SessionRegistryError error) -> std::unexpected<SessionRegistryError> {
    if (auto removed = remove_request(request); !removed) return std::unexpected(removed.error());
    return std::unexpected(std::move(error));
  };
  if (!accepted) return fail_with(SessionRegistryError(accepted.error()));
  const SessionState& state = accepted->session->state();
  if (active_.contains(state.session_id())) return fail_with(RegistryKind::DuplicateSession);

  switch (policy) {
    case SessionAcceptPolicy::Keep: break;
    case SessionAcceptPolicy::ReplaceEndpoint:
      if (auto retired = retire_endpoint_sessions(request); !retired) return fail_with(retired.error());
      break;
    case SessionAcceptPolicy::ReplaceScope: {
      const std::optional<ScopeKey> scope = scope_of(request);
      if (!scope) return fail_with(RegistryKind::StateUnavailable);  // a failed acceptance never lingers
      if (auto found = c.scopes.find(*scope); found != c.scopes.end() && found->second.active) {
        const RequestKey earlier = *found->second.active;
        if (auto removed = remove_request(earlier); !removed) return fail_with(removed.error());
      }
      auto found = c.scopes.find(*scope);
      if (found == c.scopes.end()) return fail_with(RegistryKind::StateUnavailable);
      found->second.active = request;
      found->second.pending.reset();
      break;
    }
  }

  it = c.requests.find(request);  // removals above may have rehashed the map
  if (it == c.requests.end()) return std::unexpected(RegistryKind::UnknownPending);
  c.unindex_expiry(request, it->second.expiry);
  it->second.state = Established{state.session_id()};
  it->second.expiry = state.expires();
  c.index_expiry(request, state.expires());
  c.session_ids[state.session_id()] = request;
  if (request.binding.role == SessionRole::Endpoint) {
    c.endpoint_sessions[EndpointKey{request.owner, request.binding}].insert(state.session_id());
  }
  // The duplicate check above keeps the id free; an entry found anyway is only released.
  (void)active_.insert_or_assign(state.session_id(), accepted->session);
  return std::move(*accepted);
}

std::expected<std::shared_ptr<ReceiveSession>, SessionRegistryError> ReceiverSessionRegistry::get(
    const SessionId& session_id) const {
  auto session = active_.get(session_id);
  if (!session) return std::unexpected(RegistryKind::UnknownSession);
  if (clock_.now() >= (*session)->state().expires()) {
    return std::unexpected(SessionAuthenticationError(SessionAuthenticationError::Kind::Expired));
  }
  return std::move(*session);
}

std::expected<void, SessionRegistryError> ReceiverSessionRegistry::prune(platform::Instant now) {
  Control& c = *control_;
  std::optional<SessionRegistryError> first_error;
  while (!c.expiry_index.empty() && c.expiry_index.begin()->first <= now) {
    auto entry = c.expiry_index.extract(c.expiry_index.begin());
    for (const RequestKey& key : entry.mapped()) {
      if (auto removed = remove_request(key); !removed && !first_error) first_error = removed.error();
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<void, SessionRegistryError> ReceiverSessionRegistry::remove_request(const RequestKey& key) {
  Control& c = *control_;
  auto node = c.requests.extract(key);
  if (node.empty()) return {};
  const Request& request = node.mapped();

  bool releases_unit = true;
  if (const std::optional<ScopeKey> scope = scope_of(key)) {
    auto found = c.scopes.find(*scope);
    if (found == c.scopes.end()) return std::unexpected(RegistryKind::StateUnavailable);
    if (found->second.active == key) found->second.active.reset();
    if (found->second.pending == key) found->second.pending.reset();
    if (!found->second.active && !found->second.pending) {
      c.scopes.erase(found);
    } else {
      releases_unit = false;  // the scope keeps its unit
    }
  }
  if (releases_unit) {
    if (c.total == 0) return std::unexpected(RegistryKind::StateUnavailable);
    --c.total;
    auto count = c.owner_counts.find(key.owner);
    if (count == c.owner_counts.end() || count->second == 0) return std::unexpected(RegistryKind::StateUnavailable);
    if (--count->second == 0) c.owner_counts.erase(count);
  }
  c.unindex_expiry(key, request.expiry);

  if (const auto* established = std::get_if<Established>(&request.state)) {
    c.session_ids.erase(established->session_id);
    if (auto set = c.endpoint_sessions.find(EndpointKey{key.owner, key.binding}); set != c.endpoint_sessions.end()) {
      set->second.erase(established->session_id);
      if (set->second.empty()) c.endpoint_sessions.erase(set);
    }
    // Records of the session already on their way now fail with Retired, and its waiters wake.
    if (auto session = active_.erase(established->session_id)) (*session)->retire();
  }
  return {};
}

std::expected<void, SessionRegistryError> ReceiverSessionRegistry::retire_endpoint_sessions(const RequestKey& key) {
  Control& c = *control_;
  auto node = c.endpoint_sessions.extract(EndpointKey{key.owner, key.binding});
  if (node.empty()) return {};
  std::optional<SessionRegistryError> first_error;
  for (const SessionId& id : node.mapped()) {
    auto established_by = c.session_ids.find(id);
    if (established_by == c.session_ids.end()) {
      if (!first_error) first_error = RegistryKind::StateUnavailable;
      continue;
    }
    const RequestKey owner_request = established_by->second;
    if (auto removed = remove_request(owner_request); !removed && !first_error) first_error = removed.error();
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace relay_lib::crypto::session

std::size_t std::hash<relay_lib::crypto::session::RequestKey>::operator()(
    const relay_lib::crypto::session::RequestKey& key) const noexcept {
  using relay_lib::crypto::session::detail::hash_bytes;
  std::size_t value = std::hash<relay_lib::crypto::session::SessionBinding>{}(key.binding);
  value = value * 31 + hash_bytes(key.owner);
  value = value * 31 + hash_bytes(key.request_id);
  if (key.scope) value = value * 31 + hash_bytes(*key.scope);
  return value;
}
