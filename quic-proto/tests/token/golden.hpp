#pragma once
// Reads tests/data/quic_tokens/golden.txt (written by tools/golden/quic_tokens.py): one
// vector per line, a name and then space-separated fields; "-" is an empty byte string.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hex.hpp"

namespace veltra_proto::golden {

inline std::vector<std::vector<std::string>> vectors(const std::string& name) {
  std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/quic_tokens/golden.txt");
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string field; fields >> field;) row.push_back(field);
    if (!row.empty() && row.front() == name) out.emplace_back(row.begin() + 1, row.end());
  }
  return out;
}

inline std::vector<std::uint8_t> bytes(const std::string& hex) {
  if (hex == "-") return {};
  return platform::hex_decode(hex).value();
}

}  // namespace veltra_proto::golden
