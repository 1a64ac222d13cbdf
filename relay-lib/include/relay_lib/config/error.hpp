#pragma once
// The errors of checking the relay-network configuration once read: the bandwidth, QUIC,
// scaling and monitoring bounds, and the bandwidth rate conversion.

#include <cstdint>
#include <string>

namespace relay_lib::config {

struct ConfigError {
  enum class Kind : std::uint8_t {
    // bandwidth rates and capacity
    RateNotFinite,
    RateTooLarge,
    RateBelowOneByte,
    CapacityUnitConflict,
    // the bandwidth section
    IdentityPolicyPath,
    TooManyAdministrators,
    AdministratorKey,
    AdministratorNotCanonical,
    AdministratorDuplicate,
    ZeroCapacity,
    HostCapacityPercent,
    HostInterface,
    AllocationInterval,
    IdentityStateTtl,
    MaxManagedIdentities,
    CapacityPerIdentity,
    DefaultPriority,
    WorkQuantum,
    PriorityRange,
    PriorityIdentityKey,
    PriorityDuplicate,
    // the QUIC section
    QuicWindows,
    QuicMaxConnections,
    QuicStreamLimits,
    QuicIdleTimeout,
    QuicSendWindow,
    QuicMaxBlockSize,
    QuicWindowIncrements,
    QuicIncrementalBudget,
    // the scaling and difficulty sections
    ScalingTarget,
    ScalingInterval,
    CommandPolicy,  // detail: the command policy's text
    // the monitoring section
    OtlpEndpointTooLong,
    OtlpEndpointScheme,
    OtlpLabelCharacters,
    OtlpLabelTooLong,
    TraceSampleRatio,
    ExportInterval,
    ExportTimeout,
  };
  Kind kind;
  std::string detail;

  ConfigError(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}  // NOLINT
  bool operator==(const ConfigError&) const = default;
};

// The display text.
std::string to_string(const ConfigError& error);

}  // namespace relay_lib::config
