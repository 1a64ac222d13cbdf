// The login agent's unit text and its operations against a scripted service manager.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launch_agent/agent.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_agent_test {
namespace {

namespace fs = std::filesystem;
using namespace vantorel_host::launch_agent;

std::string line_of(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key)) return line;
  }
  return {};
}

// The host writes its log itself, rotated, from the file the unit names in its environment;
// its standard output and error go to the journal, so no second writer appends to the file.
TEST(LoginAgentUnit, PathsAreQuotedAndEscapedForSystemd) {
  struct Row {
    std::string program;
    std::string log;
    std::string exec_start;
    std::string log_environment;
  };
  const std::vector<Row> rows = {
      {"/opt/vantorel/vantorel-host", "/home/u/.local/state/Vantorel/vantorel-host.log",
       "ExecStart=\"/opt/vantorel/vantorel-host\" run",
       "Environment=\"VANTOREL_LOG_FILE=/home/u/.local/state/Vantorel/vantorel-host.log\""},
      {"/home/a b/100%/say \"hi\"\\$HOME/v", "/home/a b/100%/say \"hi\"\\$HOME/v.log",
       "ExecStart=\"/home/a b/100%%/say \\\"hi\\\"\\\\$$HOME/v\" run",
       "Environment=\"VANTOREL_LOG_FILE=/home/a b/100%%/say \\\"hi\\\"\\\\$HOME/v.log\""},
      {"/opt/R&D <x>/v\u00e9", "/l", "ExecStart=\"/opt/R&D <x>/v\u00e9\" run", "Environment=\"VANTOREL_LOG_FILE=/l\""},
  };
  for (const auto& row : rows) {
    auto text = render_unit(row.program, row.log);
    ASSERT_TRUE(text) << row.program;
    EXPECT_EQ(line_of(*text, "ExecStart="), row.exec_start);
    EXPECT_EQ(line_of(*text, "Environment=\"VANTOREL_LOG_FILE="), row.log_environment);
    EXPECT_EQ(line_of(*text, "StandardOutput="), "StandardOutput=journal");
    EXPECT_EQ(line_of(*text, "StandardError="), "StandardError=journal");
  }
  auto text = render_unit("/usr/bin/vantorel-host", "/v.log");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Unit]\nDescription=Vantorel Home Host (vantorel-host.service)\n\n[Service]\nType=simple\n"
            "ExecStart=\"/usr/bin/vantorel-host\" run\nEnvironment=VANTOREL_AGENT_VERSION=0.2.31\n"
            "Environment=\"VANTOREL_LOG_FILE=/v.log\"\nRestart=on-failure\nStandardOutput=journal\n"
            "StandardError=journal\n\n[Install]\nWantedBy=default.target\n");
}

TEST(LoginAgentUnit, PathsAUnitCannotHoldAndDamagedTemplatesAreRefused) {
  const std::vector<std::pair<std::string, DefinitionError>> programs = {
      {"/opt/v\x01", DefinitionError::InvalidCharacter},
      {"/opt/v\nExecStartPre=/bin/false", DefinitionError::InvalidCharacter},
      {"/opt/v\tx", DefinitionError::InvalidCharacter},
      {"/opt/v\u0085", DefinitionError::InvalidCharacter},
      {"/opt/v\xef\xbf\xbe", DefinitionError::InvalidCharacter},
      {"/opt/v\xff", DefinitionError::NonUnicodePath},
  };
  for (const auto& [program, error] : programs) {
    EXPECT_EQ(render_unit(program, "/l").error(), error) << program;
    EXPECT_EQ(render_unit("/p", program).error(), error) << program;
  }
  for (const std::string_view damaged : {"x=@NOPE@\n", "x=@LABEL\n"}) {
    EXPECT_EQ(render(damaged, "/p", "/l").error(), DefinitionError::UnknownMarker) << damaged;
  }
  EXPECT_EQ(to_string(DefinitionError::UnknownMarker), "the Vantorel login agent template is damaged");
}

// Answers each command from its script (success when unscripted) and records it.
class ScriptedManager final : public ServiceManager {
 public:
  std::expected<bool, vantorel_host::Error> run(const std::vector<std::string>& arguments) override {
    std::string line;
    for (const auto& argument : arguments) line += (line.empty() ? "" : " ") + argument;
    calls.push_back(line);
    if (line.starts_with("is-active")) return active;
    auto scripted = answers.find(arguments.front());
    return scripted == answers.end() ? true : scripted->second;
  }
  std::vector<std::string> calls;
  std::map<std::string, bool> answers;
  bool active = false;
};

class LoginAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      const char* value = std::getenv(name);
      if (value) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
      ::unsetenv(name);
      if (auto kept = saved_.find(name); kept != saved_.end()) ::setenv(name, kept->second.c_str(), 1);
    }
  }
  Agent agent() {
    return Agent{manager_, [] { return std::expected<fs::path, vantorel_host::Error>(fs::path("/opt/v/vantorel-host")); },
                 [this](std::chrono::milliseconds pause) {
                   sleeps_.push_back(pause.count());
                   clock_ += pause;
                 },
                 [this] { return clock_; }};
  }
  fs::path unit_file() const { return home_.path() / ".config/systemd/user/vantorel-host.service"; }
  std::string unit_text() const {
    std::ifstream file(unit_file());
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  test_support::TemporaryFolder home_{"host-agent-"};
  std::map<std::string, std::string> saved_;
  ScriptedManager manager_;
  std::vector<long> sleeps_;
  std::chrono::steady_clock::time_point clock_{};
};

