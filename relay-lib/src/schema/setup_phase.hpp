#pragma once
// The debug form of the circuit setup phase: its name, or "<UNKNOWN n>" for values the
// enumeration does not know.

#include <string>

#include "relay_lib/schema/circuit_verification_generated.h"

namespace relay_lib::schema {

std::string debug_string(korvanemesh::circuit_verification::SetupPhase phase);

}  // namespace relay_lib::schema
