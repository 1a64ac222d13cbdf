/*
 * Gives the codec tests their stored vectors, turns hex and address text into typed values, and
 * reduces a result to one string so that a table row can hold success or an error alike.
 */
#pragma once
// The golden vectors of the codecs (written by tools/golden/vpn_codecs.py) and small helpers.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesh_vpn/error.hpp"
#include "platform/hex.hpp"
#include "platform/net/ip.hpp"

namespace mesh_vpn::testing {

inline const nlohmann::json& codec_vectors() {
  // Parsed on the first call and shared by later ones.
  static const nlohmann::json vectors = [] {
    std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/codecs/codecs.json");
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

inline std::vector<std::uint8_t> unhex(const nlohmann::json& text) {
  return platform::hex_decode(text.get<std::string>()).value();
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(const nlohmann::json& text) {
  const auto bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  // The text must decode to at most N bytes, as the copy has no bound of its own; a shorter one
  // leaves zeros at the end.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline platform::net::IpAddr ip_of(const std::string& text) {
  return platform::net::parse_ip(text).value();
}
inline platform::net::IpNet net_of(const std::string& text) {
  return platform::net::parse_net(text).value();
}

template <class T>
std::string error_text(const VpnResult<T>& result) {
  return result ? "ok" : to_string(result.error());
}

// "VPN protocol error: " and the text, as every control codec failure reads.
inline std::string protocol_text(const std::string& text) { return "VPN protocol error: " + text; }

}  // namespace mesh_vpn::testing
