#pragma once
// Version-specific constants of QUIC-TLS: Initial secrets (RFC 9001 §5.2) and the Retry
// integrity tag (RFC 9001 §5.8), for version 1 and the drafts 29 to 34.

#include <array>
#include <cstdint>
#include <optional>

#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/stream_id.hpp"

namespace veltra_proto::crypto {

// The TLS flavour a QUIC version runs: drafts 29 to 32 used their own salt, Retry key and
// the transport parameters extension codepoint 0xffa5; drafts 33 and 34 match version 1.
enum class TlsVersion : std::uint8_t { V1, Draft29 };

inline constexpr std::uint32_t QUIC_VERSION_1 = 0x00000001;

std::optional<TlsVersion> tls_version_for(std::uint32_t quic_version);

// The Initial keys of a connection whose client chose dst_cid; the local keys are side's own.
Keys initial_keys(TlsVersion version, const ConnectionId& dst_cid, Side side);

inline constexpr std::size_t RETRY_TAG_LEN = 16;

// The tag a server appends to a Retry packet (header and token in retry_without_tag).
std::array<std::uint8_t, RETRY_TAG_LEN> retry_integrity_tag(TlsVersion version, const ConnectionId& orig_dst_cid,
                                                             ByteView retry_without_tag);

// Whether payload (token and tag) completes header into a Retry the server made for a
// client whose first destination id was orig_dst_cid.
bool is_valid_retry(TlsVersion version, const ConnectionId& orig_dst_cid, ByteView header, ByteView payload);

}  // namespace veltra_proto::crypto
