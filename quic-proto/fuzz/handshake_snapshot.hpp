#pragma once
// Starts connections from a TLS handshake recorded once, so a fuzz target can bring a fresh
// connection to the established state without the key exchange and signatures of a real
// handshake. A recording session runs a real session and keeps what each call was fed and
// gave back, with the keys it handed out shared; a replay session gives the same answers to
// the same calls, and aborts when the calls differ (the connections around it must be built
// alike: the same identifiers, seeds and parameters). Key phases come from the recorded
// session, in the order they are first asked for. CRYPTO data that reaches a session after
// its recording ends goes to a real session of the same side that has finished a handshake
// of its own: the levels, the message scanner and the TLS library's state are those of the
// recorded session at that point; only its secrets differ, and they are no longer used.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltra_proto/chacha_rng.hpp"
#include "veltra_proto/cid_generator/connection_id_generator.hpp"
#include "veltra_proto/crypto/initial.hpp"
#include "veltra_proto/crypto/keys.hpp"
#include "veltra_proto/crypto/session.hpp"

namespace veltra_proto::fuzz_support {

// The endpoint's keyed 8-byte identifiers with nonces drawn from a seed instead of the
// system's randomness, so endpoints built alike issue the same identifiers.
class SeededCidGenerator final : public ConnectionIdGenerator {
 public:
  SeededCidGenerator(std::uint64_t key, std::uint64_t seed)
      : key_(key), check_(HashedConnectionIdGenerator::with_key(key)), rng_(seed_of(seed)) {}

  ConnectionId generate_cid() override {
    std::array<std::uint8_t, HashedConnectionIdGenerator::NONCE_LENGTH> nonce{};
    rng_.fill_bytes(platform::MutableByteView(nonce.data(), nonce.size()));
    std::array<std::uint8_t, HashedConnectionIdGenerator::LENGTH> bytes{};
    std::copy(nonce.begin(), nonce.end(), bytes.begin());
    const std::uint64_t hash = HashedConnectionIdGenerator::keyed_hash(key_, nonce);
    for (std::size_t i = nonce.size(); i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(hash >> (8 * (i - nonce.size())));
    }
    ConnectionId id(bytes);
    if (!check_.validate(id)) std::abort();  // the layout no longer matches the endpoint's
    return id;
  }
  bool validate(const ConnectionId& id) const override { return check_.validate(id); }
  std::size_t cid_len() const override { return check_.cid_len(); }
  std::optional<platform::Duration> cid_lifetime() const override { return check_.cid_lifetime(); }
  std::unique_ptr<ConnectionIdGenerator> clone() const override { return std::make_unique<SeededCidGenerator>(*this); }

 private:
  static ChaCha12Rng::Seed seed_of(std::uint64_t seed) {
    ChaCha12Rng::Seed out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    return out;
  }

  std::uint64_t key_;
  HashedConnectionIdGenerator check_;
  ChaCha12Rng rng_;
};

class SharedHeaderKey final : public crypto::HeaderKey {
 public:
  explicit SharedHeaderKey(std::shared_ptr<const crypto::HeaderKey> key) : key_(std::move(key)) {}
  void decrypt(std::size_t pn_offset, crypto::MutableByteView packet) const override { key_->decrypt(pn_offset, packet); }
  void encrypt(std::size_t pn_offset, crypto::MutableByteView packet) const override { key_->encrypt(pn_offset, packet); }
  std::size_t sample_size() const override { return key_->sample_size(); }
  std::unique_ptr<crypto::HeaderKey> clone() const override { return std::make_unique<SharedHeaderKey>(key_); }

 private:
  std::shared_ptr<const crypto::HeaderKey> key_;
};

class SharedPacketKey final : public crypto::PacketKey {
 public:
  explicit SharedPacketKey(std::shared_ptr<const crypto::PacketKey> key) : key_(std::move(key)) {}
  void encrypt(std::uint64_t packet_number, crypto::MutableByteView buf, std::size_t header_len) const override {
    key_->encrypt(packet_number, buf, header_len);
  }
  std::expected<void, crypto::CryptoError> decrypt(std::uint64_t packet_number, crypto::ByteView header,
                                                   BytesMut& payload) const override {
    return key_->decrypt(packet_number, header, payload);
  }
  std::size_t tag_len() const override { return key_->tag_len(); }
  std::uint64_t confidentiality_limit() const override { return key_->confidentiality_limit(); }
  std::uint64_t integrity_limit() const override { return key_->integrity_limit(); }
  std::unique_ptr<crypto::PacketKey> clone() const override { return std::make_unique<SharedPacketKey>(key_); }

