#include "launcher/claim_files.hpp"

#include "platform/secret.hpp"
#include "web_admin/claim/claim.hpp"

namespace vantorel_host::launcher {

namespace claim_files_detail {

class PrivateClaimFiles final : public ClaimFiles {
 public:
  std::expected<std::optional<platform::blake3::Hash>, Error> proof(
      const std::filesystem::path& administration_directory,
      const std::array<std::uint8_t, 32>& nonce) override {
    auto key = web_admin::claim::read_secret(administration_directory);
    if (!key) return std::unexpected(Error(key.error()));
    if (!*key) return std::nullopt;
    const auto proof = web_admin::claim::proof_for(**key, nonce);
    platform::secure_wipe((*key)->data(), (*key)->size());
    return proof;
  }

  std::expected<std::optional<std::string>, Error> setup_token(
      const std::filesystem::path& administration_directory) override {
    auto token = web_admin::claim::read(administration_directory);
    if (!token) return std::unexpected(Error(token.error()));
    return std::move(*token);
  }
};

}  // namespace claim_files_detail

std::unique_ptr<ClaimFiles> private_claim_files() {
  return std::make_unique<claim_files_detail::PrivateClaimFiles>();
}

}  // namespace vantorel_host::launcher
