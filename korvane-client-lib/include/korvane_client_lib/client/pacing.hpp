#pragma once
// Managed payloads reserve their emission credit before they are sealed and mined: the
// payload pacer hands out a permit for an upper bound of the packet size, the permit is
// refreshed after a policy change and resized to the final size, and finally becomes the
// plain reservation that the transport writer starts.
//
//   auto permit = co_await pacer.acquire(deadline, bound);   // may queue at the gate
//   co_await permit->adjust(envelope.size());                // refresh, then shrink or grow
//   auto reservation = std::move(*permit).into_reservation();

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "korvane_client_lib/client/error.hpp"
#include "platform/clock.hpp"
#include "platform/runtime/task.hpp"
#include "relay_lib/transport/emission_gate.hpp"

namespace korvane_client_lib::client::pacing {

using relay_lib::transport::emission_gate::EmissionGate;
using relay_lib::transport::emission_gate::EmissionReservation;

inline constexpr std::string_view RESERVATION_UNAVAILABLE = "managed payload reservation is unavailable";

// The credit held for one managed payload until it is written; owned by one task at a time.
// Dropping it returns its unstarted credit to the gate.
class ManagedPayloadPermit {
 public:
  ManagedPayloadPermit(platform::Instant deadline, EmissionReservation reservation,
                       std::shared_ptr<EmissionGate> gate, std::uint64_t bytes)
      : deadline_(deadline),
        waited_(reservation.waited()),
        reservation_(std::move(reservation)),
        gate_(std::move(gate)),
        bytes_(bytes) {}
  ManagedPayloadPermit(ManagedPayloadPermit&&) noexcept = default;
  ManagedPayloadPermit& operator=(ManagedPayloadPermit&&) noexcept = default;

  // Refreshes the reservation when the gate's policy changed since it was made, then
  // shrinks it in place or grows it (growing may queue again) to `bytes`. After a failed
  // refresh or growth the permit holds no reservation; a later adjust reserves again.
  // The permit must outlive the returned task.
  platform::runtime::Task<std::expected<void, ClientError>> adjust(std::uint64_t bytes);

  // The reservation, for the writer to start; RESERVATION_UNAVAILABLE when there is none.
  std::expected<EmissionReservation, ClientError> into_reservation() &&;

  platform::Instant deadline() const { return deadline_; }
  std::uint64_t bytes() const { return bytes_; }
  // Whether any of its reservations was granted only after queueing.
  bool waited() const { return waited_; }
  bool has_reservation() const { return reservation_.has_value(); }
  // The gate it was issued on: callers refuse a permit of another identity view.
  const std::shared_ptr<EmissionGate>& gate() const { return gate_; }

 private:
  platform::runtime::Task<std::expected<void, ClientError>> refresh();

  platform::Instant deadline_;
  bool waited_;
  std::optional<EmissionReservation> reservation_;
  std::shared_ptr<EmissionGate> gate_;
  std::uint64_t bytes_;
};

// The issuer of permits over one identity's emission gate.
class PayloadPacer {
 public:
  explicit PayloadPacer(std::shared_ptr<EmissionGate> gate) : gate_(std::move(gate)) {}

  // Credit for `bytes` that the gate grants at once or, after queueing, by the deadline;
  // the gate's error otherwise. Dropping the wait withdraws the request.
  platform::runtime::Task<std::expected<ManagedPayloadPermit, ClientError>> acquire(platform::Instant deadline,
                                                                                    std::uint64_t bytes) const;

  const std::shared_ptr<EmissionGate>& emission_gate() const { return gate_; }

 private:
  std::shared_ptr<EmissionGate> gate_;
};

}  // namespace korvane_client_lib::client::pacing