 private:
  std::shared_ptr<const crypto::PacketKey> key_;
};

struct SharedPacketKeys {
  crypto::KeyPair<std::shared_ptr<const crypto::PacketKey>> keys;

  static SharedPacketKeys from(crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> pair) {
    return {{std::move(pair.local), std::move(pair.remote)}};
  }
  crypto::KeyPair<std::unique_ptr<crypto::PacketKey>> hand_out() const {
    return {std::make_unique<SharedPacketKey>(keys.local), std::make_unique<SharedPacketKey>(keys.remote)};
  }
};

struct SharedKeys {
  crypto::KeyPair<std::shared_ptr<const crypto::HeaderKey>> header;
  SharedPacketKeys packet;

  static SharedKeys from(crypto::Keys keys) {
    return {{std::move(keys.header.local), std::move(keys.header.remote)}, SharedPacketKeys::from(std::move(keys.packet))};
  }
  crypto::Keys hand_out() const {
    return {{std::make_unique<SharedHeaderKey>(header.local), std::make_unique<SharedHeaderKey>(header.remote)},
            packet.hand_out()};
  }
};

// Initial keys derived while recording, handed out again for the same identifier; others
// are derived afresh.
class InitialKeyCache {
 public:
  crypto::Keys get(const ConnectionId& dst_cid, Side side, const std::function<crypto::Keys()>& derive) {
    for (const auto& entry : entries_) {
      if (entry.dst_cid == dst_cid && entry.side == side) return entry.keys.hand_out();
    }
    if (!recording_) return derive();
    entries_.push_back({dst_cid, side, SharedKeys::from(derive())});
    return entries_.back().keys.hand_out();
  }
  void close() { recording_ = false; }

 private:
  struct Entry {
    ConnectionId dst_cid;
    Side side;
    SharedKeys keys;
  };
  std::vector<Entry> entries_;
  bool recording_ = true;
};

// What a session's queries answer at one point of its handshake.
struct SessionAnswers {
  std::optional<crypto::HandshakeData> handshake_data;
  std::optional<std::vector<platform::Bytes>> peer_identity;
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters;
  std::optional<bool> early_data_accepted;
  bool handshaking = true;

  static SessionAnswers of(const crypto::Session& session) {
    // 0-RTT keys cannot be shared between connections; sessions here never resume.
    if (session.early_crypto()) snapshot_fault("a recorded session offers 0-RTT keys");
    return {session.handshake_data(), session.peer_identity(), session.transport_parameters(),
            session.early_data_accepted(), session.is_handshaking()};
  }

  [[noreturn]] static void snapshot_fault(const char* what) {
    std::fprintf(stderr, "handshake snapshot: %s\n", what);
    std::abort();
  }
};

// One call that moved a session on, and what the session answered after it.
struct SessionStep {
  bool read = false;  // read_handshake; otherwise write_handshake
  std::vector<std::uint8_t> bytes;  // fed to a read, appended by a write
  std::expected<bool, TransportError> read_result = false;
  std::optional<SharedKeys> keys{};  // returned by a write
  SessionAnswers after{};
};

// Everything one recorded session did.
struct SessionRecord {
  Side side = Side::Client;
  std::uint32_t version = 0;
  std::string server_name;  // clients only
  TransportParameters params;
  std::unique_ptr<crypto::Session> real;
  std::shared_ptr<InitialKeyCache> initial_keys;
  SessionAnswers start;
  std::vector<SessionStep> steps;
  // The 1-RTT key phases after the first, drawn from the real session when first asked for.
  std::vector<SharedPacketKeys> phases;

  crypto::TlsVersion tls_version() const {
    auto tls = crypto::tls_version_for(version);
    if (!tls) SessionAnswers::snapshot_fault("a recorded session has an unknown version");
    return *tls;
  }
  const SharedPacketKeys& phase(std::size_t index) {
    while (phases.size() <= index) {
      auto next = real->next_1rtt_keys();
      if (!next) SessionAnswers::snapshot_fault("a key phase was asked for before the 1-RTT keys existed");
      phases.push_back(SharedPacketKeys::from(std::move(*next)));
    }
    return phases[index];
  }
};

class HandshakeSnapshot;

// A real session that records every call.
class RecordingSession final : public crypto::Session {
 public:
  explicit RecordingSession(std::shared_ptr<SessionRecord> record) : record_(std::move(record)) {
    record_->start = SessionAnswers::of(*record_->real);
  }

