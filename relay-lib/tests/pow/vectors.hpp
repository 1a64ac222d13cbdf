#pragma once
// Reads the golden vectors that tools/golden/pow.py wrote from independent code.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hex.hpp"
#include "relay_lib/pow/difficulty.hpp"

namespace relay_lib::test {

inline const nlohmann::json& pow_vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/pow/vectors.json");
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

inline std::vector<std::uint8_t> unhex(const nlohmann::json& text) {
  auto bytes = platform::hex_decode(text.get<std::string>());
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

inline pow::Difficulty difficulty_of(const nlohmann::json& d) {
  return pow::Difficulty{d["t_cost"].get<std::uint32_t>(), d["m_cost"].get<std::uint32_t>(), d["p_cost"].get<std::uint8_t>(),
                         d["n_bits"].get<std::uint8_t>(), d["hash_len_chars"].get<std::uint8_t>(),
                         d["compression_level"].get<std::uint8_t>(), d["compression_type"].get<std::uint8_t>(),
                         d["express"] == 1 ? pow::PowMode::Express : pow::PowMode::Normal};
}

}  // namespace relay_lib::test
