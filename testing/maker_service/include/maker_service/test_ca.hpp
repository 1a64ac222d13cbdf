#pragma once
// A certificate authority made by the test: a fresh P-256 key and self-signed root, and
// server certificates it issues for the names a test asks for (DNS names, or IP addresses
// as IP subject alternative names). Nothing is stored but what the test writes itself.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace maker_service {

struct IssuedCertificate {
  std::string chain_pem;        // the leaf followed by the root
  std::string private_key_pem;  // PKCS#8
};

class TestCa {
 public:
  // Throws std::runtime_error when OpenSSL fails (a test can only stop then).
  explicit TestCa(std::string common_name = "Maker service test CA");
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  const std::string& root_pem() const;
  // Writes the root certificate to `path` (for the client's extra trust anchor).
  void write_root(const std::filesystem::path& path) const;
  // A server certificate for the names, valid from an hour ago for `lifetime`.
  IssuedCertificate issue(const std::vector<std::string>& names,
                          std::chrono::seconds lifetime = std::chrono::hours(24)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace maker_service
