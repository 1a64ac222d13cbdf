// Wraps arbitrary bytes as the certificate of an otherwise well-formed establishment, so
// that the certificate reader and the binding checks see every input.

#include <cstddef>
#include <cstdint>

#include <flatbuffers/flatbuffers.h>

#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/schema/session_authentication_generated.h"

namespace {

using namespace relay_lib::crypto;
using namespace relay_lib::crypto::session;

SigningKey key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return SigningKey::from_bytes(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SigningKey owner = key_of(1);
  static const SigningKey recipient = key_of(2);
  static const PendingReceiveSession pending = *PendingReceiveSession::with_challenge(
      owner.verifying_key(), recipient.verifying_key(), SessionBinding{}, Challenge{}, std::chrono::hours(1));

  flatbuffers::FlatBufferBuilder builder;
  const std::uint8_t filler[64] = {};
  auto certificate = builder.CreateVector(data, size);
  auto signature = builder.CreateVector(filler, 64);
  auto confirmation = builder.CreateVector(filler, 32);
  builder.Finish(korvanemesh::session_authentication::CreateSessionEstablishment(builder, certificate, signature,
                                                                                 confirmation));
  auto accepted = pending.accept(recipient, platform::ByteView(builder.GetBufferPointer(), builder.GetSize()));
  if (accepted) __builtin_trap();  // an all-zero signature never verifies
  return 0;
}
