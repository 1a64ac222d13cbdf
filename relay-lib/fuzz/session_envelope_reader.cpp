// Session envelopes from anywhere: the validating reader, its proof iterator, the stage
// checks and the timestamp reader never crash, and a validated envelope writes back to
// the same envelope.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/api/session_envelope.hpp"

using namespace relay_lib::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  (void)SessionEnvelopeRef::timestamp_from_bytes(bytes);
  auto read = SessionEnvelopeRef::from_bytes(bytes);
  if (!read || !read->has_value()) return 0;
  const SessionEnvelopeRef& ref = **read;

  SessionEnvelope envelope{std::string(ref.owner_text()), {ref.block().begin(), ref.block().end()}, {}, {}, {}};
  auto iter = ref.proofs();
  while (auto proof = iter.next()) {
    if (!*proof) std::abort();  // validated proofs always read
    envelope.proofs.push_back(**proof);
  }
  auto endpoint = ref.endpoint_proof();
  if (!endpoint || *endpoint != envelope.proofs.back()) std::abort();
  if (ref.target()) envelope.target = std::string(*ref.target());
  if (ref.circuit_hop()) envelope.circuit_hop.emplace(ref.circuit_hop()->begin(), ref.circuit_hop()->end());
  (void)ref.validate_recipient_stage(RelayStage{0});
  (void)ref.validate_recipient_stage(EndpointStage{ref.target().value_or("")});
  if (!SessionEnvelopeRef::timestamp_from_bytes(bytes)) std::abort();

  auto written = envelope.serialize();
  if (!written) std::abort();
  auto again = SessionEnvelopeRef::from_bytes(written->as_slice());
  if (!again || !again->has_value() || (**again).block_digest() != ref.block_digest()) std::abort();
  return 0;
}
