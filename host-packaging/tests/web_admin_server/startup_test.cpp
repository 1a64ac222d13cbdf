#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/runtime/runtime.hpp"
#include "server_fixture.hpp"
#include "test_support/runtime.hpp"
#include "test_support/temporary_folder.hpp"
#include "web_admin/server.hpp"

namespace web_admin_server_test {

namespace startup {

namespace web_admin = vantorel_host::web_admin;
using platform::runtime::Task;

TEST(AdministrationServe, DamagedLanChoiceEndsTheStartBeforeReadiness) {
  test_support::TemporaryFolder folder;
  std::ofstream(folder / "network.toml") << "enabled = maybe\n";
  ::chmod((folder / "network.toml").c_str(), 0600);
  auto listener = web_admin::bind_loopback(0);
  ASSERT_TRUE(listener);
  const auto outcome = test_support::run_current_thread([&]() -> Task<std::pair<std::expected<void, std::string>, bool>> {
    auto [ready, readiness] = platform::runtime::oneshot::channel<std::monostate>();
    auto serving = web_admin::serve({.backend = std::make_shared<ScriptedBackend>(), .directory = folder.path()},
                                    std::move(*listener), web_admin::ServerHandle{}, std::move(ready));
    auto ended = co_await std::move(serving);
    const auto signalled = readiness.try_recv();
    co_return std::pair{std::move(ended), signalled.has_value()};
  });
  ASSERT_FALSE(outcome.first);
  EXPECT_TRUE(outcome.first.error().starts_with("saved LAN administration settings are malformed")) << outcome.first.error();
  EXPECT_FALSE(outcome.second) << "readiness is never signalled";
}

}  // namespace startup

}  // namespace web_admin_server_test
