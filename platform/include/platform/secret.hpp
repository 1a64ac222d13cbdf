#pragma once
// Holders for keys, passwords and tokens. They have no stream or fmt output, compare in
// constant time and wipe their bytes when destroyed or overwritten. Reading the bytes
// takes an explicit expose() so that every use is visible in review.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/constant_time.hpp"

namespace platform {

// A fixed-size secret, such as a 32-byte key.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t SIZE = N;

  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  std::span<const std::uint8_t, N> expose() const { return bytes_; }
  std::span<std::uint8_t, N> expose_mut() { return bytes_; }
  void wipe() { secure_wipe(bytes_.data(), N); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A secret of variable length (shared secrets, derived material, plaintext keys).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  ByteView expose() const { return bytes_; }
  MutableByteView expose_mut() { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void wipe() {
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A secret text: a password, a token, a setup code.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  explicit SecretString(const char* text) : text_(text) {}
  // Takes the text over and wipes what a short string leaves behind in its inline buffer.
  explicit SecretString(std::string&& text) : text_(std::move(text)) { wipe_string(text); }
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view expose() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void wipe() { wipe_string(text_); }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return constant_time_equal(as_bytes(a.text_), as_bytes(b.text_));
  }

 private:
  // Moving a short string copies its inline buffer and leaves the characters behind in
  // the source, so every moved-from string is wiped over its whole capacity.
  static void wipe_string(std::string& text) {
    secure_wipe(text.data(), text.capacity());
    text.clear();
  }

  std::string text_;
};

}  // namespace platform