  crypto::Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return record_->initial_keys->get(dst_cid, side, [&] { return record_->real->initial_keys(dst_cid, side); });
  }
  std::optional<crypto::HandshakeData> handshake_data() const override { return record_->real->handshake_data(); }
  std::optional<std::vector<platform::Bytes>> peer_identity() const override { return record_->real->peer_identity(); }
  std::optional<crypto::ZeroRttCrypto> early_crypto() const override { return std::nullopt; }
  std::optional<bool> early_data_accepted() const override { return record_->real->early_data_accepted(); }
  bool is_handshaking() const override { return record_->real->is_handshaking(); }
  std::expected<bool, TransportError> read_handshake(crypto::ByteView data) override {
    SessionStep step;
    step.read = true;
    step.bytes.assign(data.begin(), data.end());
    step.read_result = record_->real->read_handshake(data);
    step.after = SessionAnswers::of(*record_->real);
    record_->steps.push_back(step);
    return step.read_result;
  }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    return record_->real->transport_parameters();
  }
  std::optional<crypto::Keys> write_handshake(std::vector<std::uint8_t>& out) override {
    SessionStep step;
    auto keys = record_->real->write_handshake(step.bytes);
    out.insert(out.end(), step.bytes.begin(), step.bytes.end());
    if (keys) step.keys = SharedKeys::from(std::move(*keys));
    step.after = SessionAnswers::of(*record_->real);
    record_->steps.push_back(step);
    if (!step.keys) return std::nullopt;
    return step.keys->hand_out();
  }
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    return record_->phase(phases_used_++).hand_out();
  }
  bool is_valid_retry(const ConnectionId& orig_dst_cid, crypto::ByteView header,
                      crypto::ByteView payload) const override {
    return record_->real->is_valid_retry(orig_dst_cid, header, payload);
  }
  std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(crypto::MutableByteView out,
                                                                              crypto::ByteView label,
                                                                              crypto::ByteView context) const override {
    return record_->real->export_keying_material(out, label, context);
  }

 private:
  std::shared_ptr<SessionRecord> record_;
  std::size_t phases_used_ = 0;
};

// Gives a recorded session's answers to the same calls.
class ReplaySession final : public crypto::Session {
 public:
  using LiveMaker = std::function<std::unique_ptr<crypto::Session>()>;

  ReplaySession(std::shared_ptr<SessionRecord> record, LiveMaker make_live)
      : record_(std::move(record)), make_live_(std::move(make_live)) {}

  crypto::Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return record_->initial_keys->get(dst_cid, side,
                                      [&] { return crypto::initial_keys(record_->tls_version(), dst_cid, side); });
  }
  std::optional<crypto::HandshakeData> handshake_data() const override { return answers().handshake_data; }
  std::optional<std::vector<platform::Bytes>> peer_identity() const override { return answers().peer_identity; }
  std::optional<crypto::ZeroRttCrypto> early_crypto() const override { return std::nullopt; }
  std::optional<bool> early_data_accepted() const override { return answers().early_data_accepted; }
  bool is_handshaking() const override { return answers().handshaking; }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    return answers().transport_parameters;
  }

  std::expected<bool, TransportError> read_handshake(crypto::ByteView data) override {
    if (!live_ && at_ == record_->steps.size()) go_live();
    if (live_) return live_->read_handshake(data);
    const SessionStep& step = record_->steps[at_++];
    if (!step.read || !std::ranges::equal(step.bytes, data)) {
      SessionAnswers::snapshot_fault("the handshake read other bytes than when it was recorded");
    }
    return step.read_result;
  }

  std::optional<crypto::Keys> write_handshake(std::vector<std::uint8_t>& out) override {
    if (live_) return live_->write_handshake(out);
    // Past the recording the recorded session had nothing left to write (checked when it
    // closed), and writing moves nothing on.
    if (at_ == record_->steps.size()) return std::nullopt;
    const SessionStep& step = record_->steps[at_++];
    if (step.read) SessionAnswers::snapshot_fault("the handshake wrote where it read when it was recorded");
    out.insert(out.end(), step.bytes.begin(), step.bytes.end());
    if (!step.keys) return std::nullopt;
    return step.keys->hand_out();
  }

  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    return record_->phase(phases_used_++).hand_out();
  }
  bool is_valid_retry(const ConnectionId& orig_dst_cid, crypto::ByteView header,
                      crypto::ByteView payload) const override {
    return crypto::is_valid_retry(record_->tls_version(), orig_dst_cid, header, payload);
  }
  std::expected<void, crypto::ExportKeyingMaterialError> export_keying_material(crypto::MutableByteView out,
                                                                              crypto::ByteView label,
                                                                              crypto::ByteView context) const override {
    return record_->real->export_keying_material(out, label, context);
  }
  // At the same point of the recording; a session that went live past it can't be copied.
  std::unique_ptr<crypto::Session> clone() const override {
    if (live_) return nullptr;
    auto copy = std::make_unique<ReplaySession>(record_, make_live_);
    copy->at_ = at_;
    copy->phases_used_ = phases_used_;
    return copy;
  }

 private:
  const SessionAnswers& answers() const { return at_ == 0 ? record_->start : record_->steps[at_ - 1].after; }

  void go_live() {
    if (answers().handshaking) SessionAnswers::snapshot_fault("the recording ended inside the handshake");
    live_ = make_live_();
  }

  std::shared_ptr<SessionRecord> record_;
  LiveMaker make_live_;
  std::size_t at_ = 0;
  std::size_t phases_used_ = 0;
  std::unique_ptr<crypto::Session> live_;
};

