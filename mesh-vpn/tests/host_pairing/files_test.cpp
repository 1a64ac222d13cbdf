// The account binding and pairing display files on real files in a temporary folder: what
// they hold, how they come back, and every file the private-file rules refuse.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "host_pairing/files.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/flatbuffers_verifier.hpp"
#include "relay_lib/schema/host_account_binding_generated.h"
#include "relay_lib/schema/host_pairing_display_generated.h"
#include "test_support/temporary_folder.hpp"

namespace mesh_vpn::host_pairing {
namespace {

namespace schema = korvanemesh::host_pairing;

struct LinkFilesFixture : ::testing::Test {
  test_support::TemporaryFolder folder{"link-files-"};
  config::AppConfig config;

  LinkFilesFixture() {
    config.mode = config::VpnMode::Gateway;
    config.identity_path = folder / "mesh-vpn.key";
    EXPECT_TRUE(identity::IdentityStore::load_or_generate(config.identity_path));
  }

  config::VantorelHostConfig section() const {
    return config::VantorelHostConfig{*platform::uuid::parse("6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"), "Living room"};
  }
  std::filesystem::path account_path() const { return folder / ACCOUNT_FILE_NAME; }
  std::filesystem::path display_path() const { return folder / DISPLAY_FILE_NAME; }

