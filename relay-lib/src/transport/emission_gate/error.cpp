/*
 * Turns gate refusal codes into fixed text in two forms: a sentence that explains the refusal and
 * a compact label. Both functions are plain switches over the same enumerators, hold no state and
 * return views of string literals, so the result stays valid for the whole run and nobody has to
 * free it. An enumerator added to the enum needs a case in both switches, or it gets the generic
 * text at the end.
 */
#include "relay_lib/transport/emission_gate.hpp"

namespace relay_lib::transport::emission_gate {

std::string_view to_string(EmissionGateError error) {
  switch (error) {
    case EmissionGateError::ExceedsReceiveLimit: return "emission exceeds receive limit";
    case EmissionGateError::ExpiredBeforeEmission: return "signed packet expired before transport emission";
    case EmissionGateError::CapacityBeforeExpiry: return "signed packet cannot acquire emission capacity before expiry";
    case EmissionGateError::CreditBeforeExpiry: return "signed packet cannot acquire emission credit before expiry";
    case EmissionGateError::AdmissionCapacityExhausted: return "emission admission capacity exhausted";
    case EmissionGateError::AdmissionSequenceExhausted: return "emission admission sequence exhausted";
    case EmissionGateError::SchedulerStopped: return "emission scheduler stopped before reservation";
    case EmissionGateError::PreparationCapacityExhausted: return "managed sender preparation capacity exhausted";
    case EmissionGateError::StartedReservationResize: return "started emission reservation cannot be resized";
    case EmissionGateError::ReservationResize: return "emission reservation cannot be resized";
    case EmissionGateError::ExceedsReservedBound: return "emission exceeds reserved byte bound";
    case EmissionGateError::PolicyChanged: return "emission policy changed before write";
  }
  // Reached just for a value that matches no case, such as an integer cast to the enum. A default
  // label in its place would silence the compiler's warning about a missing enumerator.
  return "emission gate error";
}

std::string_view debug_string(EmissionGateError error) {
  switch (error) {
    case EmissionGateError::ExceedsReceiveLimit: return "ExceedsReceiveLimit";
    case EmissionGateError::ExpiredBeforeEmission: return "ExpiredBeforeEmission";
    case EmissionGateError::CapacityBeforeExpiry: return "CapacityBeforeExpiry";
    case EmissionGateError::CreditBeforeExpiry: return "CreditBeforeExpiry";
    case EmissionGateError::AdmissionCapacityExhausted: return "AdmissionCapacityExhausted";
    case EmissionGateError::AdmissionSequenceExhausted: return "AdmissionSequenceExhausted";
    case EmissionGateError::SchedulerStopped: return "SchedulerStopped";
    case EmissionGateError::PreparationCapacityExhausted: return "PreparationCapacityExhausted";
    case EmissionGateError::StartedReservationResize: return "StartedReservationResize";
    case EmissionGateError::ReservationResize: return "ReservationResize";
    case EmissionGateError::ExceedsReservedBound: return "ExceedsReservedBound";
    // The one label that differs from its enumerator: it carries the prefix Emission, which a
    // search for the enumerator's name has to allow for.
    case EmissionGateError::PolicyChanged: return "EmissionPolicyChanged";
  }
  return "EmissionGateError";
}

}  // namespace relay_lib::transport::emission_gate
