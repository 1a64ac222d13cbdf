#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log.hpp"

namespace platform::log {
namespace {

struct Check {
  std::string_view target;
  Level level;
  bool enabled;
};

void expect_checks(const Filter& filter, std::initializer_list<Check> checks) {
  for (const auto& c : checks) {
    EXPECT_EQ(filter.enabled(c.target, c.level), c.enabled) << c.target << " at " << to_string(c.level);
  }
}

TEST(LogFilter, DefaultFilter) {
  auto filter = Filter::parse(DEFAULT_FILTER);
  ASSERT_TRUE(filter.has_value());
  using enum Level;
  expect_checks(*filter, {
      {"anything", Warn, true},
      {"anything", Info, false},
      {"mesh_vpn", Info, true},
      {"mesh_vpn::service::sender", Info, true},
      {"mesh_vpn::service::sender", Debug, false},
      {"mesh_vpnx", Info, false},
      {"netstack_brastack::tcp::delivery", Info, true},
      {"netstack_brastack::tcp", Info, false},
      {"netstack_brastack::tcp::delivery_x", Info, false},
      {"relay_lib::transport::quic_client", Info, true},
      {"relay_lib::transport::quic_client::inner", Info, true},
      {"relay_lib::transport::completion_observer", Info, true},
      {"relay_lib::transport", Info, false},
      {"relay_lib::circuit::session_verification", Debug, true},
      {"relay_lib::circuit::session_verification", Trace, false},
      {"relay_lib::circuit", Debug, false},
      {"korvanemesh::packet_path", Trace, false},
  });
  EXPECT_EQ(filter->max_level(), Debug);
}

TEST(LogFilter, MostSpecificTargetWinsWhateverTheOrder) {
  using enum Level;
  for (std::string_view text : {"info,a=error,a::b=trace,a::b::c=off", "a::b::c=off,a::b=trace,info,a=error"}) {
    auto filter = Filter::parse(text);
    ASSERT_TRUE(filter.has_value()) << text;
    expect_checks(*filter, {
        {"a", Error, true},
        {"a", Warn, false},
        {"a::bc", Warn, false},  // "a::b" covers whole path segments only
        {"a::b", Trace, true},
        {"a::b::x", Trace, true},
        {"a::b::c", Error, false},
        {"a::b::c::d", Error, false},
        {"b", Info, true},
        {"b", Debug, false},
        {"", Info, true},
    });
  }
}

TEST(LogFilter, SyntaxDetails) {
  using enum Level;
  struct Case {
    std::string_view text;
    std::initializer_list<Check> checks;
  };
  const Case cases[] = {
      {"", {{"x", Error, true}, {"x", Warn, false}}},  // nothing set: errors only
      {"a", {{"a", Trace, true}, {"b", Warn, false}}},  // a bare target enables everything there
      {"a=info,a=error", {{"a", Error, true}, {"a", Warn, false}}},  // the later one replaces
      {"a=error,a", {{"a", Trace, true}}},
      {"a,a=warn", {{"a", Warn, true}, {"a", Info, false}}},
      {" WARN , a::b = Debug ,,", {{"x", Warn, true}, {"a::b", Debug, true}, {"a::b", Trace, false}}},
      {"trace,a=off", {{"a", Error, false}, {"b", Trace, true}}},
      {"mesh-vpn_2=info", {{"mesh-vpn_2", Info, true}}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text;
    SCOPED_TRACE(c.text);
    expect_checks(*filter, c.checks);
  }
}

TEST(LogFilter, BadDirectivesAreTypedErrors) {
  using enum FilterError::Kind;
  const std::pair<std::string_view, FilterError::Kind> cases[] = {
      {"a=loud", UnknownLevel},      {"warn,a=info=debug", UnknownLevel},
      {"=info", EmptyTarget},        {"info,a=", EmptyLevel},
      {"a:b=info", InvalidTarget},   {"a::=info", InvalidTarget},
      {"::a", InvalidTarget},        {"a b", InvalidTarget},
      {"a::b::", InvalidTarget},     {"caf\xc3\xa9=info", InvalidTarget},
  };
  for (const auto& [text, kind] : cases) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter.has_value()) << text;
    EXPECT_EQ(filter.error().kind, kind) << text << ": " << to_string(filter.error());
  }
  EXPECT_EQ(to_string(Filter::parse("warn, a=loud ,b=info").error()),
            "invalid log filter directive \"a=loud\": unknown level");
  // The echoed directive is bounded whatever the environment holds.
  EXPECT_LE(Filter::parse(std::string(10000, 'x') + "=x").error().directive.size(), 128u);
}

TEST(LogFilter, InitFromEnvironment) {
  ASSERT_EQ(setenv(FILTER_VARIABLE, "error,probe::env=debug", 1), 0);
  ASSERT_TRUE(init_from_env().has_value());
  EXPECT_TRUE(enabled("probe::env::x", Level::Debug));
  EXPECT_FALSE(enabled("mesh_vpn", Level::Info));

  // A value that does not parse: the error is reported and the default filter is in force.
  ASSERT_EQ(setenv(FILTER_VARIABLE, "probe::env=chatty", 1), 0);
  auto result = init_from_env();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FilterError::Kind::UnknownLevel);
  EXPECT_TRUE(enabled("mesh_vpn", Level::Info));
  EXPECT_FALSE(enabled("probe::env", Level::Debug));

  ASSERT_EQ(unsetenv(FILTER_VARIABLE), 0);
  ASSERT_TRUE(init_from_env().has_value());
  EXPECT_TRUE(enabled("relay_lib::circuit::session_verification", Level::Debug));
}

}  // namespace
}  // namespace platform::log