  std::vector<std::uint8_t> read(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, mode_t mode = 0600) const {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
  }
  // A binding with the given fields, written by the FlatBuffers builder.
  static std::vector<std::uint8_t> binding(std::vector<std::uint8_t> host_id, std::vector<std::uint8_t> identity,
                                           const std::string& name) {
    ::flatbuffers::FlatBufferBuilder builder;
    schema::FinishHostAccountBindingBuffer(
        builder, schema::CreateHostAccountBindingDirect(builder, &host_id, &identity, name.c_str()));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
  }
  static std::vector<std::uint8_t> pairing_display(std::vector<std::uint8_t> id, const std::string& code,
                                                   std::uint64_t expires_at) {
    ::flatbuffers::FlatBufferBuilder builder;
    schema::FinishHostPairingDisplayBuffer(
        builder, schema::CreateHostPairingDisplayDirect(builder, &id, code.c_str(), expires_at));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
  }
  std::vector<std::uint8_t> own_identity() const {
    const auto key = identity::IdentityStore::load(config.identity_path);
    const auto& bytes = key->verifying_key().as_bytes();
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(LinkFilesFixture, ABindingSavedForTheHostLoadsIntoItsConfiguration) {
  EXPECT_EQ(to_string(account::save(folder.path(), config).error()),
            "service state error: account binding unavailable");
  config.vantorel = section();
  ASSERT_TRUE(account::save(folder.path(), config));
  struct stat status{};
  ASSERT_EQ(::stat(account_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto bytes = read(account_path());
  const auto stored = platform::verify_buffer<schema::HostAccountBinding>(
      bytes, {.max_bytes = 2048}, platform::FileIdentifier("KMHA"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::vector<std::uint8_t>((*stored)->host_identity()->begin(), (*stored)->host_identity()->end()),
            own_identity());
  EXPECT_EQ((*stored)->display_name()->str(), "Living room");

  config::AppConfig fresh = config;
  fresh.vantorel.reset();
  ASSERT_TRUE(account::load(folder.path(), fresh));
  EXPECT_EQ(fresh.vantorel, section());
  // An absent file changes nothing.
  std::filesystem::remove(account_path());
  fresh.vantorel.reset();
  ASSERT_TRUE(account::load(folder.path(), fresh));
  EXPECT_FALSE(fresh.vantorel);
}

TEST_F(LinkFilesFixture, RefusesBindingsThatAreNotPrivateBoundedOrThisHosts) {
  const config::VantorelHostConfig linked = section();
  const auto host_id = std::vector<std::uint8_t>(linked.host_id.begin(), linked.host_id.end());
  const auto valid = binding(host_id, own_identity(), "Living room");
  auto padded = valid;
  padded.resize(2048, 0);
  auto too_long = valid;
  too_long.resize(2049, 0);
  auto wrong_identifier = valid;
  wrong_identifier[4] = 'X';
  std::vector<std::uint8_t> stranger(32, 7);
  // Refusals of the file itself name it.
  const std::string named = ": " + account_path().string();
  const std::string not_private =
      "service state error: account binding must be private and owned by the host service" + named;
  const std::string invalid = "service state error: invalid account binding" + named;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    mode_t mode;
    std::optional<std::string> error;  // none: loads
  };
  const Case cases[] = {
      {"valid", valid, 0600, std::nullopt},
      {"exactly 2048 bytes", padded, 0600, std::nullopt},
      {"owner read only", valid, 0400, std::nullopt},
      {"readable by others", valid, 0644, not_private},
      {"writable by the group", valid, 0620, not_private},
      {"2049 bytes", too_long, 0600, "service state error: account binding must be a bounded private file" + named},
      {"seven bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 7), 0600, invalid},
      {"another identifier", wrong_identifier, 0600, invalid},
      {"not a FlatBuffer", std::vector<std::uint8_t>(64, 0xFF), 0600, invalid},
      {"another host's key", binding(host_id, stranger, "Living room"), 0600,
       "service state error: account binding belongs to another host"},
      {"short host id", binding({1, 2, 3}, own_identity(), "Living room"), 0600,
       "service state error: invalid bound host identifier"},
      {"all-zero host id", binding(std::vector<std::uint8_t>(16, 0), own_identity(), "Living room"), 0600,
       "configuration error: Vantorel host identifier is invalid"},
      {"display name with spaces around it", binding(host_id, own_identity(), " Living room"), 0600,
       "configuration error: Vantorel display name is invalid"},
  };
  for (const Case& entry : cases) {
    write(account_path(), entry.bytes, entry.mode);
    config::AppConfig loaded = config;
    const auto result = account::load(folder.path(), loaded);
    if (entry.error) {
      ASSERT_FALSE(result) << entry.name;
      EXPECT_EQ(to_string(result.error()), *entry.error) << entry.name;
      EXPECT_FALSE(loaded.vantorel) << entry.name;
      EXPECT_EQ(read(account_path()), entry.bytes) << entry.name;  // left untouched
    } else {
      ASSERT_TRUE(result) << entry.name << ": " << to_string(result.error());
      EXPECT_EQ(loaded.vantorel, section()) << entry.name;
    }
  }
}

TEST_F(LinkFilesFixture, RefusesLinksDirectoriesAndFilesOfAnotherOwner) {
  config.vantorel = section();
  ASSERT_TRUE(account::save(folder.path(), config));
  config.vantorel.reset();
  const auto good = folder / "elsewhere.fb";
  std::filesystem::rename(account_path(), good);
  std::filesystem::create_symlink(good, account_path());
  const auto linked = account::load(folder.path(), config);
  ASSERT_FALSE(linked);
  EXPECT_EQ(to_string(linked.error()), "service state error: account binding cannot be read: " +
                                          std::make_error_code(std::errc::too_many_symbolic_link_levels).message() +
                                          ": " + account_path().string());
  std::filesystem::remove(account_path());

  std::filesystem::rename(good, account_path());
  ASSERT_EQ(::chown(account_path().c_str(), 65534, 65534), 0);  // the tests run as root
  EXPECT_EQ(to_string(account::load(folder.path(), config).error()),
            "service state error: account binding must be private and owned by the host service: " +
                account_path().string());
  std::filesystem::remove(account_path());

  std::filesystem::create_directory(account_path());
  ::chmod(account_path().c_str(), 0700);
  EXPECT_EQ(to_string(account::load(folder.path(), config).error()),
            "service state error: account binding must be a bounded private file: " + account_path().string());
  EXPECT_FALSE(config.vantorel);
}

TEST_F(LinkFilesFixture, ADisplaySavedComesBackWithoutItsNameUntilItExpires) {
  const auto now = unix_time();
  ASSERT_TRUE(now);
  HostPairingSnapshot shown{"Home", "0427", *platform::uuid::parse("0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d"), *now + 600};
  ASSERT_TRUE(display::save(folder.path(), shown));
  struct stat status{};
  ASSERT_EQ(::stat(display_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto loaded = display::load(folder.path());
  ASSERT_TRUE(loaded && *loaded);
  HostPairingSnapshot expected = shown;
  expected.display_name.clear();
  EXPECT_EQ(**loaded, expected);

  shown.expires_at = *now;  // not later than now: ignored
  ASSERT_TRUE(display::save(folder.path(), shown));
  const auto expired = display::load(folder.path());
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);

  ASSERT_TRUE(display::remove(folder.path()));
  ASSERT_TRUE(display::remove(folder.path()));
  const auto absent = display::load(folder.path());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(to_json(expected), R"({"registration_id":"0b7d3c52-9a1e-4f6b-8c2d-3e4f5a6b7c8d","display_name":"",)"
                               R"("verification_code":"0427","expires_at":)" + std::to_string(*now + 600) + "}");
}

TEST_F(LinkFilesFixture, RefusesDisplaysThatAreNotPrivateBoundedOrValid) {
  const std::uint64_t later = *unix_time() + 600;
  const std::vector<std::uint8_t> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto valid = pairing_display(id, "1234", later);
  auto too_long = valid;
  too_long.resize(2049, 0);
  const std::string named = ": " + display_path().string();
  const std::string invalid = "service state error: invalid verification code state" + named;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"readable by others", valid, 0604,
       "service state error: verification code must be private and owned by the host service" + named},
      {"2049 bytes and readable by others", too_long, 0644,
       "service state error: verification code must be a bounded private file" + named},
      {"three digits", pairing_display(id, "123", later), 0600, invalid},
      {"a letter", pairing_display(id, "12a4", later), 0600, invalid},
      {"account identifier", binding(id, id, "x"), 0600, invalid},
      {"short registration id", pairing_display({1, 2, 3}, "1234", later), 0600,
       "service state error: invalid verification request" + named},
      {"all-zero registration id", pairing_display(std::vector<std::uint8_t>(16, 0), "1234", later), 0600,
       "service state error: invalid verification request" + named},
  };
  for (const Case& entry : cases) {
    write(display_path(), entry.bytes, entry.mode);
    const auto loaded = display::load(folder.path());
    ASSERT_FALSE(loaded) << entry.name;
    EXPECT_EQ(to_string(loaded.error()), entry.error) << entry.name;
  }
  // An expired display is not checked further.
  write(display_path(), pairing_display(id, "123", 1), 0600);
  const auto expired = display::load(folder.path());
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  // A directory in the file's place cannot be removed as a file.
  std::filesystem::remove(display_path());
  std::filesystem::create_directory(display_path());
  std::filesystem::create_directory(display_path() / "inside");
  const auto removed = display::remove(folder.path());
  ASSERT_FALSE(removed);
  EXPECT_TRUE(to_string(removed.error()).starts_with("service state error: verification code cleanup failed: "));
}

}  // namespace
}  // namespace mesh_vpn::host_pairing