const std::vector<std::string> FULL_INSTALL = {"show-environment", "stop vantorel-host.service",
                                               "is-active --quiet vantorel-host.service", "daemon-reload",
                                               "enable --now vantorel-host.service"};

TEST_F(LoginAgent, InstallWritesTheUnitOnceAndThenOnlyStartsIt) {
  ASSERT_TRUE(agent().install(false));
  EXPECT_EQ(manager_.calls, FULL_INSTALL);
  const auto log = home_.path() / ".local/state/Vantorel/vantorel-host.log";
  EXPECT_EQ(unit_text(), *render_unit("/opt/v/vantorel-host", log.string()));
  EXPECT_TRUE(fs::is_directory(log.parent_path()));
  // The log's folder is the owner's alone, also where an earlier version left it open to others.
  EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
  fs::permissions(log.parent_path(), fs::perms(0755));

  manager_.calls.clear();
  ASSERT_TRUE(agent().install(false));
  EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"show-environment", "start vantorel-host.service"}));

  // An unchanged unit that does not start is written and loaded again; so is every forced install.
  for (const bool force : {false, true}) {
    manager_.calls.clear();
    manager_.answers["start"] = false;
    ASSERT_TRUE(agent().install(force));
    auto expected = FULL_INSTALL;
    if (!force) expected.insert(expected.begin() + 1, "start vantorel-host.service");
    EXPECT_EQ(manager_.calls, expected) << force;
  }
}

TEST_F(LoginAgent, RestartAndRemoveFollowTheUnitFile) {
  ASSERT_TRUE(agent().restart());
  EXPECT_TRUE(manager_.calls.empty());
  EXPECT_FALSE(fs::exists(unit_file()));

  ASSERT_TRUE(agent().install(false));
  manager_.calls.clear();
  ASSERT_TRUE(agent().restart());
  EXPECT_EQ(manager_.calls, FULL_INSTALL);

  for (int round = 0; round < 2; ++round) {  // the second time without a unit file
    manager_.calls.clear();
    manager_.answers["disable"] = round == 0;
    ASSERT_TRUE(agent().remove());
    EXPECT_EQ(manager_.calls, (std::vector<std::string>{"stop vantorel-host.service",
                                                        "is-active --quiet vantorel-host.service",
                                                        "disable vantorel-host.service", "daemon-reload"}));
    EXPECT_FALSE(fs::exists(unit_file()));
  }
}

TEST_F(LoginAgent, AUnitThatDoesNotStopInTimeIsNotStartedAgain) {
  manager_.active = true;
  auto installed = agent().install(true);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(),
            "systemd did not stop the previous Vantorel login agent in time; open Vantorel again");
  EXPECT_EQ(std::count(manager_.calls.begin(), manager_.calls.end(), "enable --now vantorel-host.service"), 0);
  // Pauses double up to 800 ms and never reach past the deadline.
  ASSERT_GE(sleeps_.size(), 6u);
  EXPECT_EQ(std::vector<long>(sleeps_.begin(), sleeps_.begin() + 6), (std::vector<long>{50, 100, 200, 400, 800, 800}));
  long total = 0;
  for (const long pause : sleeps_) total += pause;
  EXPECT_EQ(total, 10'000);
}

TEST_F(LoginAgent, RefusalsOfTheEnvironmentAndOfTheManager) {
  ::setenv("HOME", "relative/home", 1);
  EXPECT_EQ(agent().install(false).error().to_string(), "HOME must name your home folder as an absolute path");
  ::unsetenv("HOME");
  EXPECT_EQ(agent().remove().error().to_string(), "HOME must name your home folder");
  EXPECT_TRUE(manager_.calls.empty());

  ::setenv("HOME", home_.path().c_str(), 1);
  manager_.answers["enable"] = false;
  EXPECT_EQ(agent().install(false).error().to_string(),
            "systemd did not start the Vantorel login agent. Check it with systemctl --user status "
            "vantorel-host.service, then open Vantorel again");
  // XDG folders that are absolute are used; the unit then lives under them.
  const auto config = home_.path() / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  manager_.answers.clear();
  ASSERT_TRUE(agent().install(false));
  EXPECT_TRUE(fs::exists(config / "systemd/user/vantorel-host.service"));
}

// Without a user service manager (no user bus) nothing could ever start the unit: neither
// the unit nor the log folder is written, nothing is enabled, and the text says how to run
// the host instead.
TEST_F(LoginAgent, WithoutAServiceManagerNothingIsInstalled) {
  manager_.answers["show-environment"] = false;
  const std::string text =
      "no user service manager answers here (systemctl --user), so Vantorel cannot start its host when you sign in, "
      "and installed nothing. Run the host in the foreground with: /opt/v/vantorel-host run";
  const auto installed = agent().install(false);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().to_string(), text);
  EXPECT_EQ(manager_.calls, std::vector<std::string>{"show-environment"});
  EXPECT_TRUE(home_.names().empty());

  // A unit written while a manager answered is left as it is.
  manager_.answers.clear();
  ASSERT_TRUE(agent().install(false));
  const std::string written = unit_text();
  manager_.answers["show-environment"] = false;
  manager_.calls.clear();
  const auto restarted = agent().restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().to_string(), text);
  EXPECT_EQ(manager_.calls, std::vector<std::string>{"show-environment"});
  EXPECT_EQ(unit_text(), written);
}

}  // namespace
}  // namespace host_agent_test
