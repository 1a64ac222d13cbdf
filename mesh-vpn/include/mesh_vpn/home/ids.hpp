#pragma once
// The 16-byte Home identifiers (never all zero) and the Home policy generation counter.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mesh_vpn/error.hpp"

namespace mesh_vpn::home {

inline constexpr std::size_t HOME_ID_LEN = 16;

// One identifier type per Tag, so that a session id cannot be passed as an attempt id.
template <class Tag>
class HomeIdentifier {
 public:
  using Bytes = std::array<std::uint8_t, HOME_ID_LEN>;

  // The identifier, or VpnError::Protocol "<Tag::NAME> is zero" for sixteen zero bytes.
  static std::expected<HomeIdentifier, VpnError> create(const Bytes& bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
      return std::unexpected(VpnError::protocol(std::string(Tag::NAME) + " is zero"));
    }
    return HomeIdentifier(bytes);
  }

  const Bytes& bytes() const { return bytes_; }

  friend auto operator<=>(const HomeIdentifier&, const HomeIdentifier&) = default;
  friend bool operator==(const HomeIdentifier&, const HomeIdentifier&) = default;

 private:
  explicit HomeIdentifier(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

struct HomeSessionIdTag {
  static constexpr std::string_view NAME = "HomeSessionId";
};
struct HomeAttemptIdTag {
  static constexpr std::string_view NAME = "HomeAttemptId";
};
struct HomePresenceNonceTag {
  static constexpr std::string_view NAME = "HomePresenceNonce";
};

using HomeSessionId = HomeIdentifier<HomeSessionIdTag>;
using HomeAttemptId = HomeIdentifier<HomeAttemptIdTag>;
using HomePresenceNonce = HomeIdentifier<HomePresenceNonceTag>;

// The nonzero counter that numbers successive versions of the host's Home policy.
class HomePolicyGeneration {
 public:
  // VpnError::Config "Home policy generation must be nonzero" for 0.
  static std::expected<HomePolicyGeneration, VpnError> create(std::uint64_t value);
  // The value plus one; VpnError::Config "Home policy generation is exhausted" at the largest.
  std::expected<HomePolicyGeneration, VpnError> next() const;

  std::uint64_t value() const { return value_; }
  friend auto operator<=>(const HomePolicyGeneration&, const HomePolicyGeneration&) = default;
  friend bool operator==(const HomePolicyGeneration&, const HomePolicyGeneration&) = default;

 private:
  explicit HomePolicyGeneration(std::uint64_t value) : value_(value) {}
  std::uint64_t value_;
};

}  // namespace mesh_vpn::home
