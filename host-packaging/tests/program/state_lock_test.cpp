// The state folder's lock on a real file: what its text names, and what each who comes finds
// while another holds it (a host, a command, or a holder that named nobody).

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <optional>
#include <string>

#include "daemon/state_lock.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_state_lock_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantorel_host::daemon::parse_holder;
using vantorel_host::daemon::StateHolder;
using vantorel_host::daemon::StateLock;
using vantorel_host::daemon::StateRole;

std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StateLockFile, TheTextNamesAHolderOnlyWhenWholeAndKnown) {
  struct Case {
    std::string text;
    std::optional<StateHolder> holder;
  };
  const Case cases[] = {
      {"4242 host\n", StateHolder{4242, StateRole::Host}},
      {"4242 init\n", StateHolder{4242, StateRole::Init}},
      {"4242 configure-admin\nleft from a longer name", StateHolder{4242, StateRole::ConfigureAdmin}},
      // A host of an earlier version wrote its process id alone.
      {"4242\n", StateHolder{4242, StateRole::Host}},
      {"", std::nullopt},
      {"4242 init", std::nullopt},  // still being written
      {"4242 uninstall\n", std::nullopt},
      {"4242  init\n", std::nullopt},
      {"-4242 init\n", std::nullopt},
      {"+4242 init\n", std::nullopt},
      {"0 host\n", std::nullopt},
      {"99999999999999999999 host\n", std::nullopt},
      {"host 4242\n", std::nullopt},
      {std::string("42\0 host\n", 9), std::nullopt},
  };
  for (const auto& row : cases) {
    const auto holder = parse_holder(row.text);
    ASSERT_EQ(holder.has_value(), row.holder.has_value()) << row.text;
    if (holder) {
      EXPECT_EQ(holder->pid, row.holder->pid) << row.text;
      EXPECT_EQ(holder->role, row.holder->role) << row.text;
    }
  }
}

// Each holder as it names itself, and the refusal each comer gets while it holds the lock.
// The host's wait for a command is bounded: a command that outlasts it is named.
TEST(StateLockFile, EachRefusalNamesWhatHoldsTheFolder) {
  // Gone: a holder that has taken the lock but not yet written its name over the one of a
  // host that has since ended.
  enum class Holder { Host, Init, ConfigureAdmin, Unnamed, Gone };
  enum class Comer { Host, Init };
  struct Case {
    const char* name;
    Holder holder;
    Comer comer;
    std::string refusal;  // with the folder, the lock file and this process in place of {folder}, {file}, {pid}
  };
  const std::string change_refused =
      "the Vantorel host (process {pid}) is running with the state folder {folder}; it would not see this change and "
      "would save its own settings over it. Quit it first (Quit Vantorel in its menu, systemctl --user stop "
      "vantorel-host.service, or Ctrl+C where it runs in a terminal), then run this command again";
  const Case cases[] = {
      {"a host finds a host", Holder::Host, Comer::Host,
       "another Vantorel host (process {pid}) is already running with the state folder {folder}; quit it first, or "
       "start this host with a --config of its own"},
      {"a command finds a host", Holder::Host, Comer::Init, change_refused},
      {"a command finds a command", Holder::ConfigureAdmin, Comer::Init,
       "the Vantorel command configure-admin (process {pid}) is changing the state folder {folder}; let it finish, "
       "then run this command again"},
      {"a host outwaited by a command", Holder::Init, Comer::Host,
       "the Vantorel command init (process {pid}) has held the state folder {folder} for more than 200 ms; let it "
       "finish or end it, then start the host again"},
      {"a host outwaited by a holder that named nobody", Holder::Unnamed, Comer::Host,
       "another process holds the lock file {file} without naming itself in it; let it finish or end it, then start "
       "the host again"},
      {"a command finds a holder that named nobody", Holder::Unnamed, Comer::Init,
       "another process holds the lock file {file} without naming itself in it; let it finish or end it, then run "
       "this command again"},
      {"a host outwaited by a holder behind an ended host's name", Holder::Gone, Comer::Host,
       "another process holds the lock file {file} without naming itself in it; let it finish or end it, then start "
       "the host again"},
      {"a command finds a holder behind an ended host's name", Holder::Gone, Comer::Init,
       "another process holds the lock file {file} without naming itself in it; let it finish or end it, then run "
       "this command again"},
  };
  const std::string ended_host = std::to_string(ended_process()) + " host\n";
  const std::string pid = std::to_string(::getpid());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::TemporaryFolder folder("state-lock-");
    const fs::path file = folder / "vantorel-host.lock";
    std::optional<StateLock> held;
    int unnamed = -1;
    switch (row.holder) {
      case Holder::Host: {
        auto lock = StateLock::acquire(folder.path());
        ASSERT_TRUE(lock) << lock.error().to_string();
        held.emplace(std::move(*lock));
        EXPECT_EQ(read_text(file), pid + " host\n");
        break;
      }
      case Holder::Init:
      case Holder::ConfigureAdmin: {
        const auto role = row.holder == Holder::Init ? StateRole::Init : StateRole::ConfigureAdmin;
        auto lock = StateLock::acquire_for_change(folder.path(), role);
        ASSERT_TRUE(lock) << lock.error().to_string();
        held.emplace(std::move(*lock));
        EXPECT_EQ(read_text(file), pid + (role == StateRole::Init ? " init\n" : " configure-admin\n"));
        break;
      }
      case Holder::Unnamed:
      case Holder::Gone:
        std::ofstream(file) << (row.holder == Holder::Unnamed ? std::string("damaged") : ended_host);
        unnamed = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::flock(unnamed, LOCK_EX | LOCK_NB), 0);
        break;
    }
    const auto came = row.comer == Comer::Host ? StateLock::acquire(folder.path(), 200ms)
                                               : StateLock::acquire_for_change(folder.path(), StateRole::Init);
    std::string expected = row.refusal;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{folder}", folder.path().string()},
                                      {"{file}", file.string()}, {"{pid}", pid}}) {
      for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name, at)) {
        expected.replace(at, name.size(), value);
      }
    }
    ASSERT_FALSE(came);
    EXPECT_EQ(came.error().to_string(), expected);
    // The refused comer wrote nothing over the holder's name.
    if (row.holder == Holder::Unnamed || row.holder == Holder::Gone) {
      EXPECT_EQ(read_text(file), row.holder == Holder::Unnamed ? std::string("damaged") : ended_host);
      ::close(unnamed);
    } else {
      EXPECT_EQ(read_text(file).substr(0, pid.size() + 1), pid + " ");
    }
    // Once the holder goes, the comer takes the folder and names itself.
    held.reset();
    const auto again = row.comer == Comer::Host ? StateLock::acquire(folder.path(), 200ms)
                                                : StateLock::acquire_for_change(folder.path(), StateRole::Init);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(read_text(file), pid + (row.comer == Comer::Host ? " host\n" : " init\n"));
  }
}

}  // namespace
}  // namespace host_state_lock_test
