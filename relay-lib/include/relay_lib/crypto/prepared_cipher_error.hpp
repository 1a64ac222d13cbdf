#pragma once
// The error of the prepared ciphers, also carried by session authentication errors.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay_lib::crypto {

class PreparedCipherError {
 public:
  enum class Kind : std::uint8_t {
    InvalidRecipient,  // carries a text
    NonContributoryKey,
    KeyDerivationFailed,
    NonceExhausted,
    PayloadTooLarge,
    AllocationFailed,
    MalformedPayload,
    WrongSender,
    EncryptionFailed,
    AuthenticationFailed,
  };

  PreparedCipherError(Kind kind) : kind_(kind) {}  // NOLINT: errors convert from their kind
  static PreparedCipherError invalid_recipient(std::string detail) {
    PreparedCipherError error(Kind::InvalidRecipient);
    error.detail_ = std::move(detail);
    return error;
  }

  Kind kind() const { return kind_; }
  std::string_view detail() const { return detail_; }

  friend bool operator==(const PreparedCipherError&, const PreparedCipherError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

std::string to_string(const PreparedCipherError& error);
// The value's name; InvalidRecipient adds its text quoted in parentheses.
std::string debug_string(const PreparedCipherError& error);

}  // namespace relay_lib::crypto