// Runs a handshake between two sessions by handing each one's output to the other, as the
// connections would; true when both finished it.
inline bool run_session_handshake(crypto::Session& client, crypto::Session& server) {
  auto pump = [](crypto::Session& from, crypto::Session& to) {
    for (int writes = 0; writes < 8; ++writes) {
      std::vector<std::uint8_t> bytes;
      const bool keys = from.write_handshake(bytes).has_value();
      if (!bytes.empty() && !to.read_handshake(bytes)) return false;
      if (!keys && bytes.empty()) break;
    }
    return true;
  };
  for (int round = 0; round < 6 && (client.is_handshaking() || server.is_handshaking()); ++round) {
    if (!pump(client, server) || !pump(server, client)) return false;
  }
  return !client.is_handshaking() && !server.is_handshaking();
}

// The recording and its replays. Configurations taken before close() record their
// sessions; those taken after replay them: the n-th session a configuration starts on a
// side replays the n-th one recorded on that side, and sessions beyond those are real.
class HandshakeSnapshot : public std::enable_shared_from_this<HandshakeSnapshot> {
 public:
  HandshakeSnapshot(std::shared_ptr<const crypto::ClientConfig> client, std::shared_ptr<const crypto::ServerConfig> server)
      : client_(std::move(client)), server_(std::move(server)) {}

  std::shared_ptr<const crypto::ClientConfig> client_config() {
    return std::make_shared<const SnapshotClientConfig>(shared_from_this());
  }
  std::shared_ptr<const crypto::ServerConfig> server_config() {
    return std::make_shared<const SnapshotServerConfig>(shared_from_this());
  }

  // Ends the recording; every recorded session must have written all it had.
  void close() {
    for (auto* records : {&client_records_, &server_records_}) {
      for (auto& record : *records) {
        std::vector<std::uint8_t> left;
        if (record->real->write_handshake(left) || !left.empty()) {
          SessionAnswers::snapshot_fault("a recorded session had handshake data left to write");
        }
      }
    }
    initial_keys_->close();
    server_initial_keys_->close();
    recording_ = false;
  }

  const std::vector<std::shared_ptr<SessionRecord>>& records(Side side) const {
    return side == Side::Client ? client_records_ : server_records_;
  }

 private:
  class SnapshotClientConfig final : public crypto::ClientConfig {
   public:
    explicit SnapshotClientConfig(std::shared_ptr<HandshakeSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}
    std::expected<std::unique_ptr<crypto::Session>, ConnectError> start_session(
        std::uint32_t version, std::string_view server_name, const TransportParameters& params) const override {
      auto& records = snapshot_->client_records_;
      if (!snapshot_->recording_ && started_ < records.size()) {
        auto record = records[started_++];
        if (record->version != version || record->server_name != server_name || record->params != params) {
          SessionAnswers::snapshot_fault("a client session started otherwise than when it was recorded");
        }
        return snapshot_->replay(std::move(record));
      }
      auto real = snapshot_->client_->start_session(version, server_name, params);
      if (!real || !snapshot_->recording_) return real;
      auto record = std::make_shared<SessionRecord>();
      record->side = Side::Client;
      record->version = version;
      record->server_name = server_name;
      record->params = params;
      record->real = std::move(*real);
      record->initial_keys = snapshot_->initial_keys_;
      records.push_back(record);
      return std::make_unique<RecordingSession>(std::move(record));
    }

