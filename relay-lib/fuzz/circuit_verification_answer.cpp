// Circuit verification answers: a returned block and its proof from any relay, and the
// setup records inside them, are refused or read without a crash; an answer that matches
// no registered probe is never accepted.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/circuit/circuit_manager.hpp"
#include "relay_lib/circuit/session_setup.hpp"
#include "relay_lib/circuit/verification.hpp"

using namespace relay_lib::circuit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto manager = CircuitManager::create(std::make_shared<relay_lib::config::NetworkConfig>());
  const platform::ByteView input(data, size);
  if (auto bundle = session_setup::parse_proof_bundle(input)) {
    if (bundle->receipts.size() > session_setup::MAX_RECEIPTS) std::abort();
  }
  if (auto request = verification::parse_verification_request(input)) {
    if (request->circuit_id.empty() || request->endpoint.empty()) std::abort();
  }
  // The first byte splits the input into the block and the proof.
  const std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1) + 1;
  if (size > 0 && manager->check_verification_response(input.subspan(1, split - 1), input.subspan(split))) std::abort();
  return 0;
}
