#include "schema/setup_phase.hpp"

namespace relay_lib::schema {

std::string debug_string(korvanemesh::circuit_verification::SetupPhase phase) {
  using korvanemesh::circuit_verification::SetupPhase;
  switch (phase) {
    case SetupPhase::None: return "None";
    case SetupPhase::Offer: return "Offer";
    case SetupPhase::Finish: return "Finish";
  }
  return "<UNKNOWN " + std::to_string(static_cast<unsigned>(phase)) + ">";
}

}  // namespace relay_lib::schema
