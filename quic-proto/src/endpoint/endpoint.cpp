// Creation, outgoing connections, the events connections owe their endpoint, and the
// local identifiers issued for them.

#include "veltra_proto/endpoint/endpoint.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "overloaded.hpp"
#include "platform/log.hpp"
#include "veltra_proto/config/local_transport_parameters.hpp"

namespace veltra_proto::endpoint {

namespace endpoint_detail {

// getentropy(3) hands out at most this many bytes a call.
constexpr std::size_t MAX_ENTROPY_REQUEST = 256;

// Fills the seed in chunks because of the per-call limit: 600 bytes would take requests of 256,
// 256 and 88. A single failed call abandons the whole seed, so a partly filled one is never
// returned.
std::expected<ChaCha12Rng::Seed, EndpointError> system_seed() {
  ChaCha12Rng::Seed seed{};
  for (std::size_t at = 0; at < seed.size(); at += MAX_ENTROPY_REQUEST) {
    if (::getentropy(seed.data() + at, std::min(MAX_ENTROPY_REQUEST, seed.size() - at)) != 0) {
      return std::unexpected(EndpointError::SeedFailed);
    }
  }
  return seed;
}

class EndpointErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "veltra_proto::endpoint"; }
  std::string message(int value) const override { return std::string(to_string(static_cast<EndpointError>(value))); }
};

}  // namespace endpoint_detail

std::string_view to_string(EndpointError error) {
  switch (error) {
    case EndpointError::SeedFailed: return "failed to seed random number generator from system";
  }
  return "failed to seed random number generator from system";
}

std::error_code make_error_code(EndpointError error) {
  // One static instance, since std::error_category compares by address and codes from separate
  // instances would not be equal.
  static const endpoint_detail::EndpointErrorCategory category;
  return {static_cast<int>(error), category};
}

// Picks the seed in order: the caller's argument, then the configured one, then system entropy.
// Only the last can fail, so supplying a seed rules out SeedFailed. The config must not be null,
// as it is dereferenced here or in the constructor.
std::expected<std::unique_ptr<Endpoint>, EndpointError> Endpoint::create(
    std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config, bool allow_mtud,
    std::optional<ChaCha12Rng::Seed> rng_seed) {
  if (!rng_seed) rng_seed = config->rng_seed();
  if (!rng_seed) {
    auto seed = endpoint_detail::system_seed();
    if (!seed) return std::unexpected(seed.error());
    rng_seed = *seed;
  }
  return std::make_unique<Endpoint>(std::move(config), std::move(server_config), allow_mtud, *rng_seed);
}

// The generator is built from config before config is moved away. Members initialize in
// declaration order, whatever the order of this list, so cid_generator_ has to stay declared ahead
// of config_.
Endpoint::Endpoint(std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config,
                   bool allow_mtud, ChaCha12Rng::Seed rng_seed)
    : rng_(rng_seed),
      cid_generator_((*config->cid_generator_maker())()),
      config_(std::move(config)),
      server_config_(std::move(server_config)),
      allow_mtud_(allow_mtud) {}

bool Endpoint::cids_exhausted() const {
  const std::size_t len = cid_generator_->cid_len();
  if (len < 1 || len > 4) return false;
  const std::uint64_t space = std::uint64_t{1} << (8 * len);
  // True once less than a quarter of the ID space is free. With 1-byte IDs the space is 256 and
  // the reserve 64, so 192 issued IDs still pass and 193 do not. Empty IDs and those over 4 bytes
  // skip the test.
  return space - index_.issued_count() < (std::uint64_t{1} << (8 * len - 2));
}

// Registers the ID for the handle before returning it, so a caller that gives up must remove it
// again. An empty ID is returned unregistered, as it cannot tell connections apart.
ConnectionId Endpoint::new_cid(ConnectionHandle handle) {
  for (;;) {
    ConnectionId cid = cid_generator_->generate_cid();
    if (cid.empty()) return cid;
    // Draws again on a collision, so the loop depends on unused IDs being left; connect() checks
    // cids_exhausted() beforehand for that reason.
    if (index_.is_issued(cid)) continue;
    index_.insert_issued(cid, handle);
    return cid;
  }
}

// Only peeks at the slot; add_connection() claims it. No other connection may be added between the
// two calls, or both would get the same handle.
ConnectionHandle Endpoint::next_handle() const {
  return ConnectionHandle{free_slots_.empty() ? connections_.size() : free_slots_.back()};
}

