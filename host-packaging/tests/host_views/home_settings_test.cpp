// File sharing and the access password over the real controller and its Home host runtime on
// a temporary folder: each change is saved to its file and shown by the runtime.

#include <gtest/gtest.h>

#include <fstream>

#include "controller_fixture.hpp"
#include "home_runtime/settings_files.hpp"
#include "host_views/home_settings.hpp"
#include "test_support/runtime.hpp"

namespace {

namespace rt = platform::runtime;
using host_views_testing::ControllerRig;
using vantorel_host::web_admin::home_settings::FileSharingError;
using vantorel_host::web_admin::home_settings::PasswordAccessError;

using HostHomeSettings = ControllerRig;

// The password is one that the last test sees accepted, so Internal comes from the absent runtime
// and not from the password. File sharing reports the same situation with an error of its own,
// NotReady.
TEST_F(HostHomeSettings, WithoutAHomeRuntimeNothingIsChanged) {
  const auto settings = vantorel_host::host_views::controller_home_settings(controller);
  EXPECT_EQ(settings->password_access().error(), PasswordAccessError::Internal);
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto sharing = settings->set_file_sharing(false);
    EXPECT_EQ((co_await std::move(sharing)).error(), FileSharingError::NotReady);
    auto password = settings->set_access_password(platform::SecretString("a long access password"));
    EXPECT_EQ((co_await std::move(password)).error(), PasswordAccessError::Internal);
  });
  // A refused call must not leave a file behind that a later start would read as a setting.
  EXPECT_FALSE(std::filesystem::exists(folder / mesh_vpn::home_runtime::file_sharing::FILE_NAME));
  EXPECT_FALSE(std::filesystem::exists(folder / mesh_vpn::home_runtime::password_access::FILE_NAME));
}

TEST_F(HostHomeSettings, FileSharingIsSavedAndShown) {
  configure();
  const auto settings = vantorel_host::host_views::controller_home_settings(controller);
  // Sharing is on after configure(), as the storage test below shows, so starting with false makes
  // every step a real change, and the file is rewritten in both directions.
  for (const bool enabled : {false, true, false}) {
    test_support::run_current_thread([&]() -> rt::Task<void> {
      auto setting = settings->set_file_sharing(enabled);
      EXPECT_TRUE(co_await std::move(setting));
    });
    // The value is checked twice: as the running controller shows it, and as a new load reads it
    // from the folder.
    EXPECT_EQ(controller->home_file_sharing(), enabled);
    EXPECT_EQ(mesh_vpn::home_runtime::file_sharing::load_file_sharing(folder.path()).value().borrow(), enabled);
  }
}

TEST_F(HostHomeSettings, AFileThatCannotBeWrittenIsAStorageFailure) {
  configure();
  const auto settings = vantorel_host::host_views::controller_home_settings(controller);
  // A folder where each file belongs: neither can be replaced.
  for (const auto name : {mesh_vpn::home_runtime::file_sharing::FILE_NAME, mesh_vpn::home_runtime::password_access::FILE_NAME}) {
    // Whatever file configure() may have left is removed first, because the folder takes its name.
    // The file inside keeps the folder from being empty, so it cannot be replaced by a rename or
    // removed as an empty folder.
    std::filesystem::remove(folder / name);
    std::filesystem::create_directory(folder / name);
    std::ofstream(folder / name / "keep") << "x";
  }
  test_support::run_current_thread([&]() -> rt::Task<void> {
    auto sharing = settings->set_file_sharing(false);
    EXPECT_EQ((co_await std::move(sharing)).error(), FileSharingError::Storage);
    auto password = settings->set_access_password(platform::SecretString("a long access password"));
    EXPECT_EQ((co_await std::move(password)).error(), PasswordAccessError::Storage);
  });
  // A failed save must not change what the runtime shows: sharing keeps the value it had after
  // configure(), not the false that was asked for, and no password counts as set.
  EXPECT_EQ(controller->home_file_sharing(), std::optional<bool>(true));
  EXPECT_FALSE(settings->password_access()->configured);
}

// The rows run in order on one runtime: the refused ones come while no password is set, and
// "cleared" removes the one that "set" has just saved.
TEST_F(HostHomeSettings, TheAccessPasswordIsSetAndCleared) {
  configure();
  const auto settings = vantorel_host::host_views::controller_home_settings(controller);
  struct Case {
    const char* name;
    std::optional<platform::SecretString> password;
    std::optional<PasswordAccessError> error;
    bool configured;
  };
  // "eleven char" has 11 characters and is refused, while the accepted password has 22. In the
  // second row the space after \x01 ends the escape; a letter a there would be read as another hex
  // digit. An empty password value clears the setting.
  const Case cases[] = {
      {"too short", platform::SecretString("eleven char"), PasswordAccessError::InvalidPassword, false},
      {"a control character", platform::SecretString("a long\x01 access password"), PasswordAccessError::InvalidPassword,
       false},
      {"set", platform::SecretString("a long access password"), std::nullopt, true},
      {"cleared", std::nullopt, std::nullopt, false},
  };
  for (const Case& row : cases) {
    test_support::run_current_thread([&]() -> rt::Task<void> {
      auto setting = settings->set_access_password(row.password);
      const auto set = co_await std::move(setting);
      if (row.error) {
        EXPECT_EQ(set.error(), *row.error) << row.name;
      } else {
        EXPECT_TRUE(set) << row.name;
      }
    });
    const auto state = settings->password_access();
    ASSERT_TRUE(state) << row.name;
    EXPECT_EQ(state->configured, row.configured) << row.name;
    // The host address is given whether or not a password is set.
    EXPECT_TRUE(state->host_address) << row.name;
    // The file exists exactly while a password is set: a refused password creates none, and
    // clearing deletes it.
    EXPECT_EQ(std::filesystem::exists(folder / mesh_vpn::home_runtime::password_access::FILE_NAME), row.configured)
        << row.name;
  }
}

}  // namespace
