/*
 * Maps an ECN codepoint to fixed text, falling back to "ECN?" for values outside the three cases.
 */
#include "veltra_proto/ecn_codepoint.hpp"

namespace veltra_proto {

std::string_view to_string(EcnCodepoint ecn) {
  switch (ecn) {
    case EcnCodepoint::Ect0:
      return "ECT(0)";
    case EcnCodepoint::Ect1:
      return "ECT(1)";
    case EcnCodepoint::Ce:
      return "CE";
  }
  return "ECN?";
}

}  // namespace veltra_proto
