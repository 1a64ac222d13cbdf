// The Home host's private settings files on real files: the reader's refusals, and the
// access-password and file-sharing files' loads and saves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "home_runtime/private_setting.hpp"
#include "home_runtime/settings_files.hpp"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::home_runtime {
namespace {

using test_support::TemporaryFolder;

// Both kinds of result collapse into one string, so a single comparison covers success and
// failure. The loaded value is dropped, and tests that care about it read it separately.
template <class T>
std::string settings_outcome(const VpnResult<T>& result) {
  return result ? "ok" : to_string(result.error());
}

// Writes the file and then sets its mode outright. The umask filters the mode a new file gets, and
// a file that is rewritten keeps its old one, so neither can be relied on.
void write_setting(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes and before a loader opens the file.
  std::ofstream(path, std::ios::binary) << text;
  // A failed assertion returns from this helper alone; the calling test is marked as failed but
  // runs on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Takes the wording from the standard library, so the expected errors follow the platform's own
// text.
std::string system_text(std::errc error) { return std::make_error_code(error).message(); }

// Each case plants one thing at the path and compares the reader's whole outcome as a string. The
// mode must be exactly 0600 in its permission bits: 0400 is narrower and still refused, while
// 07600 passes because the set-id and sticky bits are not counted.
TEST(PrivateSettingRead, TakesOnlyPrivateRegularFilesWithinTheLimit) {
  constexpr std::string_view LABEL = "Home file sharing setting";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string expected;  // "none", the text read, or the error with {path} for the path
  };
  // The limit is inclusive: 256 bytes are read and 257 are refused. The cut character case has 255
  // '#' plus 0xC3, the first byte of a two-byte sequence, so it fits the limit and fails on its
  // encoding alone.
  const std::vector<Case> cases = {
      {"no file", [](const auto&) {}, "none"},
      {"mode 0600", [](const auto& path) { write_setting(path, "enabled = true\n"); }, "enabled = true\n"},
      {"mode 0600 with the set-id and sticky bits", [](const auto& path) { write_setting(path, "x", 07600); }, "x"},
      {"mode 0644", [](const auto& path) { write_setting(path, "x", 0644); }, "configuration error: {path} must be a private regular file"},
      {"mode 0640", [](const auto& path) { write_setting(path, "x", 0640); }, "configuration error: {path} must be a private regular file"},
      {"mode 0700", [](const auto& path) { write_setting(path, "x", 0700); }, "configuration error: {path} must be a private regular file"},
      {"mode 0400", [](const auto& path) { write_setting(path, "x", 0400); }, "configuration error: {path} must be a private regular file"},
      {"a folder", [](const auto& path) { std::filesystem::create_directory(path); ::chmod(path.c_str(), 0600); },
       "configuration error: {path} must be a private regular file"},
      {"a FIFO", [](const auto& path) { ::mkfifo(path.c_str(), 0600); }, "configuration error: {path} must be a private regular file"},
      {"a link to a private file",
       [](const auto& path) {
         // The target would be accepted if it were read directly, so the refusal can come from
         // nothing but the link.
         write_setting(path.parent_path() / "real.toml", "enabled = true\n");
         std::filesystem::create_symlink(path.parent_path() / "real.toml", path);
       },
       "configuration error: cannot access Home file sharing setting {path}: " + system_text(std::errc::too_many_symbolic_link_levels)},
      {"256 bytes", [](const auto& path) { write_setting(path, std::string(256, '#')); }, std::string(256, '#')},
      {"257 bytes", [](const auto& path) { write_setting(path, std::string(257, '#')); }, "configuration error: {path} exceeds its size limit"},
      {"256 bytes ending in a cut character", [](const auto& path) { write_setting(path, std::string(255, '#') + "\xC3"); },
       "configuration error: cannot access Home file sharing setting {path}: content is not valid UTF-8"},
      {"text that is not UTF-8", [](const auto& path) { write_setting(path, "enabled = \"\xFF\"\n"); },
       "configuration error: cannot access Home file sharing setting {path}: content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps what an earlier case planted, such as a folder or a FIFO,
    // from standing at the path.
    TemporaryFolder folder{"settings-"};
    const auto path = folder / "setting.toml";
    c.plant(path);
    std::string expected = c.expected;
    // The path is known only once the folder exists, so the table carries a placeholder; 6 is the
    // length of "{path}". Expectations without it, such as "none", stay as they are.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
    auto text = private_setting::read_private_setting(path, 256, LABEL);
    // There are two layers to unwrap: the outer result tells an error from a read, and the inner
    // optional tells a missing file from its text.
    EXPECT_EQ(text ? (*text ? **text : "none") : to_string(text.error()), expected);
  }
}

// A missing file means enabled, and loading does not create one. A file that exists but is empty
// is malformed instead, so the default never hides a damaged setting.
TEST(FileSharingSetting, LoadsTheChoiceOrEnabledWithoutAFile) {
  TemporaryFolder folder{"settings-"};
  auto missing = file_sharing::load_file_sharing(folder.path()).value();
  EXPECT_TRUE(missing.borrow());
  EXPECT_TRUE(folder.names().empty());

  const auto path = folder / std::string(file_sharing::FILE_NAME);
  const std::string malformed = "configuration error: " + path.string() + " is malformed";
  const std::pair<std::string, std::string> cases[] = {
      {"enabled = false\n", "false"},
      {"enabled = true", "true"},
      {"enabled = \"no\"\n", malformed},
      {"enabled = false\nshare_all = true\n", malformed},
      {"enable = false\n", malformed},
      {"", malformed},
      {"enabled = \n", malformed},
      {"[enabled]\n", malformed},
  };
  // The file must hold the one key with a boolean value. A second key, a misspelt key or a string
  // value is refused as a whole, even where a valid "enabled" line is present.
  for (const auto& [text, expected] : cases) {
    write_setting(path, text);
    auto loaded = file_sharing::load_file_sharing(folder.path());
    EXPECT_EQ(loaded ? (loaded->borrow() ? "true" : "false") : to_string(loaded.error()), expected) << text;
  }
  // The text is valid here, so the mode alone causes the refusal.
  write_setting(path, "enabled = false\n", 0644);
  EXPECT_EQ(settings_outcome(file_sharing::load_file_sharing(folder.path())),
            "configuration error: " + path.string() + " must be a private regular file");
}

TEST(FileSharingSetting, SavesWhatTheNextLoadReads) {
  TemporaryFolder folder{"settings-"};
  // The first save creates the file and the later ones replace it. Starting with false matters,
  // because a load that missed the file would give true.
  for (bool enabled : {false, true, false}) {
    ASSERT_EQ(settings_outcome(file_sharing::save_file_sharing(folder.path(), enabled)), "ok");
    EXPECT_EQ(file_sharing::load_file_sharing(folder.path()).value().borrow(), enabled);
  }
  // After three saves the setting is the sole entry, so no temporary file of the writer stays
  // behind.
  EXPECT_EQ(folder.names(), std::vector<std::string>{std::string(file_sharing::FILE_NAME)});
  // Receivers of the loaded channel see each change.
  auto sender = file_sharing::load_file_sharing(folder.path()).value();
  // Subscribing before the change lets the receiver report it as new.
  auto receiver = sender.subscribe();
  sender.send_replace(true);
  EXPECT_TRUE(receiver.has_changed().value());
  EXPECT_TRUE(receiver.borrow_and_update());
  // A save into a folder that does not exist fails with the writer's error.
  const auto missing = folder / "gone";
  // Only the start of the message is compared, because the temporary file's name goes on after
  // "tmp-".
  EXPECT_TRUE(settings_outcome(file_sharing::save_file_sharing(missing, true))
                  .starts_with("configuration error: cannot write Home file sharing setting " + (missing / "home-file-sharing.tmp-").string()));
}

// Without a file there is no verifier, which is an empty value and not an error. The verifier's
// own form is not checked on loading: a plain "x" is returned as it stands.
TEST(AccessPasswordSetting, LoadsTheVerifierOfAPrivateFile) {
  TemporaryFolder folder{"settings-"};
  EXPECT_EQ(password_access::load_password_hash(folder.path()).value(), std::nullopt);
  EXPECT_TRUE(folder.names().empty());

  const auto path = folder / std::string(password_access::FILE_NAME);
  const std::string verifier = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  write_setting(path, "password_hash = \"" + verifier + "\"\n");
  EXPECT_EQ(password_access::load_password_hash(folder.path()).value(), verifier);

  const std::string malformed = "configuration error: " + path.string() + " is malformed";
  const std::pair<std::string, std::string> cases[] = {
      {"password_hash = 7\n", malformed},
      {"password_hash = \"x\"\nenabled = true\n", malformed},
      {"hash = \"x\"\n", malformed},
      {"password_hash = \"x\"\n" + std::string(1025, '#'), "configuration error: " + path.string() + " exceeds its size limit"},
  };
  for (const auto& [text, expected] : cases) {
    write_setting(path, text);
    EXPECT_EQ(settings_outcome(password_access::load_password_hash(folder.path())), expected) << text;
  }
  // The first line is 20 bytes long, so the padding brings the file to exactly 1024 bytes, which
  // is still accepted. The '#' run is a TOML comment and leaves the value untouched.
  write_setting(path, "password_hash = \"x\"\n" + std::string(1024 - 20, '#'));
  EXPECT_EQ(password_access::load_password_hash(folder.path()).value(), "x");
  write_setting(path, "password_hash = \"x\"\n", 0644);
  EXPECT_EQ(settings_outcome(password_access::load_password_hash(folder.path())),
            "configuration error: " + path.string() + " must be a private regular file");
  // The old file has to go first, since a link cannot be created over an existing name.
  std::filesystem::remove(path);
  write_setting(folder / "elsewhere", "password_hash = \"x\"\n");
  std::filesystem::create_symlink(folder / "elsewhere", path);
  EXPECT_EQ(settings_outcome(password_access::load_password_hash(folder.path())),
            "configuration error: cannot access Home access password verifier " + path.string() + ": " +
                system_text(std::errc::too_many_symbolic_link_levels));
}

TEST(AccessPasswordSetting, SavesAndRemovesTheVerifier) {
  TemporaryFolder folder{"settings-"};
  const auto path = folder / std::string(password_access::FILE_NAME);
  // The quotes and the backslash would end or alter a TOML string if written raw, so the round
  // trip shows that saving escapes them.
  const std::string verifier = "$argon2id$v=19$m=8,t=1,p=1$\"quoted\"\\back";
  ASSERT_EQ(settings_outcome(password_access::save_password_hash(folder.path(), verifier)), "ok");
  EXPECT_EQ(password_access::load_password_hash(folder.path()).value(), verifier);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the saved mode must be
  // 0600 with none of them set.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // Saving no verifier removes the file. Doing it again with nothing there also succeeds, so
  // callers need not check first.
  ASSERT_EQ(settings_outcome(password_access::save_password_hash(folder.path(), std::nullopt)), "ok");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(settings_outcome(password_access::save_password_hash(folder.path(), std::nullopt)), "ok");

  // Bytes that are not UTF-8 are refused at encoding, and neither a setting nor a temporary file
  // is left in the folder.
  EXPECT_EQ(settings_outcome(password_access::save_password_hash(folder.path(), "\xFF\xFE")),
            "service state error: cannot encode the Home access password verifier");
  EXPECT_TRUE(folder.names().empty());

  // A removal that fails is the storage error.
  std::filesystem::create_directory(path);
  // With a file inside, the folder could not be removed even by a call that takes empty folders.
  write_setting(path / "keep", "x");
  EXPECT_EQ(settings_outcome(password_access::save_password_hash(folder.path(), std::nullopt)),
            "configuration error: cannot access Home access password verifier " + path.string() + ": " +
                system_text(std::errc::is_a_directory));
}

}  // namespace
}  // namespace mesh_vpn::home_runtime
