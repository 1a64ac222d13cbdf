#pragma once
// Reads the golden vectors that tools/golden/records.py wrote from independent code.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hex.hpp"

namespace relay_lib::test {

inline const nlohmann::json& records_vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/records/records.json");
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

inline std::vector<std::uint8_t> record_bytes(const nlohmann::json& hex_text) {
  auto bytes = platform::hex_decode(hex_text.get<std::string>());
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

}  // namespace relay_lib::test
