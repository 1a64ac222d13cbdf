// Feeds arbitrary bytes to a recipient as a session establishment: every check up to the
// signature must refuse them cleanly (a forged establishment never carries a valid one).

#include <cstddef>
#include <cstdint>

#include "relay_lib/crypto/session/establishment.hpp"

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
  auto accepted = pending.accept(recipient, platform::ByteView(data, size));
  if (accepted) __builtin_trap();  // nobody but the owner can sign
  return 0;
}
