#pragma once
// Generators of the connection identifiers an endpoint issues. The endpoint owns one for its
// lifetime and calls it from its own thread of control only, so generators need no locking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/clock.hpp"
#include "veltra_proto/connection_id.hpp"

namespace veltra_proto {

class ConnectionIdGenerator {
 public:
  virtual ~ConnectionIdGenerator() = default;
  // A new identifier of exactly cid_len() bytes. It may already be in use; the endpoint
  // asks again until it gets a free one.
  virtual ConnectionId generate_cid() = 0;
  // Whether this generator could have issued the identifier.
  virtual bool validate(const ConnectionId& id) const = 0;
  // Fixed for the generator's lifetime: short-header packets are cut by it.
  virtual std::size_t cid_len() const = 0;
  // How long an issued identifier may be used; none means no limit.
  virtual std::optional<platform::Duration> cid_lifetime() const = 0;
  // A generator in the same state, for a copy of its endpoint.
  virtual std::unique_ptr<ConnectionIdGenerator> clone() const = 0;
};

// 8-byte identifiers: a 3-byte random nonce and a 5-byte keyed check value over it, so the
// endpoint can tell identifiers it could have issued from random ones (and answer the
// latter without a stateless reset).
class HashedConnectionIdGenerator final : public ConnectionIdGenerator {
 public:
  static constexpr std::size_t LENGTH = 8;
  static constexpr std::size_t NONCE_LENGTH = 3;

  // A fresh random key, never stored or logged.
  HashedConnectionIdGenerator();
  // A chosen key, for tests.
  static HashedConnectionIdGenerator with_key(std::uint64_t key) { return HashedConnectionIdGenerator(key); }

  ConnectionId generate_cid() override;
  bool validate(const ConnectionId& id) const override;
  std::size_t cid_len() const override { return LENGTH; }
  std::optional<platform::Duration> cid_lifetime() const override { return std::nullopt; }
  std::unique_ptr<ConnectionIdGenerator> clone() const override {
    return std::make_unique<HashedConnectionIdGenerator>(*this);
  }

  // The keyed 64-bit hash of a nonce.
  static std::uint64_t keyed_hash(std::uint64_t key, const std::array<std::uint8_t, NONCE_LENGTH>& nonce);

 private:
  explicit HashedConnectionIdGenerator(std::uint64_t key) : key_(key) {}
  ConnectionId from_nonce(const std::array<std::uint8_t, NONCE_LENGTH>& nonce) const;

  std::uint64_t key_;
};

// Identifiers of random bytes; used for a client's initial destination identifier.
class RandomConnectionIdGenerator final : public ConnectionIdGenerator {
 public:
  // length is at most ConnectionId::MAX_SIZE.
  explicit RandomConnectionIdGenerator(std::size_t length, std::optional<platform::Duration> lifetime = std::nullopt);

  ConnectionId generate_cid() override;
  // Any identifier of the right length could be one of ours.
  bool validate(const ConnectionId& id) const override { return id.size() == length_; }
  std::size_t cid_len() const override { return length_; }
  std::optional<platform::Duration> cid_lifetime() const override { return lifetime_; }
  std::unique_ptr<ConnectionIdGenerator> clone() const override {
    return std::make_unique<RandomConnectionIdGenerator>(*this);
  }

 private:
  std::size_t length_;
  std::optional<platform::Duration> lifetime_;
};

}  // namespace veltra_proto
