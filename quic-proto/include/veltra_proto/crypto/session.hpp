#pragma once
// What the connection core asks of a TLS 1.3 handshake (RFC 9001 §4), independent of the
// TLS library behind it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "veltra_proto/connect_error.hpp"
#include "veltra_proto/connection_id.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/stream_id.hpp"
#include "veltra_proto/transport_error.hpp"
#include "veltra_proto/transport_parameters.hpp"

namespace veltra_proto::crypto {

// What the handshake has settled once it is available.
struct HandshakeData {
  // The negotiated ALPN protocol.
  std::optional<std::vector<std::uint8_t>> protocol;
  // The name the client asked for; reported by server sessions only.
  std::optional<std::string> server_name;
  // The protocols the client offered, in its order; reported by server sessions only.
  std::vector<std::vector<std::uint8_t>> offered_protocols;
  friend bool operator==(const HandshakeData&, const HandshakeData&) = default;
};

struct ZeroRttCrypto {
  std::unique_ptr<HeaderKey> header;
  std::unique_ptr<PacketKey> packet;
};
inline ZeroRttCrypto deep_copy(const ZeroRttCrypto& crypto) {
  return {deep_copy(crypto.header), deep_copy(crypto.packet)};
}

// The keying-material exporter has no secret yet, or the output is empty.
struct ExportKeyingMaterialError {
  friend bool operator==(ExportKeyingMaterialError, ExportKeyingMaterialError) = default;
};
inline std::ostream& operator<<(std::ostream& out, ExportKeyingMaterialError) {
  return out << "ExportKeyingMaterialError";
}

class Session {
 public:
  virtual ~Session() = default;

  // Keys for the Initial space of the session's version.
  virtual Keys initial_keys(const ConnectionId& dst_cid, Side side) const = 0;
  // Available once the ALPN protocol (or, on a server, the server name) is known.
  virtual std::optional<HandshakeData> handshake_data() const = 0;
  // The peer's certificate chain as DER certificates, when it sent one.
  virtual std::optional<std::vector<platform::Bytes>> peer_identity() const = 0;
  // 0-RTT keys when the session can send early data.
  virtual std::optional<ZeroRttCrypto> early_crypto() const = 0;
  // On a client, whether the server accepted early data; nothing on a server.
  virtual std::optional<bool> early_data_accepted() const = 0;
  virtual bool is_handshaking() const = 0;
  // Feeds CRYPTO bytes of the level the handshake expects; true when the handshake data
  // just became available.
  virtual std::expected<bool, TransportError> read_handshake(ByteView data) = 0;
  // The peer's transport parameters: absent until received.
  virtual std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const = 0;
  // Appends the handshake bytes of the current level; returns the keys of the next level
  // when the key schedule advanced after them.
  virtual std::optional<Keys> write_handshake(std::vector<std::uint8_t>& out) = 0;
  // The packet keys of the next 1-RTT key phase; each call advances one phase.
  virtual std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() = 0;
  virtual bool is_valid_retry(const ConnectionId& orig_dst_cid, ByteView header, ByteView payload) const = 0;
  // The TLS 1.3 exporter (RFC 8446 §7.5).
  virtual std::expected<void, ExportKeyingMaterialError> export_keying_material(MutableByteView out, ByteView label,
                                                                              ByteView context) const = 0;
  // An independent session in the same state, for a copy of its connection; nothing when
  // the session cannot be copied (a TLS library's session can't).
  virtual std::unique_ptr<Session> clone() const { return nullptr; }
};

// Starts client sessions; shared by every connection built from one configuration.
class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual std::expected<std::unique_ptr<Session>, ConnectError> start_session(
      std::uint32_t version, std::string_view server_name, const TransportParameters& params) const = 0;
};

// The server's side: Initial keys for a client's first packet, Retry tags and sessions.
class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
  // Nothing for a version this side does not support.
  virtual std::optional<Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const = 0;
  virtual std::optional<std::array<std::uint8_t, 16>> retry_tag(std::uint32_t version, const ConnectionId& orig_dst_cid,
                                                                ByteView packet) const = 0;
  virtual std::expected<std::unique_ptr<Session>, ConnectError> start_session(
      std::uint32_t version, const TransportParameters& params) const = 0;
};

}  // namespace veltra_proto::crypto
