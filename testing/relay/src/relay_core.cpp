// The relay's connections and attached identities, the relays linked to it and the
// identities attached to those, and the topology notices that follow their changes.

#include "test_relay/relay_core.hpp"

#include <algorithm>

#include "relay_lib/commands.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_relay/relay_messages.hpp"

namespace test_relay {

std::string to_string(RelayCoreError error) {
  switch (error) {
    case RelayCoreError::UnknownIdentity: return "identity is not attached to the test relay";
    case RelayCoreError::Signing: return "test relay could not sign its message";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new error is added without its text.
  return "unknown test relay error";
}

// A fresh key pair is generated on each call, so two relays configured this way do not share an
// identity.
RelayConfig random_relay_config() {
  return RelayConfig(relay_lib::crypto::AsymCrypt::generate_key_pair_signing().first);
}

// The config is moved into config_ first, so everything after it has to read config_ and not the
// parameter.
RelayCore::RelayCore(RelayConfig config, const platform::Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      identity_text_(relay_lib::crypto::AsymCrypt::verifying_key_to_string(config_.identity.verifying_key())),
      policy_(relay_lib::pow::CommandPowPolicy::create(config_.relay_difficulty, config_.client_handshake_difficulty)) {
  // Hop sessions live two hours from their offer; a test opens a few.
  auto registry = relay_lib::crypto::session::ReceiverSessionRegistry::create(
      config_.identity, {.max_sessions = 4'096, .max_sessions_per_owner = 1'024,
                         .challenge_lifetime = std::chrono::seconds(60), .session_lifetime = std::chrono::hours(2)},
      clock);
  // A registry that cannot be created does not fail construction; registry_ then stays as it was.
  if (registry) registry_ = std::move(*registry);
}

// No identity is attached yet, so there is nobody to announce and no action. What the client
// offered is kept apart from the connection because connection_closed leaves offered_alpns_ alone,
// and tests can still read it afterwards.
Actions RelayCore::connection_opened(ConnectionOpened opened) {
  const ConnectionId id = opened.connection;
  if (offered_alpns_.size() >= RECORD_LIMIT) offered_alpns_.erase(offered_alpns_.begin());
  // Copied before the next line moves the whole event into connections_.
  offered_alpns_.insert_or_assign(id, opened.offered_alpns);
  connections_.insert_or_assign(id, Connection{std::move(opened), {}});
  return {};
}

// An unknown id yields no actions, so a second close does nothing. With two identities on the
// closing connection, one linked relay and three other connections with identities, the result is
// 2 x (1 + 3) = 8 actions.
Actions RelayCore::connection_closed(ConnectionId connection) {
  auto found = connections_.find(connection);
  if (found == connections_.end()) return {};
  const std::vector<std::string> departed = std::move(found->second.identities);
  // Erased before the notices are built, so the closing connection is not among their recipients.
  connections_.erase(found);
  Actions actions;
  for (const std::string& identity : departed) {
    // Removed before topology_notice looks the identity up, which is why a PEER_LEFT notice
    // carries no address.
    attachments_.erase(identity);
    if (departed_.size() >= RECORD_LIMIT) departed_.erase(departed_.begin());
    departed_.insert(identity);
    // Queued ahead of the notice, so linked relays hear of the departure even when signing the
    // notice fails.
    for (const auto& [relay, address] : linked_) actions.push_back(ReportAttachment{relay, identity, std::nullopt, false});
    auto notice = topology_notice(relay_lib::commands::PEER_LEFT, identity);
    if (!notice) continue;
    for (const auto& [other, state] : connections_) {
      if (!state.identities.empty()) actions.push_back(OpenUniStream{other, *notice});
    }
  }
  return actions;
}

// Changes no state here: the connection and its identities stay until the shell sees the
// connection end and calls connection_closed.
Actions RelayCore::close(ConnectionId connection, std::uint64_t code, std::string reason) {
  return {CloseConnection{connection, code, std::move(reason)}};
}

// JOINED (or RECONNECTED for an identity seen before) to every other connection with an
// attached identity; a connection's first attachment also learns who is already here.
Actions RelayCore::attach(ConnectionId connection, const std::string& client) {
  auto previous = attachments_.find(client);
  if (previous != attachments_.end() && previous->second == connection) return {};  // a repeated handshake
  // Has to be worked out before attachments_ and departed_ are updated below, since both then look
  // the same for a new and a returning client.
  const bool returning = previous != attachments_.end() || departed_.contains(client);
  if (previous != attachments_.end()) {
    // The identity moves without a PEER_LEFT, and its old connection stays open. The lookup relies
    // on attachments_ naming open connections only, which connection_closed keeps true by removing
    // both sides together.
    auto& moved_from = connections_.at(previous->second).identities;
    std::erase(moved_from, client);
  }
  // The connection must be open already; at() throws for an unknown id.
  Connection& here = connections_.at(connection);
  // Read before push_back, which would make it false for every attachment.
  const bool first_here = here.identities.empty();
  here.identities.push_back(client);
  // Must precede topology_notice, which takes the client's address from the connection recorded
  // here.
  attachments_.insert_or_assign(client, connection);
  departed_.erase(client);

  Actions actions;
  if (auto notice = topology_notice(
          returning ? relay_lib::commands::PEER_RECONNECTED : relay_lib::commands::PEER_JOINED, client)) {
    // Connections without an identity are skipped. If A moves from connection 1 to 2 and was alone
    // on 1, connection 1 hears nothing, while the others get PEER_RECONNECTED.
    for (const auto& [other, state] : connections_) {
      if (other != connection && !state.identities.empty()) actions.push_back(OpenUniStream{other, *notice});
    }
  }
  // Later identities on the same connection skip this, as the connection has already been told.
  // Those present are announced as PEER_JOINED even if they once reconnected.
  if (first_here) {
    for (const auto& [present, where] : attachments_) {
      if (where == connection) continue;
      if (auto notice = topology_notice(relay_lib::commands::PEER_JOINED, present)) {
        actions.push_back(OpenUniStream{connection, std::move(*notice)});
      }
    }
    introduce_links(connection, actions);
  }
  for (const auto& [relay, address] : linked_) {
    actions.push_back(ReportAttachment{relay, client, here.opened.remote_address, true});
  }
  return actions;
}

// Encodes and signs in one step; the signer's error text is reduced to Signing.
std::expected<Bytes, RelayCoreError> RelayCore::signed_notice(std::uint16_t command, const TopologyNotice& notice) const {
  const RelaySigner signer{config_.identity, identity_text_, config_.relay_difficulty, clock_};
  auto bytes = sign_relay_message(signer, encode_topology_notice(notice), command);
  if (!bytes) return std::unexpected(RelayCoreError::Signing);
  return std::move(*bytes);
}

// Signs once and sends the same bytes to every connection with an identity, so all of them see the
// same random event id. If signing fails, no one is notified.
void RelayCore::notify_attached(std::uint16_t command, const TopologyNotice& notice, Actions& actions) const {
  auto bytes = signed_notice(command, notice);
  if (!bytes) return;
  for (const auto& [connection, state] : connections_) {
    if (!state.identities.empty()) actions.push_back(OpenUniStream{connection, *bytes});
  }
}

// Gives a newly attached connection the same picture that earlier ones got through link_relay and
// relay_attachment. A linked relay is announced with node type 1 and this relay as its home, an
// identity behind it with type 0 and that relay as its home.
void RelayCore::introduce_links(ConnectionId connection, Actions& actions) const {
  for (const auto& [relay, address] : linked_) {
    TopologyNotice notice{relay, address, identity_text_, 1};
    if (auto bytes = signed_notice(relay_lib::commands::PEER_JOINED, notice))
      actions.push_back(OpenUniStream{connection, std::move(*bytes)});
  }
  for (const auto& [identity, remote] : remote_attachments_) {
    TopologyNotice notice{identity, remote.address, remote.relay, 0};
    if (auto bytes = signed_notice(relay_lib::commands::PEER_JOINED, notice))
      actions.push_back(OpenUniStream{connection, std::move(*bytes)});
  }
}

// Linking a relay to itself is ignored, and linking again replaces the address and repeats the
// announcements. The new link also gets a report for each identity attached here, but its core
// drops them unless it has linked this relay in turn.
Actions RelayCore::link_relay(std::string identity, std::string address) {
  Actions actions;
  if (identity == identity_text_) return actions;
  // Stores a copy, because the notice below takes the address by move.
  linked_.insert_or_assign(identity, address);
  TopologyNotice notice{identity, std::move(address), identity_text_, 1};
  notify_attached(relay_lib::commands::PEER_JOINED, notice, actions);
  for (const auto& [client, where] : attachments_) {
    actions.push_back(ReportAttachment{identity, client, connections_.at(where).opened.remote_address, true});
  }
  return actions;
}

// Only local clients are notified. Nothing is reported on to other linked relays, so reports
// cannot circle between them.
Actions RelayCore::relay_attachment(std::string_view relay, const std::string& identity,
                                    std::optional<std::string> address, bool attached) {
  Actions actions;
  if (!linked(relay) || identity == identity_text_) return actions;
  if (attached) {
    remote_attachments_.insert_or_assign(identity, RemoteAttachment{std::string(relay), address});
    TopologyNotice notice{identity, std::move(address), std::string(relay), 0};
    notify_attached(relay_lib::commands::PEER_JOINED, notice, actions);
    return actions;
  }
  auto found = remote_attachments_.find(identity);
  // A departure counts only from the relay that last reported the identity. If it moves from relay
  // A to relay B and A's departure arrives after B's arrival, the entry names B and the late
  // report is ignored.
  if (found == remote_attachments_.end() || found->second.relay != relay) return actions;
  remote_attachments_.erase(found);
  TopologyNotice notice{identity, std::nullopt, std::string(relay), 0};
  notify_attached(relay_lib::commands::PEER_LEFT, notice, actions);
  return actions;
}

std::vector<std::string> RelayCore::linked_relays() const {
  std::vector<std::string> relays;
  for (const auto& [relay, address] : linked_) relays.push_back(relay);
  return relays;
}

// The address is filled in only while the identity is attached, so callers update attachments_
// first.
std::expected<Bytes, RelayCoreError> RelayCore::topology_notice(std::uint16_t command, std::string_view identity) const {
  TopologyNotice notice;
  notice.pub_key = std::string(identity);
  notice.home_relay = identity_text_;
  if (auto where = attachments_.find(identity); where != attachments_.end()) {
    notice.address = connections_.at(where->second).opened.remote_address;
  }
  return signed_notice(command, notice);
}

// Signed with the identity as target, unlike the topology notices. Nothing is sent here; the
// caller has to carry out the returned action.
std::expected<Actions, RelayCoreError> RelayCore::send_bandwidth_update(
    std::string_view identity, const relay_lib::bandwidth::BandwidthAssignment& update) {
  auto where = attachments_.find(identity);
  if (where == attachments_.end()) return std::unexpected(RelayCoreError::UnknownIdentity);
  const RelaySigner signer{config_.identity, identity_text_, config_.relay_difficulty, clock_};
  auto bytes = sign_relay_message(signer, relay_lib::bandwidth::encode_assignment(update),
                                  relay_lib::commands::BANDWIDTH_UPDATE, identity);
  if (!bytes) return std::unexpected(RelayCoreError::Signing);
  return Actions{OpenUniStream{where->second, std::move(*bytes)}};
}

// The payload is the bare text of the next hop, with no encoding around it.
std::expected<Actions, RelayCoreError> RelayCore::send_relay_error(std::string_view identity,
                                                                   std::string_view next_hop) {
  auto where = attachments_.find(identity);
  if (where == attachments_.end()) return std::unexpected(RelayCoreError::UnknownIdentity);
  const RelaySigner signer{config_.identity, identity_text_, config_.relay_difficulty, clock_};
  auto bytes =
      sign_relay_message(signer, Bytes(next_hop.begin(), next_hop.end()), relay_lib::commands::RELAY_ERROR);
  if (!bytes) return std::unexpected(RelayCoreError::Signing);
  return Actions{OpenUniStream{where->second, std::move(*bytes)}};
}

// Points into offered_alpns_, so do not keep it past a later connection_opened, which may evict or
// replace the entry.
const std::vector<Bytes>* RelayCore::offered_alpns(ConnectionId connection) const {
  auto found = offered_alpns_.find(connection);
  return found == offered_alpns_.end() ? nullptr : &found->second;
}

std::vector<std::string> RelayCore::attached_identities(ConnectionId connection) const {
  auto found = connections_.find(connection);
  return found == connections_.end() ? std::vector<std::string>{} : found->second.identities;
}

std::optional<ConnectionId> RelayCore::connection_of(std::string_view identity) const {
  auto found = attachments_.find(identity);
  if (found == attachments_.end()) return std::nullopt;
  return found->second;
}

// Dropping the oldest entry before adding keeps at most RECORD_LIMIT. Comparing for equality is
// enough because entries come one at a time.
void RelayCore::record(HandshakeRecord entry) {
  if (handshakes_.size() == RECORD_LIMIT) handshakes_.pop_front();
  handshakes_.push_back(std::move(entry));
}

void RelayCore::record(MessageRecord entry) {
  if (messages_.size() == RECORD_LIMIT) messages_.pop_front();
  messages_.push_back(std::move(entry));
}

}  // namespace test_relay
