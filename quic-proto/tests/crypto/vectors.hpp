#pragma once
// Reads the vector files under tests/data/crypto: one "name value" pair per line.

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hex.hpp"

namespace veltra_proto::test {

class Vectors {
 public:
  explicit Vectors(const std::string& file) {
    std::ifstream in(std::string(VANTOREL_TEST_DATA_DIR) + "/crypto/" + file);
    if (!in) throw std::runtime_error("missing vector file " + file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string name, value;
      fields >> name >> value;
      values_[name] = value;
    }
  }

  std::vector<std::uint8_t> bytes(const std::string& name) const {
    return platform::hex_decode(text(name)).value();
  }
  std::uint64_t number(const std::string& name) const { return std::stoull(text(name)); }
  const std::string& text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw std::runtime_error("missing vector " + name);
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace veltra_proto::test
