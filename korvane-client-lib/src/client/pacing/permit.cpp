#include "korvane_client_lib/client/pacing.hpp"

#include "relay_lib/metrics/relay_metrics.hpp"

namespace korvane_client_lib::client::pacing {

namespace {

namespace metrics = relay_lib::metrics;
namespace emission_gate = relay_lib::transport::emission_gate;

ClientError gate_error(emission_gate::EmissionGateError error) {
  return ClientError::message(std::string(emission_gate::to_string(error)));
}

// A reservation request measured as upload pacing of managed transport.
platform::runtime::Task<emission_gate::ReservationResult> reserve_measured(std::shared_ptr<EmissionGate> gate,
                                                                          std::uint64_t bytes,
                                                                          platform::Instant deadline) {
  auto reserving = gate->reserve_preparation(bytes, deadline);
  co_return co_await metrics::METRICS->measure_send_phase(metrics::SendPhaseScope::ManagedReservedTransport,
                                                          metrics::SendPhase::UploadPacing, std::move(reserving));
}

platform::runtime::Task<emission_gate::ReservationResult> resize_measured(EmissionReservation reservation,
                                                                         std::uint64_t bytes,
                                                                         platform::Instant deadline) {
  auto resizing = EmissionReservation::resize(std::move(reservation), bytes, deadline);
  co_return co_await metrics::METRICS->measure_send_phase(metrics::SendPhaseScope::ManagedReservedTransport,
                                                          metrics::SendPhase::UploadPacing, std::move(resizing));
}

}  // namespace

platform::runtime::Task<std::expected<ManagedPayloadPermit, ClientError>> PayloadPacer::acquire(
    platform::Instant deadline, std::uint64_t bytes) const {
  auto reserved = co_await reserve_measured(gate_, bytes, deadline);
  if (!reserved) co_return std::unexpected(gate_error(reserved.error()));
  co_return ManagedPayloadPermit(deadline, std::move(*reserved), gate_, bytes);
}

platform::runtime::Task<std::expected<void, ClientError>> ManagedPayloadPermit::refresh() {
  if (reservation_ && !reservation_->needs_refresh()) co_return std::expected<void, ClientError>();
  reservation_.reset();  // its unstarted credit goes back before the new request
  auto renewed = co_await reserve_measured(gate_, bytes_, deadline_);
  if (!renewed) co_return std::unexpected(gate_error(renewed.error()));
  waited_ = waited_ || renewed->waited();
  reservation_.emplace(std::move(*renewed));
  co_return std::expected<void, ClientError>();
}

platform::runtime::Task<std::expected<void, ClientError>> ManagedPayloadPermit::adjust(std::uint64_t bytes) {
  if (auto refreshed = co_await refresh(); !refreshed) co_return refreshed;
  if (bytes == bytes_) co_return std::expected<void, ClientError>();
  if (bytes < bytes_) {
    if (auto shrunk = reservation_->shrink_to(bytes); !shrunk) co_return std::unexpected(gate_error(shrunk.error()));
    bytes_ = bytes;
    co_return std::expected<void, ClientError>();
  }
  // A reservation held in a permit is never started, so it can always be resized.
  EmissionReservation held = std::move(*reservation_);
  reservation_.reset();
  auto grown = co_await resize_measured(std::move(held), bytes, deadline_);
  if (!grown) co_return std::unexpected(gate_error(grown.error()));
  waited_ = waited_ || grown->waited();
  reservation_.emplace(std::move(*grown));
  bytes_ = bytes;
  co_return std::expected<void, ClientError>();
}

std::expected<EmissionReservation, ClientError> ManagedPayloadPermit::into_reservation() && {
  if (!reservation_) return std::unexpected(ClientError::message(std::string(RESERVATION_UNAVAILABLE)));
  EmissionReservation reservation = std::move(*reservation_);
  reservation_.reset();
  return reservation;
}

}  // namespace korvane_client_lib::client::pacing