// Returns null for an index out of range or a freed slot. The pointer goes stale when connections_
// grows or the slot is reset, so do not keep it across calls that add or drain connections.
Endpoint::ConnectionMeta* Endpoint::meta(ConnectionHandle handle) {
  if (handle.index >= connections_.size() || !connections_[handle.index]) return nullptr;
  return &*connections_[handle.index];
}

std::expected<NewConnectionResult, ConnectError> Endpoint::connect(Instant now, const ClientConfig& config,
                                                                   const SocketAddress& remote,
                                                                   std::string_view server_name) {
  // The checks up to the version test run before any ID is registered, so these early returns have
  // nothing to undo.
  if (cids_exhausted()) return std::unexpected(ConnectError{ConnectError::Kind::CidsExhausted, {}});
  if (remote.port == 0 || remote.ip.is_unspecified()) {
    return std::unexpected(ConnectError::invalid_remote_address(to_string(remote)));
  }
  const auto& versions = config_->supported_versions();
  if (std::find(versions.begin(), versions.end(), config.version()) == versions.end()) {
    return std::unexpected(ConnectError{ConnectError::Kind::UnsupportedVersion, {}});
  }

  // Serves both as the initial destination ID and as the remote ID the connection starts with.
  const ConnectionId remote_id = (*config.initial_id_source())();
  VLOG_TRACE(LOG_TARGET, "", {"initial_dcid", to_string(remote_id)});

  const ConnectionHandle handle = next_handle();
  const ConnectionId local_id = new_cid(handle);
  const TransportParameters params = local_transport_parameters(
      *config.transport(), *config_, *cid_generator_, local_id, std::nullopt, [this] { return rng_.next_u64(); });
  auto tls = config.crypto()->start_session(config.version(), server_name, params);
  if (!tls) {
    // Undoes the registration made by new_cid(). The handle needs no cleanup because its slot has
    // not been claimed yet.
    if (!local_id.empty()) index_.remove_issued(local_id);
    return std::unexpected(tls.error());
  }

  auto connection = add_connection(
      handle, NewConnectionArgs{.now = now,
                                .version = config.version(),
                                .initial_dst_cid = remote_id,
                                .local_cid = local_id,
                                .remote_cid = remote_id,
                                .addresses = FourTuple{remote, std::nullopt},
                                .tls = std::move(*tls),
                                .transport = config.transport(),
                                .side = connection::ClientSideArgs{config.address_tokens(), std::string(server_name)},
                                .initial_keys = std::nullopt});
  return NewConnectionResult{handle, std::move(connection)};
}

// Builds the connection, records its metadata under the handle and, when needed, adds address
// routes. The handle must come from next_handle() with no addition in between. The caller owns the
// returned connection; the endpoint keeps only the metadata.
std::unique_ptr<Connection> Endpoint::add_connection(ConnectionHandle handle, NewConnectionArgs args) {
  const Side side = std::holds_alternative<connection::ClientSideArgs>(args.side) ? Side::Client : Side::Server;
  auto connection = std::make_unique<Connection>(connection::ConnectionArgs{
      .endpoint_config = config_,
      .transport_config = std::move(args.transport),
      .initial_dst_cid = args.initial_dst_cid,
      .local_cid = args.local_cid,
      .remote_cid = args.remote_cid,
      .remote = args.addresses.remote,
      .local_ip = args.addresses.local_ip,
      .tls = std::move(args.tls),
      .cid_generator = cid_generator_.get(),
      .now = args.now,
      .version = args.version,
      .allow_mtud = allow_mtud_,
      .rng_seed = rng_.next_seed(),
      .side = std::move(args.side),
      .initial_keys = std::move(args.initial_keys),
  });

  // The local ID already counts as sequence 0, so ids_issued starts at 1 and the next ID handed
  // out gets sequence 1.
  ConnectionMeta meta{.initial_destination_id = args.initial_dst_cid,
                      .ids_issued = 1,
                      .issued_ids = {{0, args.local_cid}},
                      .addresses = args.addresses,
                      .side = side,
                      .reset_token = std::nullopt};
  // Mirrors next_handle(): an index equal to the size means a new slot, any other is the last
  // entry of free_slots_, which is why popping the back removes the right one.
  if (handle.index == connections_.size()) {
    connections_.emplace_back(std::move(meta));
  } else {
    connections_[handle.index] = std::move(meta);
    free_slots_.pop_back();
  }
  // With an empty local ID, datagrams carry nothing to route by, so the address must do. Clients
  // register the remote alone, as connect() leaves the local IP unset; servers register the full
  // four-tuple.
  if (args.local_cid.empty()) {
    if (side == Side::Client) {
      index_.insert_outgoing_address(args.addresses.remote, handle);
    } else {
      index_.insert_incoming_address(args.addresses, handle);
    }
  }
  return connection;
}

