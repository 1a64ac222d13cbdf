#pragma once
// The administrator password: Argon2id hashes in PHC string form. Hashing and verifying are
// slow on purpose; callers run them on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

namespace vantorel_host::web_admin::password {

inline constexpr std::string_view CANNOT_PROTECT = "cannot protect the administration password";

// Argon2id v19, m=19456 KiB, t=2, p=1, a 16-byte random salt and a 32-byte output.
std::expected<std::string, std::string_view> hash(std::string_view password);
// Whether `text` is a well-formed Argon2 PHC string (algorithm, version, parameters, salt, hash).
bool is_phc(std::string_view text);
// True only when `phc` parses and the password matches it under the parameters it names.
bool verify(std::string_view phc, std::string_view password);

}  // namespace vantorel_host::web_admin::password
