// The identity key file: creation once, atomic publication, the read rules, the log label.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "config_fixtures.hpp"
#include "mesh_vpn/identity.hpp"
#include "relay_lib/crypto/asym_crypt.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::identity {
namespace {

using test_support::TemporaryFolder;

std::string identity_error(const VpnResult<relay_lib::crypto::SigningKey>& key) {
  return key ? "ok" : to_string(key.error());
}

TEST(IdentityFile, CreatedOnceInMissingFoldersOwnerOnly) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto path = folder / "a" / "b" / "mesh-vpn.key";
  auto created = IdentityStore::load_or_generate(path);
  ASSERT_TRUE(created) << identity_error(created);
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
  EXPECT_EQ(testing::permission_bits(path), 0600u);
  EXPECT_TRUE(testing::other_entries(path.parent_path(), {"mesh-vpn.key"}).empty());
  auto again = IdentityStore::load_or_generate(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->verifying_key(), created->verifying_key());
  EXPECT_EQ(IdentityStore::public_key(path).value(),
            relay_lib::crypto::AsymCrypt::verifying_key_to_string(created->verifying_key()));
  EXPECT_EQ(IdentityStore::public_key(path)->size(), 43u);
}

TEST(IdentityFile, RefusesFilesItDidNotWriteAndNeverReplacesThem) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto make = [&](const std::string& name, std::size_t size, std::filesystem::perms perms) {
    const auto path = folder / name;
    testing::write_text(path, std::string(size, 'k'));
    std::filesystem::permissions(path, perms);
    return path;
  };
  using P = std::filesystem::perms;
  const auto owner = P::owner_read | P::owner_write;
  const auto shortened = make("short.key", 10, owner);  // a key cut short by a crash in an older version
  const auto longer = make("long.key", 33, owner);
  const auto shared = make("shared.key", 32, owner | P::group_read);
  const auto link = folder / "link.key";
  std::filesystem::create_symlink(make("target.key", 32, owner), link);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {shortened, "identity must contain exactly 32 bytes"},
      {longer, "identity must contain exactly 32 bytes"},
      {shared, "file is readable or writable by other users"},
      {link, "Too many levels of symbolic links"},
      {folder.path(), "not a regular file"},
  };
  for (const auto& [path, message] : cases) {
    const std::string expected = "identity error at " + path.string() + ": " + message;
    EXPECT_EQ(identity_error(IdentityStore::load(path)), expected);
    EXPECT_EQ(identity_error(IdentityStore::load_or_generate(path)), expected);
    const auto present = IdentityStore::load_if_present(path);
    EXPECT_EQ(present ? "ok" : to_string(present.error()), expected);
  }
  EXPECT_EQ(std::filesystem::file_size(shortened), 10u);
  EXPECT_EQ(identity_error(IdentityStore::load(folder / "none.key")),
            "identity error at " + (folder / "none.key").string() + ": No such file or directory");
  const auto absent = IdentityStore::load_if_present(folder / "none.key");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(std::filesystem::exists(folder / "none.key"));
}

TEST(IdentityFile, RefusesAFileOfAnotherOwner) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto path = folder / "other.key";
  ASSERT_TRUE(IdentityStore::load_or_generate(path));
  ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(identity_error(IdentityStore::load(path)),
            "identity error at " + path.string() + ": file is not owned by the current user");
}

// A crash between writing a new key and publishing it leaves a temporary file holding a seed;
// the next start removes it, and only it: not one a live writer holds locked, nor files that
// merely look alike.
TEST(IdentityFile, StartRemovesTheTemporariesACrashLeft) {
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto path = folder / "mesh-vpn.key";
  const std::string uuid = "6b29fc40-ca47-4067-b31d-00dd010662da";
  const std::string stale = "mesh-vpn.key.identity-tmp-" + uuid;
  const std::string held = "mesh-vpn.key.identity-tmp-0b0e4f4c-3b8e-4c21-9f7e-3f1a2d5c6e7f";
  const std::string kept[] = {
      "mesh-vpn.tmp-" + uuid,                      // the configuration's own temporary files
      "other.key.identity-tmp-" + uuid,            // another key's
      "mesh-vpn.key.identity-tmp-not-a-uuid",
      "mesh-vpn.key.identity-tmp-" + uuid + "x",
  };
  for (const auto& name : kept) testing::write_text(folder / name, std::string(32, 's'));
  testing::write_text(folder / stale, std::string(32, 's'));
  testing::write_text(folder / held, std::string(32, 's'));
  const int holder = ::open((folder / held).c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto created = IdentityStore::load_or_generate(path);
  ASSERT_TRUE(created) << identity_error(created);
  EXPECT_FALSE(std::filesystem::exists(folder / stale));
  EXPECT_TRUE(std::filesystem::exists(folder / held));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;

  // Left by a crash after the key was published by a link: the next start removes it too.
  ::close(holder);
  ASSERT_EQ(::link(path.c_str(), (folder / stale).c_str()), 0);
  auto again = IdentityStore::load_or_generate(path);
  ASSERT_TRUE(again) << identity_error(again);
  EXPECT_EQ(again->verifying_key(), created->verifying_key());
  EXPECT_FALSE(std::filesystem::exists(folder / stale));
  EXPECT_FALSE(std::filesystem::exists(folder / held));
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
}

TEST(IdentityFile, ProcessesRacingToCreateEndWithOneIdentity) {
  constexpr int PROCESSES = 8;
  TemporaryFolder folder{"mesh-vpn-test-"};
  const auto path = folder / "race" / "mesh-vpn.key";
  int pipes[PROCESSES][2];
  pid_t children[PROCESSES];
  for (int i = 0; i < PROCESSES; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      auto key = IdentityStore::load_or_generate(path);
      const std::string text = key ? relay_lib::crypto::AsymCrypt::verifying_key_to_string(key->verifying_key())
                                   : "error: " + to_string(key.error());
      (void)!::write(pipes[i][1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  std::set<std::string> identities;
  for (int i = 0; i < PROCESSES; ++i) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipes[i][0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(pipes[i][0]);
    int status = 0;
    ::waitpid(children[i], &status, 0);
    identities.insert(text);
  }
  ASSERT_EQ(identities.size(), 1u) << *identities.begin();
  EXPECT_EQ(*identities.begin(), IdentityStore::public_key(path).value());
  EXPECT_TRUE(testing::other_entries(path.parent_path(), {"mesh-vpn.key"}).empty());
}

TEST(IdentityLabel, ShortensLongTextsByCharacters) {
  const std::string key = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string(22, 'x'), std::string(22, 'x')},
      {"abcdefghijklmnopqrstuvw", "abcdefghijklmn\u2026pqrstuvw"},
      {key, "iojj3XQJ8ZX9Ut\u2026IAbQPb1w"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" "0123456789",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u202623456789"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(identity_label(text), label) << text;
}

}  // namespace
}  // namespace mesh_vpn::identity