// Applies one event from a connection and returns the reply to deliver back to it, if any. Only
// requests for identifiers, and retirements that allow a replacement, produce one.
std::optional<connection::ConnectionEvent> Endpoint::handle_event(ConnectionHandle handle,
                                                                  const connection::EndpointEvent& event) {
  namespace ev = connection::endpoint_event;
  return std::visit(
      Overloaded{
          [&](const ev::IdentifiersWanted& wanted) -> std::optional<connection::ConnectionEvent> {
            return send_new_identifiers(wanted.now, handle, wanted.count);
          },
          [&](const ev::ResetToken& reset) -> std::optional<connection::ConnectionEvent> {
            on_reset_token(handle, reset.remote, reset.token);
            return std::nullopt;
          },
          [&](const ev::RetireConnectionId& retire) -> std::optional<connection::ConnectionEvent> {
            ConnectionMeta* entry = meta(handle);
            if (entry == nullptr) return std::nullopt;
            const auto it = entry->issued_ids.find(retire.sequence);
            // A sequence already retired or never issued ends here, so a repeated retirement
            // yields no extra ID.
            if (it == entry->issued_ids.end()) return std::nullopt;
            // Copied because the erase below destroys the map element, while the log line and the
            // index removal still need the value.
            const ConnectionId cid = it->second;
            entry->issued_ids.erase(it);
            VLOG_TRACE(LOG_TARGET, "peer retired CID " + std::to_string(retire.sequence) + ": " + to_string(cid));
            index_.remove_issued(cid);
            if (!retire.allow_more_cids) return std::nullopt;
            return send_new_identifiers(retire.now, handle, 1);
          },
          [&](const ev::Drained&) -> std::optional<connection::ConnectionEvent> {
            on_drained(handle);
            return std::nullopt;
          },
      },
      event.inner);
}

// Issues count new IDs in one event. An unknown handle or a count of zero still gives an event,
// with an empty list.
connection::ConnectionEvent Endpoint::send_new_identifiers(Instant now, ConnectionHandle handle, std::uint64_t count) {
  connection::NewIdentifiersEvent out{{}, now};
  ConnectionMeta* entry = meta(handle);
  if (entry == nullptr) return connection::ConnectionEvent{std::move(out)};
  for (std::uint64_t i = 0; i < count; ++i) {
    const ConnectionId cid = new_cid(handle);
    // Sequence numbers only go up and are not reused after retirement: with ids_issued at 1 and a
    // count of 3, the IDs get 1, 2 and 3, leaving 4 for the next call.
    const std::uint64_t sequence = entry->ids_issued++;
    entry->issued_ids[sequence] = cid;
    // The token is built from the endpoint's reset key and the ID, so it can be derived again from
    // those two and is not kept in the metadata.
    out.ids.push_back({sequence, cid, ResetToken(*config_->stateless_reset_key(), cid)});
  }
  return connection::ConnectionEvent{std::move(out)};
}

void Endpoint::on_reset_token(ConnectionHandle handle, const SocketAddress& remote, const ResetToken& token) {
  ConnectionMeta* entry = meta(handle);
  if (entry == nullptr) return;
  if (entry->reset_token) {
    // Each connection has one current token. The old route must go before the record is
    // overwritten, since on_drained() knows only the latest and would leave the earlier one
    // behind.
    index_.remove_reset_token(entry->reset_token->first, entry->reset_token->second, handle);
  }
  entry->reset_token = std::pair{remote, token};
  if (index_.insert_reset_token(remote, token, handle)) VLOG_WARN(LOG_TARGET, "duplicate reset token");
}

void Endpoint::on_drained(ConnectionHandle handle) {
  ConnectionMeta* entry = meta(handle);
  // Also catches a second drain of the same handle, which would otherwise put its slot on the free
  // list twice and give two connections one handle.
  if (entry == nullptr) {
    VLOG_ERROR(LOG_TARGET, "unknown connection drained", {"id", static_cast<std::uint64_t>(handle.index)});
    return;
  }
  // Index cleanup comes before the reset below, because it reads the addresses, token and issued
  // IDs that the reset destroys.
  index_.remove_connection(handle, entry->initial_destination_id, entry->side == Side::Server, entry->addresses,
                           entry->reset_token);
  for (const auto& [sequence, cid] : entry->issued_ids) {
    if (!cid.empty()) index_.remove_issued(cid);
  }
  connections_[handle.index].reset();
  // From here next_handle() may give the same index to a new connection, so no route to the old
  // one may remain by this point.
  free_slots_.push_back(handle.index);
}

}  // namespace veltra_proto::endpoint
