#include "web_admin/claim/claim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/runtime/time.hpp"
#include "test_support/co_assert.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/storage.hpp"

namespace claim_test {

namespace fs = std::filesystem;
namespace claim = vantorel_host::web_admin::claim;
using platform::runtime::Task;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0600);
}

std::string token_in(const fs::path& directory) {
  auto token = claim::read(directory);
  EXPECT_TRUE(token) << token.error();
  return token && *token ? **token : std::string();
}

claim::Nonce nonce(std::uint8_t fill) {
  claim::Nonce bytes{};
  bytes.fill(fill);
  return bytes;
}

TEST(FirstRunClaim, EstablishKeepsTheKeyAndWithdrawsOldLinks) {
  test_support::TemporaryFolder folder;
  ASSERT_TRUE(claim::Claim::establish(folder.path(), false));
  struct stat status {};
  ASSERT_EQ(::stat((folder / "launcher-key").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 32);
  EXPECT_FALSE(fs::exists(folder / "setup-token"));
  const auto key = claim::read_secret(folder.path());
  ASSERT_TRUE(key && *key);

  put(folder / "setup-token", std::string(43, 'A'));
  ASSERT_TRUE(claim::Claim::establish(folder.path(), true));
  EXPECT_EQ(claim::read_secret(folder.path()), key) << "a later start keeps the key";
  EXPECT_FALSE(fs::exists(folder / "setup-token")) << "a link of an earlier run is never valid";
}

TEST(FirstRunClaim, DamagedFilesTable) {
  const std::string size_limit = "administration input exceeds its size limit";
  const std::string damaged_key = "(the damaged-key sentence)";
  struct Case {
    const char* file;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"launcher-key", std::string(31, 'k'), damaged_key},
      {"launcher-key", "", damaged_key},
      {"launcher-key", std::string(33, 'k'), size_limit},
      {"setup-token", std::string(42, 'A') + "=", "the Vantorel setup link is damaged"},
      {"setup-token", std::string(42, 'A') + "+", "the Vantorel setup link is damaged"},
      {"setup-token", std::string(42, 'A') + "/", "the Vantorel setup link is damaged"},
      {"setup-token", std::string(42, 'A') + "B", "the Vantorel setup link is damaged"},  // unused bits set
      {"setup-token", std::string(43, 'A') + "\n", size_limit},
  };
  for (const auto& row : cases) {
    test_support::TemporaryFolder folder;
    put(folder / row.file, row.bytes);
    const std::string error = row.file == std::string("launcher-key") ? claim::read_secret(folder.path()).error()
                                                                     : claim::read(folder.path()).error();
    // The storage's own refusals name the file; a damaged key names it and what to do.
    std::string expected = row.error;
    if (row.error == size_limit) expected = row.error + ": " + (folder / row.file).string();
    if (row.error == damaged_key) {
      expected = "the Vantorel launcher key " + (folder / row.file).string() +
                 " is damaged; remove it and start the host again, which makes a new one";
    }
    EXPECT_EQ(error, expected) << row.file << " " << row.bytes;
  }
}

TEST(FirstRunClaim, ProofsIssueOneLinkPerLifetime) {
  test_support::TemporaryFolder folder;
  test_support::run_on_virtual_clock([&]() -> Task<void> {
    auto established = claim::Claim::establish(folder.path(), false);
    EXPECT_TRUE(established);
    const auto key = **claim::read_secret(folder.path());
    auto first = co_await established->prove(nonce(1));
    EXPECT_EQ(*first, claim::proof_for(key, nonce(1)));
    const auto token = token_in(folder.path());
    EXPECT_EQ(token.size(), 43u);

    co_await platform::runtime::sleep(std::chrono::minutes(10));
    auto second = co_await established->prove(nonce(2));
    EXPECT_EQ(*second, claim::proof_for(key, nonce(2)));
    EXPECT_EQ(token_in(folder.path()), token) << "an unexpired link stays";

    co_await platform::runtime::sleep(std::chrono::minutes(5));
    auto third = co_await established->prove(nonce(3));
    EXPECT_TRUE(third);
    EXPECT_NE(token_in(folder.path()), token) << "after 900 seconds a new link is written";

    auto closed = claim::Claim::establish(folder.path(), true);
    auto answered = co_await closed->prove(nonce(4));
    EXPECT_EQ(*answered, claim::proof_for(key, nonce(4)));
    EXPECT_FALSE(fs::exists(folder / "setup-token")) << "a configured host issues no link";
  });
}

TEST(FirstRunClaim, WrongOrLateTokensWithdrawTheLink) {
  test_support::TemporaryFolder folder;
  test_support::run_on_virtual_clock([&]() -> Task<void> {
    auto first_run = claim::Claim::establish(folder.path(), false);
    co_await first_run->prove(nonce(1));
    const auto token = token_in(folder.path());

    auto wrong = co_await first_run->begin(std::string(43, 'A'));
    EXPECT_EQ(wrong.error(), claim::Refusal::InvalidLink);
    EXPECT_FALSE(fs::exists(folder / "setup-token"));
    auto withdrawn = co_await first_run->begin(token);
    EXPECT_EQ(withdrawn.error(), claim::Refusal::InvalidLink) << "the right token after a wrong one";

    co_await first_run->prove(nonce(2));
    const auto late = token_in(folder.path());
    co_await platform::runtime::sleep(claim::SETUP_LINK_LIFETIME);
    auto expired = co_await first_run->begin(late);
    EXPECT_EQ(expired.error(), claim::Refusal::InvalidLink);
    EXPECT_FALSE(fs::exists(folder / "setup-token"));

    co_await first_run->prove(nonce(3));
    const auto fresh = token_in(folder.path());
    {
      auto abandoned = co_await first_run->begin(fresh);
      EXPECT_TRUE(abandoned) << "dropped without finishing: the link stays valid";
    }
    auto pending = co_await first_run->begin(fresh);
    CO_ASSERT_TRUE(pending);
    EXPECT_TRUE(std::move(*pending).finish());
    EXPECT_FALSE(fs::exists(folder / "setup-token"));
    auto after = co_await first_run->begin(fresh);
    EXPECT_EQ(after.error(), claim::Refusal::Configured);
  });
}

}  // namespace claim_test
