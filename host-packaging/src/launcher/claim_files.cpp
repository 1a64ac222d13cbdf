#include "launcher/claim_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/blake3.hpp"
#include "platform/constant_time.hpp"

namespace vantorel_host::launcher {

namespace claim_files_detail {

Error errno_error(int code) { return Error(std::error_code(code, std::system_category()).message()); }

// The file's bytes up to `limit`; none when it does not exist; an error for a link, a file
// that is not private, or one longer than the limit.
std::expected<std::optional<std::string>, Error> read_private(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_error(errno));
  }
  struct stat entry {};
  if (::fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid() ||
      (entry.st_mode & 077) != 0) {
    ::close(fd);
    return std::unexpected(Error("administration storage must be a private file of this account"));
  }
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(errno_error(code));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > limit) return std::unexpected(Error("administration input exceeds its size limit"));
  bytes.resize(got);
  return bytes;
}

class PrivateClaimFiles final : public ClaimFiles {
 public:
  std::expected<std::optional<platform::SecretArray<32>>, Error> proof_key(
      const std::filesystem::path& administration_directory) override {
    auto bytes = read_private(administration_directory / LAUNCHER_KEY_FILE, 32);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    std::string material = std::move(**bytes);
    if (material.size() != 32) {
      platform::secure_wipe(material.data(), material.size());
      return std::unexpected(Error("the Vantorel launcher key is damaged"));
    }
    auto derived = platform::blake3::derive_key(
        LAUNCHER_PROOF_CONTEXT, platform::ByteView(reinterpret_cast<const std::uint8_t*>(material.data()), 32));
    platform::secure_wipe(material.data(), material.size());
    platform::SecretArray<32> key{std::span<const std::uint8_t, 32>(derived)};
    platform::secure_wipe(derived.data(), derived.size());
    return key;
  }

  std::expected<std::optional<std::string>, Error> setup_token(
      const std::filesystem::path& administration_directory) override {
    auto text = read_private(administration_directory / SETUP_TOKEN_FILE, 43);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    bool plain = (*text)->size() == 43;
    for (const char c : **text) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) plain = false;
    }
    if (!plain) return std::unexpected(Error("the Vantorel setup link is damaged"));
    return std::move(*text);
  }
};

}  // namespace claim_files_detail

std::unique_ptr<ClaimFiles> private_claim_files() {
  return std::make_unique<claim_files_detail::PrivateClaimFiles>();
}

}  // namespace vantorel_host::launcher
