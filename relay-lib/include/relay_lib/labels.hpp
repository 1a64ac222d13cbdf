#pragma once
// Every fixed ASCII label that this library mixes into signatures, tags, key derivation
// and hashing. Peers must use the same bytes, so each label is defined here once, with its
// length checked at compile time. Add new labels in the section of their module.

#include <cstddef>
#include <string_view>

namespace relay_lib::labels {

// A label of exactly N bytes; a wrong length fails to compile.
template <std::size_t N>
consteval std::string_view fixed(const char (&text)[N + 1]) {
  static_assert(N > 0);
  return std::string_view(text, N);
}

// crypto

// HKDF-SHA256 info of every X25519-derived AES-256 key (end-to-end payloads, prepared
// ciphers, session AES keys).
inline constexpr std::string_view E2E_AES_KEY = fixed<21>("korvanemesh/aeskey/v1");
// HKDF-SHA256 info of the MAC key of an authenticated session (salted with the
// certificate digest).
inline constexpr std::string_view SESSION_MAC_KEY = fixed<40>("korvanemesh/session-auth/mac-key-hkdf/v1");

// envelopes and blocks

// Opens the circuit commitment of a block (its content without route, nonce, signature).
inline constexpr std::string_view BLOCK_CIRCUIT_COMMITMENT = fixed<27>("korvanemesh circuit bind v1");
// Opens the digest that a command signature signs (block digest, then the command).
inline constexpr std::string_view ENVELOPE_COMMAND_SIGNATURE = fixed<21>("korvanemesh/cmdsig/v1");

// circuits

// Opens the digest a circuit's owner signs for each onion hop (commitment, hop index,
// layer hash).
inline constexpr std::string_view CIRCUIT_HOP_SIGNATURE = fixed<25>("korvanemesh/onion-hop/v01");
// Opens the digest a circuit's endpoint signs to prove a verification request reached it.
inline constexpr std::string_view CIRCUIT_ENDPOINT_PROOF = fixed<36>("korvanemesh/circuit-endpoint-proof/1");

// sessions

// proof of work

// Key-derivation context of the hasher that express blocks are hashed with.
inline constexpr std::string_view POW_EXPRESS_CONTENT =
    fixed<56>("korvanemesh 2024-06-01 express proof-of-work content v01");

// management and configuration

// relay transport

// TLS exporter label (RFC 8446 section 7.5) of the value that binds a channel handshake to
// its QUIC connection.
inline constexpr std::string_view CHANNEL_EXPORTER = fixed<40>("korvanemesh/channel-exporter-binding/v01");
// Hashed into the context of every end-to-end peer session (the endpoint binding).
inline constexpr std::string_view PEER_SESSION_BINDING = fixed<34>("korvanemesh/peer-session/bind/v001");

}  // namespace relay_lib::labels
