// Plain envelopes from anywhere: the readers, the signature and command-signature checks
// and full unpacking never crash, and what reads back writes back to the same fields.
#include <cstdint>
#include <cstdlib>

#include "relay_lib/api/packager.hpp"

using namespace relay_lib::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  auto envelope = EnvelopeRef::from_bytes(bytes);
  auto strict = EnvelopeRef::from_bytes_with_nonnegative_ttl(bytes);
  if (envelope.has_value() != SerializedDataRef::from_bytes(bytes).has_value()) std::abort();
  if (!envelope) {
    if (strict) std::abort();
    return 0;
  }
  if (auto verified = envelope->verify()) (void)verified->verify_command_signature();

  // Proof-of-work claims above the minimum are refused without hashing.
  (void)Packager::unpack_verified_within(
      bytes, relay_lib::pow::CheckCeiling{relay_lib::pow::MINIMUM_EXPRESS_DIFFICULTY.integer_work(), 0});

  // Writing the fields read gives an envelope with the same fields.
  const SerializedDataRef& f = envelope->fields();
  auto fields = SerializedDataRef::from_bytes(bytes);
  CommandPart command{fields->csig, fields->cpub, fields->cmd};
  auto rewritten = Serializer::serialize_data_with_pk_str_and_circuit_owned(
      f.pub_key, f.sig, f.data, f.target, command, fields->ttl, CircuitPart{f.circuit_hop, f.circuit_proof});
  auto reread = SerializedDataRef::from_bytes(rewritten.as_slice());
  if (!reread || reread->into_owned() != fields->into_owned()) std::abort();
  return 0;
}
