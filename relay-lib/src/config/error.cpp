#include "relay_lib/config/error.hpp"

namespace relay_lib::config {

std::string to_string(const ConfigError& error) {
  using Kind = ConfigError::Kind;
  switch (error.kind) {
    case Kind::RateNotFinite: return "bandwidth rate must be finite and nonnegative Mbit/s";
    case Kind::RateTooLarge: return "bandwidth rate exceeds the representable bytes/s limit";
    case Kind::RateBelowOneByte: return "positive bandwidth rate must represent at least one byte/s";
    case Kind::CapacityUnitConflict: return "bandwidth capacity must specify either bytes/s or Mbit/s";
    case Kind::IdentityPolicyPath: return "bandwidth.identity_policy_path must be a valid nonempty path";
    case Kind::TooManyAdministrators: return "bandwidth.administrator_identities exceeds 64 identities";
    case Kind::AdministratorKey: return "bandwidth administrator must be a valid Ed25519 public key";
    case Kind::AdministratorNotCanonical: return "bandwidth administrator identity must be canonical";
    case Kind::AdministratorDuplicate: return "bandwidth administrator identities must be unique";
    case Kind::ZeroCapacity: return "bandwidth.capacity_bytes_per_second must be greater than zero";
    case Kind::HostCapacityPercent: return "bandwidth.host_capacity_percent must be between 1 and 100";
    case Kind::HostInterface: return "bandwidth.host_interface is invalid";
    case Kind::AllocationInterval:
      return "bandwidth.allocation_interval_milliseconds must be between 100 and 60000";
    case Kind::IdentityStateTtl: return "bandwidth.identity_state_ttl_seconds must be between 1 and 86400";
    case Kind::MaxManagedIdentities: return "bandwidth.max_managed_identities must be between 1 and 65536";
    case Kind::CapacityPerIdentity:
      return "bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity";
    case Kind::DefaultPriority: return "bandwidth.default_priority must be between 1 and 1000000";
    case Kind::WorkQuantum: return "bandwidth.work_quantum_bytes must be between 1024 and 1048576";
    case Kind::PriorityRange: return "bandwidth priority must be between 1 and 1000000";
    case Kind::PriorityIdentityKey: return "bandwidth priority identity must be a valid Ed25519 public key";
    case Kind::PriorityDuplicate: return "bandwidth priority identities must be unique";
    case Kind::QuicWindows:
      return "quic.flow_control requires positive windows and a high connection window at least as large as "
             "the stream and baseline windows";
    case Kind::QuicMaxConnections: return "quic.max_concurrent_connections must be greater than zero";
    case Kind::QuicStreamLimits: return "quic concurrent stream limits exceed transport range";
    case Kind::QuicIdleTimeout: return "quic.idle_timeout_ms must fit a positive transport timeout";
    case Kind::QuicSendWindow: return "quic.send_window must be positive";
    case Kind::QuicMaxBlockSize:
      return "quic.max_block_size must not exceed the configured baseline connection or stream receive "
             "window";
    case Kind::QuicWindowIncrements: return "quic high send and receive window increments overflow";
    case Kind::QuicIncrementalBudget:
      return "quic.flow_control incremental budget must fund at least one high-credit connection";
    case Kind::ScalingTarget: return "scaling.target_bps must be finite and greater than zero";
    case Kind::ScalingInterval: return "scaling.update_interval_seconds must be finite and greater than zero";
    case Kind::CommandPolicy: return error.detail;
    case Kind::OtlpEndpointTooLong: return "OTLP endpoint exceeds 2048 bytes";
    case Kind::OtlpEndpointScheme: return "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback";
    case Kind::OtlpLabelCharacters:
      return "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'";
    case Kind::OtlpLabelTooLong: return "OTLP resource label exceeds 128 bytes";
    case Kind::TraceSampleRatio: return "OTLP trace sample ratio must be between 0 and 1";
    case Kind::ExportInterval: return "OTLP export interval must be between 10 and 3600 seconds";
    case Kind::ExportTimeout: return "OTLP export timeout must be between 1 and 30 seconds";
  }
  return "configuration error";
}

}  // namespace relay_lib::config
