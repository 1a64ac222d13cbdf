// A fake user service manager that starts and stops what the login agent's unit says, as
// systemd would: the unit written by the agent really starts `vantorel-host run`, a restart
// stops the running host cleanly first, and removal stops it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "launch_agent/agent.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_service_manager_test {
namespace {

namespace fs = std::filesystem;
using host_binary_test::Child;
using host_binary_test::Environment;
using host_binary_test::ended_one_way;
using vantorel_host::launch_agent::Agent;

// The program path of a unit's ExecStart line, undoing the agent's quoting.
std::string exec_program(const std::string& unit) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("ExecStart=\"")) continue;
    std::string program;
    for (std::size_t at = 11; at < line.size(); ++at) {
      const char c = line[at];
      if (c == '\\') {
        program += line[++at];
      } else if ((c == '%' || c == '$') && at + 1 < line.size() && line[at + 1] == c) {
        program += c;
        ++at;
      } else if (c == '"') {
        EXPECT_EQ(line.substr(at), "\" run");
        return program;
      } else {
        program += c;
      }
    }
  }
  return {};
}

// The variables a unit's Environment= lines set, undoing the agent's quoting.
Environment environment_of(const std::string& unit) {
  Environment variables;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Environment=")) continue;
    std::string assignment;
    const bool quoted = line.size() > 12 && line[12] == '"';
    for (std::size_t at = quoted ? 13 : 12; at < line.size(); ++at) {
      const char c = line[at];
      if (quoted && c == '\\' && at + 1 < line.size()) {
        assignment += line[++at];
      } else if (c == '%' && at + 1 < line.size() && line[at + 1] == '%') {
        assignment += c;
        ++at;
      } else if (quoted && c == '"') {
        break;
      } else {
        assignment += c;
      }
    }
    const auto equals = assignment.find('=');
    if (equals != std::string::npos) variables[assignment.substr(0, equals)] = assignment.substr(equals + 1);
  }
  return variables;
}

class RunningUnitManager final : public vantorel_host::launch_agent::ServiceManager {
 public:
  RunningUnitManager(fs::path unit_file, std::string home) : unit_file_(std::move(unit_file)), home_(std::move(home)) {}

  std::expected<bool, vantorel_host::Error> run(const std::vector<std::string>& arguments) override {
    const std::string& verb = arguments.front();
    if (verb == "start" || verb == "enable") {
      if (!host_) start();
      return true;
    }
    if (verb == "stop") {
      if (host_) {
        host_->signal(SIGTERM);
        stopped_status = host_->wait_exit();
        stopped_output = host_->out();
        stopped_error = host_->err();
        host_.reset();
      }
      return true;
    }
    if (verb == "is-active") return host_ != nullptr;
    return true;  // daemon-reload, disable
  }

  Child* host() { return host_.get(); }
  std::optional<int> stopped_status;
  std::string stopped_output;
  std::string stopped_error;

 private:
  void start() {
    std::ifstream file(unit_file_);
    std::ostringstream text;
    text << file.rdbuf();
    // As systemd starts it: the manager's environment with the unit's variables, output to
    // the journal (here the pipes the test reads).
    Environment environment = environment_of(text.str());
    environment["HOME"] = home_;
    host_ = std::make_unique<Child>(std::vector<std::string>{exec_program(text.str()), "run"}, environment);
  }

  fs::path unit_file_;
  std::string home_;
  std::unique_ptr<Child> host_;
};

TEST(LoginAgentUnderServiceManager, TheUnitStartsRestartsAndStopsTheHost) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const std::string ready = "Vantorel administration ready. Press Ctrl+C to stop.";
  test_support::TemporaryFolder home("host-agent-run-");
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);

  RunningUnitManager manager(home.path() / ".config/systemd/user/vantorel-host.service", home.path().string());
  Agent agent{manager, [] { return std::expected<fs::path, vantorel_host::Error>(fs::path(VANTOREL_HOST_BINARY)); },
              [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
  ASSERT_TRUE(agent.install(false));
  ASSERT_NE(manager.host(), nullptr);
  ASSERT_TRUE(manager.host()->wait_for_line(ready)) << manager.host()->err();
  // The host writes its events to the log file the unit names (here its warnings that the
  // namespace has no home network), and they go nowhere else.
  const auto logged = [&home] {
    std::ifstream file(home.path() / ".local/state/Vantorel/vantorel-host.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  EXPECT_NE(logged().find(" WARN vantorel_host::"), std::string::npos) << logged();

  // An unchanged unit with the host running: nothing is stopped.
  ASSERT_TRUE(agent.install(false));
  EXPECT_FALSE(manager.stopped_status);

  ASSERT_TRUE(agent.restart());
  EXPECT_EQ(manager.stopped_status, 0);
  EXPECT_EQ(manager.stopped_error.find(" vantorel_host::"), std::string::npos) << manager.stopped_error;
  EXPECT_TRUE(ended_one_way(manager.stopped_output, logged())) << manager.stopped_output;
  ASSERT_NE(manager.host(), nullptr);
  ASSERT_TRUE(manager.host()->wait_for_line(ready)) << manager.host()->err();

  manager.stopped_status.reset();
  ASSERT_TRUE(agent.remove());
  EXPECT_EQ(manager.stopped_status, 0);
  EXPECT_EQ(manager.host(), nullptr);
  EXPECT_FALSE(fs::exists(home.path() / ".config/systemd/user/vantorel-host.service"));

  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace host_service_manager_test
