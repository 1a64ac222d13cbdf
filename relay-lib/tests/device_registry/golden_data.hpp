#pragma once
// Reading the golden records that tools/golden/config.py writes.

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace relay_lib::testing {

inline std::vector<std::uint8_t> read_golden(const std::string& name) {
  std::ifstream file(std::string(VANTOREL_TEST_DATA_DIR) + "/config/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The generator's key seeds and the identity texts it derived from them.
inline std::map<int, std::string> golden_identities() {
  std::ifstream file(std::string(VANTOREL_TEST_DATA_DIR) + "/config/identities.txt");
  std::map<int, std::string> out;
  int seed = 0;
  std::string text;
  while (file >> seed >> text) out[seed] = text;
  return out;
}

}  // namespace relay_lib::testing
