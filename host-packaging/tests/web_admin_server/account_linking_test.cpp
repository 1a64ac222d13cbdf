#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "server_fixture.hpp"
#include "web_admin/handlers/account_linking.hpp"

namespace web_admin_server_test {

namespace account_linking {

namespace linking = vantorel_host::web_admin::account_linking;
using vantorel_host::web_admin::BackendState;

// Completed links handed over one at a time, and the saved binding they are checked against.
class ScriptedLinking final : public linking::AccountLinking {
 public:
  platform::runtime::Task<std::expected<linking::LinkedAccount, std::string>> next_link() override {
    for (;;) {
      platform::runtime::Notified added = added_.notified();
      added.enable();
      {
        std::lock_guard guard(lock_);
        if (broken_) co_return std::unexpected(std::string("the linked-account slot is unusable"));
        if (!links_.empty()) {
          auto link = links_.front();
          links_.pop_front();
          co_return link;
        }
      }
      co_await added;
    }
  }
  std::expected<linking::PreparedLink, std::string> prepare(const linking::LinkedAccount& account) override {
    std::lock_guard guard(lock_);
    if (!binding_ || binding_->host_id != account.host_id || binding_->display_name != account.display_name) {
      return std::unexpected(std::string("the saved binding names another account"));
    }
    return linking::PreparedLink{std::make_shared<vantorel_host::web_admin::settings::Prepared>(), account.display_name};
  }
  bool confirm(const linking::PreparedLink& link) override {
    std::lock_guard guard(lock_);
    confirmed_ = link.host_name;
    return true;
  }

  void link(linking::LinkedAccount account) {
    {
      std::lock_guard guard(lock_);
      links_.push_back(std::move(account));
    }
    added_.notify_waiters();
  }
  void break_slot() {
    {
      std::lock_guard guard(lock_);
      broken_ = true;
    }
    added_.notify_waiters();
  }
  void save_binding(std::optional<linking::LinkedAccount> binding) {
    std::lock_guard guard(lock_);
    binding_ = std::move(binding);
  }
  std::optional<std::string> confirmed() const {
    std::lock_guard guard(lock_);
    return confirmed_;
  }

 private:
  mutable std::mutex lock_;
  std::deque<linking::LinkedAccount> links_;
  std::optional<linking::LinkedAccount> binding_;
  std::optional<std::string> confirmed_;
  bool broken_ = false;
  platform::runtime::Notify added_;
};

bool await(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST(AccountLinkingWatcher, AppliesEachLinkAndShowsTheOutcome) {
  auto linker = std::make_shared<ScriptedLinking>();
  AdministrationServer server({}, {}, false, {}, linker);
  auto& administration = server.administration();
  // The server runs the watcher beside its listeners.
  const linking::LinkedAccount account{{1, 2, 3}, "Home of Ada"};
  const auto error_becomes = [&](std::optional<std::string_view> text) {
    return await([&] {
      const auto current = administration.pairing_error.get();
      return current.has_value() == text.has_value() && (!text || *current == *text);
    });
  };

  // The saved binding names another account: nothing changes.
  linker->save_binding(linking::LinkedAccount{{9}, "Home of Ada"});
  linker->link(account);
  ASSERT_TRUE(error_becomes(linking::NOT_APPLIED));
  EXPECT_FALSE(linker->confirmed());
  EXPECT_EQ(server.backend().starts(), 0);

  // While the service runs: stopped, started with the account, and the message cleared.
  linker->save_binding(account);
  server.publish(BackendState::Running);
  linker->link(account);
  ASSERT_TRUE(await([&] { return server.backend().stops() == 1; }));
  const auto [cookie, csrf] = server.sign_in();
  const auto busy = exchange(server.port(), "POST /api/start HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: http://" +
                                                server.host() + "\r\nCookie: " + cookie + "\r\nX-Vantorel-Csrf: " + csrf +
                                                "\r\n\r\n");
  EXPECT_EQ(busy.status(), 409u) << "the attempt holds the host-action lock";
  server.publish(BackendState::Stopped);
  ASSERT_TRUE(await([&] { return server.backend().starts() == 1; }));
  server.publish(BackendState::Running);
  ASSERT_TRUE(error_becomes(std::nullopt));
  EXPECT_EQ(linker->confirmed(), "Home of Ada");

  // While stopped: started directly; a failed start keeps the new configuration.
  server.publish(BackendState::Stopped);
  linker->link(account);
  ASSERT_TRUE(await([&] { return server.backend().starts() == 2; }));
  EXPECT_EQ(server.backend().stops(), 1);
  server.publish(BackendState::Failed);
  ASSERT_TRUE(error_becomes(linking::NOT_STARTED));

  // A slot that cannot be read stops the watching, but the watcher never ends: the server
  // still serves, and ends without error when stopped.
  administration.pairing_error.set(std::nullopt);
  linker->break_slot();
  ASSERT_TRUE(error_becomes(linking::NOT_APPLIED));
  EXPECT_EQ(server.sign_in().first.empty(), false);
}

}  // namespace account_linking

}  // namespace web_admin_server_test
