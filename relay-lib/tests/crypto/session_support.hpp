#pragma once
// Helpers for the session tests: fixed identities, and an establishment whose every part
// a test can change or drop before it is built, so that each check has a row of its own.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "platform/blake3.hpp"
#include "platform/random.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "relay_lib/crypto/session/establishment.hpp"
#include "relay_lib/schema/session_authentication_generated.h"

namespace relay_lib::crypto::session::test {

inline SigningKey identity(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return SigningKey::from_bytes(seed);
}

inline SessionBinding binding(SessionRole role, std::uint8_t context_byte) {
  SessionBinding out{role, {}};
  out.context.fill(context_byte);
  return out;
}

using Bytes = std::vector<std::uint8_t>;

// Runs `act` while a task on a virtual-time runtime waits for the session's retirement
// against a one-hour timer; true when the retirement woke it.
inline bool retirement_wakes_waiter(const ReceiveSession& session, std::function<void()> act) {
  using namespace platform::runtime;
  auto runtime = Runtime::current_thread({.virtual_time = true});
  return runtime.block_on([](const ReceiveSession& waited_on, std::function<void()> action) -> Task<bool> {
    auto waiter = spawn([](const ReceiveSession& s) -> Task<bool> {
      co_return (co_await select(s.retired(), sleep(std::chrono::hours(1)))).index() == 0;
    }(waited_on));
    co_await yield_now();  // the waiter registers first
    action();
    auto woken = co_await waiter;
    co_return woken && *woken;
  }(session, std::move(act)));
}

template <class Range>
Bytes bytes_of(const Range& range) {
  return Bytes(range.begin(), range.end());
}

// An establishment as an owner would make it, every field open to change.
struct EstablishmentDraft {
  std::uint16_t version = CERTIFICATE_VERSION;
  std::optional<Bytes> network_version = bytes_of(NETWORK_VERSION);
  std::uint8_t role;
  std::optional<Bytes> owner, recipient, ephemeral, challenge, session_id, context;
  X25519SecretKey ephemeral_secret;
  SigningKey signer;
  std::optional<Bytes> signature;           // set: used instead of the owner's signature
  std::optional<Bytes> owner_confirmation;  // set: used instead of the right one
  bool omit_signature = false;
  std::size_t certificate_padding = 0;
  std::size_t establishment_padding = 0;

  EstablishmentDraft(const SigningKey& owner_key, const VerifyingKey& recipient_key, const Challenge& challenge_bytes,
                     const SessionBinding& session_binding)
      : role(static_cast<std::uint8_t>(session_binding.role)), signer(owner_key) {
    platform::random_fill(ephemeral_secret.expose_mut());
    owner = bytes_of(owner_key.verifying_key().as_bytes());
    recipient = bytes_of(recipient_key.as_bytes());
    ephemeral = bytes_of(primitives::x25519_public_key(ephemeral_secret));
    challenge = bytes_of(challenge_bytes);
    session_id = bytes_of(platform::random_array<32>());
    context = bytes_of(session_binding.context);
    recipient_for_keys = recipient_key;
  }

  Bytes certificate() const {
    namespace wire = korvanemesh::session_authentication;
    using Table = wire::SessionCertificate;
    flatbuffers::FlatBufferBuilder builder;
    auto vec = [&](const std::optional<Bytes>& field) {
      return field ? builder.CreateVector(*field).o : 0;
    };
    const flatbuffers::uoffset_t offsets[] = {vec(network_version), vec(owner),      vec(recipient), vec(ephemeral),
                                              vec(challenge),       vec(session_id), vec(context)};
    const flatbuffers::voffset_t slots[] = {Table::VT_NETWORK_VERSION, Table::VT_OWNER,      Table::VT_RECIPIENT,
                                            Table::VT_EPHEMERAL,       Table::VT_CHALLENGE,  Table::VT_SESSION_ID,
                                            Table::VT_CONTEXT};
    const auto start = builder.StartTable();
    builder.AddElement<std::uint16_t>(Table::VT_VERSION, version, 0);
    builder.AddElement<std::uint8_t>(Table::VT_ROLE, role, 0);
    for (std::size_t i = 0; i < std::size(slots); ++i) {
      if (offsets[i] != 0) builder.AddOffset(slots[i], flatbuffers::Offset<void>(offsets[i]));
    }
    builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
    Bytes out(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    out.resize(out.size() + certificate_padding, 0);
    return out;
  }

  // The owner confirmation under the keys this draft's ephemeral secret agrees on.
  Tag right_confirmation(const Bytes& cert) const {
    const Digest digest = platform::blake3::hash(cert);
    const SharedSecret shared =
        primitives::x25519(ephemeral_secret, AsymCrypt::ed_pub_to_x25519(*recipient_for_keys));
    auto keys = derive_keys(shared, digest);
    if (!keys) return Tag{};
    SessionId id{};
    if (session_id && session_id->size() == id.size()) std::copy(session_id->begin(), session_id->end(), id.begin());
    const SessionState state(platform::Instant{}, id, signer.verifying_key(), *recipient_for_keys, digest,
                             keys->mac_key, SessionBinding{static_cast<SessionRole>(role), {}});
    return *state.tag(0, nullptr, TagKind::OwnerConfirmation);
  }

  Bytes build() const {
    namespace wire = korvanemesh::session_authentication;
    using Table = wire::SessionEstablishment;
    const Bytes cert = certificate();
    const Bytes sig = signature ? *signature : bytes_of(signer.sign(cert));
    const Bytes confirmation = owner_confirmation ? *owner_confirmation : bytes_of(right_confirmation(cert));
    flatbuffers::FlatBufferBuilder builder;
    const auto cert_offset = builder.CreateVector(cert);
    const auto sig_offset = builder.CreateVector(sig);
    const auto confirmation_offset = builder.CreateVector(confirmation);
    const auto start = builder.StartTable();
    builder.AddOffset(Table::VT_CERTIFICATE, cert_offset);
    if (!omit_signature) builder.AddOffset(Table::VT_SIGNATURE, sig_offset);
    builder.AddOffset(Table::VT_OWNER_CONFIRMATION, confirmation_offset);
    builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)));
    Bytes out(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    out.resize(out.size() + establishment_padding, 0);
    return out;
  }

  std::optional<VerifyingKey> recipient_for_keys;
};

}  // namespace relay_lib::crypto::session::test
