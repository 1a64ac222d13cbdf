// Wraps arbitrary bytes as the certificate of an otherwise well-formed establishment, so
// that the certificate reader and the binding checks see every input.

#include <cstddef>
#include <cstdint>

#include <flatbuffers/flatbuffers.h>

#include "relay_lib/schema/session_authentication_generated.h"
#include "session_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  flatbuffers::FlatBufferBuilder builder;
  const std::uint8_t filler[64] = {};
  auto certificate = builder.CreateVector(data, size);
  auto signature = builder.CreateVector(filler, 64);
  auto confirmation = builder.CreateVector(filler, 32);
  builder.Finish(korvanemesh::session_authentication::CreateSessionEstablishment(builder, certificate, signature,
                                                                                 confirmation));
  auto accepted = session_fixture::pending().accept(
      session_fixture::recipient(), platform::ByteView(builder.GetBufferPointer(), builder.GetSize()));
  if (accepted) __builtin_trap();  // an all-zero signature never verifies
  return 0;
}
