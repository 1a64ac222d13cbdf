// The command line's shape: options before or after the subcommand, repeated DNS servers in
// their order, and what the parser refuses.

#include <gtest/gtest.h>

#include "host/command_line.hpp"

namespace host_command_line_test {
namespace {

using namespace vantorel_host;

std::variant<Arguments, int> parse_words(std::vector<const char*> words) {
  words.insert(words.begin(), "vantorel-host");
  return parse(static_cast<int>(words.size()), words.data());
}

TEST(CommandLine, OptionsReachTheActionWhereverTheyStand) {
  struct Row {
    std::vector<const char*> words;
    Subcommand subcommand;
    std::optional<std::string> config;
    std::vector<std::string> dns;
    std::optional<std::string> interface;
  };
  const std::vector<Row> rows = {
      {{}, Subcommand::None, std::nullopt, {}, std::nullopt},
      {{"--config", "relative.toml"}, Subcommand::None, "relative.toml", {}, std::nullopt},
      {{"--dns-server", "192.0.2.1", "run", "--dns-server", "2001:db8::53", "--home-interface", "eth1"},
       Subcommand::Run, std::nullopt, {"192.0.2.1", "2001:db8::53"}, "eth1"},
      {{"init", "--config", "/etc/v.toml", "--dns-server", "2001:db8::53", "--dns-server", "192.0.2.1"},
       Subcommand::Init, "/etc/v.toml", {"2001:db8::53", "192.0.2.1"}, std::nullopt},
      {{"identity", "--create"}, Subcommand::Identity, std::nullopt, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_words(row.words);
    ASSERT_TRUE(std::holds_alternative<Arguments>(parsed)) << row.words.size();
    const auto& arguments = std::get<Arguments>(parsed);
    EXPECT_EQ(arguments.subcommand, row.subcommand);
    EXPECT_EQ(arguments.config, row.config ? std::optional<std::filesystem::path>(*row.config) : std::nullopt);
    std::vector<std::string> dns;
    for (const auto& address : arguments.dns_server) dns.push_back(platform::net::to_string(address));
    EXPECT_EQ(dns, row.dns);
    EXPECT_EQ(arguments.home_interface, row.interface);
  }
  const auto flags = std::get<Arguments>(parse_words({"configure-admin", "--no-password"}));
  EXPECT_TRUE(flags.no_password);
  EXPECT_TRUE(std::get<Arguments>(parse_words({"uninstall", "--purge"})).purge);
  EXPECT_TRUE(std::get<Arguments>(parse_words({"--self-test"})).self_test);
}

TEST(CommandLine, TheParserRefusesWithStatusTwoAndHelpIsZero) {
  const std::vector<std::vector<const char*>> refused = {
      {"--dns-server", "dns.example"}, {"--dns-server", "192.0.2.1/24", "run"}, {"--self-test", "run"},
      {"--self-test", "--config", "x"}, {"run", "init"}, {"restart"}, {"identity", "--purge"},
  };
  for (const auto& words : refused) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto parsed = parse_words(words);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << words.front();
    EXPECT_EQ(std::get<int>(parsed), 2) << words.front();
  }
  for (const char* word : {"--help", "-h", "--version", "-V"}) {
    testing::internal::CaptureStdout();
    const auto parsed = parse_words({word});
    const std::string shown = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << word;
    EXPECT_EQ(std::get<int>(parsed), 0) << word;
    EXPECT_FALSE(shown.empty()) << word;
    if (std::string_view(word) == "--help" || std::string_view(word) == "-h") {
      // What the plain command does, and what to run where it cannot.
      EXPECT_NE(shown.find("Without a subcommand, vantorel-host makes sure its login agent"), std::string::npos)
          << shown;
      EXPECT_NE(shown.find("`vantorel-host run` runs the host in the foreground"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace host_command_line_test