   private:
    std::shared_ptr<HandshakeSnapshot> snapshot_;
    mutable std::size_t started_ = 0;
  };

  class SnapshotServerConfig final : public crypto::ServerConfig {
   public:
    explicit SnapshotServerConfig(std::shared_ptr<HandshakeSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}
    std::optional<crypto::Keys> initial_keys(std::uint32_t version, const ConnectionId& dst_cid) const override {
      if (version != crypto::QUIC_VERSION_1) return snapshot_->server_->initial_keys(version, dst_cid);
      return snapshot_->server_initial_keys_->get(dst_cid, Side::Server, [&] {
        return crypto::initial_keys(crypto::TlsVersion::V1, dst_cid, Side::Server);
      });
    }
    std::optional<std::array<std::uint8_t, 16>> retry_tag(std::uint32_t version, const ConnectionId& orig_dst_cid,
                                                          crypto::ByteView packet) const override {
      return snapshot_->server_->retry_tag(version, orig_dst_cid, packet);
    }
    std::expected<std::unique_ptr<crypto::Session>, ConnectError> start_session(
        std::uint32_t version, const TransportParameters& params) const override {
      auto& records = snapshot_->server_records_;
      if (!snapshot_->recording_ && started_ < records.size()) {
        auto record = records[started_++];
        if (record->version != version || record->params != params) {
          SessionAnswers::snapshot_fault("a server session started otherwise than when it was recorded");
        }
        return snapshot_->replay(std::move(record));
      }
      auto real = snapshot_->server_->start_session(version, params);
      if (!real || !snapshot_->recording_) return real;
      auto record = std::make_shared<SessionRecord>();
      record->side = Side::Server;
      record->version = version;
      record->params = params;
      record->real = std::move(*real);
      record->initial_keys = snapshot_->initial_keys_;
      records.push_back(record);
      return std::make_unique<RecordingSession>(std::move(record));
    }

   private:
    std::shared_ptr<HandshakeSnapshot> snapshot_;
    mutable std::size_t started_ = 0;
  };

  std::unique_ptr<crypto::Session> replay(std::shared_ptr<SessionRecord> record) {
    auto self = shared_from_this();
    auto make_live = [self, record]() { return self->established(*record); };
    return std::make_unique<ReplaySession>(std::move(record), std::move(make_live));
  }

  // A real session of the record's side that has finished a handshake with a real peer
  // started as the first recorded session of the other side was.
  std::unique_ptr<crypto::Session> established(const SessionRecord& record) {
    const auto& peers = record.side == Side::Client ? server_records_ : client_records_;
    if (peers.empty()) SessionAnswers::snapshot_fault("no recorded peer to finish a live handshake with");
    const SessionRecord& client = record.side == Side::Client ? record : *peers.front();
    const SessionRecord& server = record.side == Side::Server ? record : *peers.front();
    auto client_session = client_->start_session(client.version, client.server_name, client.params);
    auto server_session = server_->start_session(server.version, server.params);
    if (!client_session || !server_session || !run_session_handshake(**client_session, **server_session)) {
      SessionAnswers::snapshot_fault("a live handshake failed");
    }
    return record.side == Side::Client ? std::move(*client_session) : std::move(*server_session);
  }

  std::shared_ptr<const crypto::ClientConfig> client_;
  std::shared_ptr<const crypto::ServerConfig> server_;
  std::vector<std::shared_ptr<SessionRecord>> client_records_;
  std::vector<std::shared_ptr<SessionRecord>> server_records_;
  std::shared_ptr<InitialKeyCache> initial_keys_ = std::make_shared<InitialKeyCache>();
  std::shared_ptr<InitialKeyCache> server_initial_keys_ = std::make_shared<InitialKeyCache>();
  bool recording_ = true;
};

}  // namespace veltra_proto::fuzz_support
