#pragma once
// Reads the vector files under tests/data/crypto: records separated by blank lines, each
// a list of "NAME = value" lines (hex, or text for names ending in _TEXT).

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hex.hpp"

namespace relay_lib::crypto::test {

class VectorRecord {
 public:
  std::map<std::string, std::string> fields;

  bool has(const std::string& name) const { return fields.contains(name); }
  const std::string& text(const std::string& name) const { return fields.at(name); }
  std::vector<std::uint8_t> bytes(const std::string& name) const {
    auto decoded = platform::hex_decode(fields.at(name));
    if (!decoded) throw std::runtime_error("bad hex in " + name);
    return *decoded;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> array(const std::string& name) const {
    auto decoded = bytes(name);
    if (decoded.size() != N) throw std::runtime_error("wrong length of " + name);
    std::array<std::uint8_t, N> out;
    std::copy(decoded.begin(), decoded.end(), out.begin());
    return out;
  }
  std::uint64_t number(const std::string& name) const { return std::stoull(fields.at(name)); }
};

inline std::vector<VectorRecord> read_vectors(const std::string& file_name) {
  std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/crypto/" + file_name);
  if (!in) throw std::runtime_error("missing vector file " + file_name);
  std::vector<VectorRecord> records;
  VectorRecord current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      if (!current.fields.empty()) records.push_back(std::move(current));
      current = {};
      continue;
    }
    const auto equals = line.find(" = ");
    if (equals == std::string::npos) {
      current.fields[line.substr(0, line.find(" ="))] = "";
      continue;
    }
    current.fields[line.substr(0, equals)] = line.substr(equals + 3);
  }
  if (!current.fields.empty()) records.push_back(std::move(current));
  return records;
}

}  // namespace relay_lib::crypto::test
