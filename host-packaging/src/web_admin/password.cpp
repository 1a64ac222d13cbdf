#include "web_admin/password.hpp"

#include <argon2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/base64.hpp"
#include "platform/random.hpp"

namespace vantorel_host::web_admin::password {

namespace password_detail {

constexpr std::uint32_t MEMORY_KIB = 19456;
constexpr std::uint32_t PASSES = 2;
constexpr std::uint32_t LANES = 1;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool decimal(std::string_view text, std::uint32_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

argon2_type type_of(std::string_view name, bool& known) {
  known = true;
  if (name == "argon2id") return Argon2_id;
  if (name == "argon2i") return Argon2_i;
  if (name == "argon2d") return Argon2_d;
  known = false;
  return Argon2_id;
}

}  // namespace password_detail

std::expected<std::string, std::string_view> hash(std::string_view password) {
  const auto salt = platform::random_array<password_detail::SALT_BYTES>();
  std::array<std::uint8_t, password_detail::HASH_BYTES> output{};
  const int status = argon2id_hash_raw(password_detail::PASSES, password_detail::MEMORY_KIB, password_detail::LANES,
                                       password.data(), password.size(), salt.data(), salt.size(), output.data(),
                                       output.size());
  if (status != ARGON2_OK) return std::unexpected(CANNOT_PROTECT);
  return "$argon2id$v=19$m=19456,t=2,p=1$" + platform::base64_encode(salt, platform::Base64Alphabet::Standard) + "$" +
         platform::base64_encode(output, platform::Base64Alphabet::Standard);
}

bool is_phc(std::string_view text) {
  // "$argon2id$v=19$m=...,t=...,p=...$salt$hash"
  const auto parts = password_detail::split(text, '$');
  if (parts.size() != 6 || !parts[0].empty()) return false;
  bool known = false;
  password_detail::type_of(parts[1], known);
  if (!known || parts[2] != "v=19") return false;
  const auto parameters = password_detail::split(parts[3], ',');
  if (parameters.size() != 3) return false;
  constexpr std::array<std::string_view, 3> names = {"m=", "t=", "p="};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::uint32_t value = 0;
    if (!parameters[i].starts_with(names[i]) || !password_detail::decimal(parameters[i].substr(2), value) || value == 0) {
      return false;
    }
  }
  const auto salt = platform::base64_decode(parts[4], platform::Base64Alphabet::Standard);
  const auto digest = platform::base64_decode(parts[5], platform::Base64Alphabet::Standard);
  return salt && digest && salt->size() >= 8 && digest->size() >= 4;
}

bool verify(std::string_view phc, std::string_view password) {
  if (!is_phc(phc)) return false;
  bool known = false;
  const auto type = password_detail::type_of(password_detail::split(phc, '$')[1], known);
  const std::string encoded(phc);
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace vantorel_host::web_admin::password
