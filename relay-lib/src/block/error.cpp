#include "relay_lib/block/error.hpp"

namespace relay_lib::block {

std::string to_string(const BlockError& error) {
  using Kind = BlockError::Kind;
  switch (error.kind) {
    case Kind::Wire: return "FlatBuffer block error: " + error.detail;
    case Kind::MissingDifficulty: return "Missing difficulty";
    case Kind::Difficulty:
    case Kind::Mining:
    case Kind::SizeOverflow: return error.detail;
    case Kind::FieldsMismatch: return "serialized fields do not match the immutable mined block";
    case Kind::ProofMismatch: return "serialized block does not match its mined proof";
  }
  return "block error";
}

}  // namespace relay_lib::block
