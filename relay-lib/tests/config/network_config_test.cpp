#include "relay_lib/config/network_config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config_documents.hpp"
#include "relay_lib/config/operator_data.hpp"
#include "validation_outcome.hpp"

namespace relay_lib::config {
namespace {

using testing::Document;

struct ReadCase {
  std::string name;
  std::string text;
  std::string message;  // expected reading failure
  std::string key;
};

// Each document breaks one reading rule.
TEST(NetworkConfigReadTest, EachBrokenRuleHasItsText) {
  const std::string fixed_22 =
      "[difficulty.cmd_difficulty]\n\"22\" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, n_bits = 16, "
      "hash_len_chars = 32, compression_level = 9, compression_type = 0 } }";
  const ReadCase cases[] = {
      {"no routing", Document().drop("routing").text(), "missing field `routing`", "routing"},
      {"no monitoring", Document().drop("monitoring").text(), "missing field `monitoring`", "monitoring"},
      {"section of the wrong type", Document().drop("quic").top("quic = 5").text(),
       "invalid type: integer `5`, expected struct QuicConfig", "quic"},
      {"difficulty not a table", Document().drop("difficulty").top("difficulty = \"x\"").text(),
       "invalid type: string, expected struct DifficultyPresets", "difficulty"},
      {"nested table of the wrong type", Document().add("quic", "flow_control = 5").text(),
       "invalid type: integer `5`, expected struct QuicFlowControlConfig", "quic.flow_control"},
      {"handshake of the wrong type",
       Document().set("difficulty", "[difficulty]\nrelay_handshake = 1\n").text(),
       "invalid type: integer `1`, expected struct DifficultyConfig", "difficulty.relay_handshake"},
      {"proof-of-work mode 2", Document().add("difficulty", "express = 2").text(), "unsupported proof-of-work mode",
       "difficulty.client_handshake.express"},
      {"proof-of-work mode as a boolean", Document().add("difficulty", "express = true").text(),
       "invalid type: boolean `true`, expected u8", "difficulty.client_handshake.express"},
      {"misspelt required key", Document().set("dht", "[dht]\nk = 20\nalpha = 3\nbuckets = 256\nrefresh_interval = 1\n").text(),
       "missing field `bucket_count`", "dht.bucket_count"},
      {"negative unsigned", Document().set("dht", "[dht]\nk = -1\nalpha = 3\nbucket_count = 256\nrefresh_interval = 1\n").text(),
       "invalid value: integer `-1`, expected u64", "dht.k"},
      {"float for an integer", Document().set("dht", "[dht]\nk = 20.5\nalpha = 3\nbucket_count = 256\nrefresh_interval = 1\n").text(),
       "invalid type: floating point `20.5`, expected u64", "dht.k"},
      {"u32 overflow", Document().add("quic", "max_connections = 4294967296").text(),
       "invalid value: integer `4294967296`, expected u32", "quic.max_connections"},
      {"text for a float", Document().set("scaling", "[scaling]\ntarget_bps = \"fast\"\nupdate_interval_seconds = 1\n").text(),
       "invalid type: string, expected f64", "scaling.target_bps"},
      {"host share wider than u8", Document().set("bandwidth", "[bandwidth]\nhost_capacity_percent = 300\n").text(),
       "invalid value: integer `300`, expected u8", "bandwidth.host_capacity_percent"},
      {"capacity in Mbit/s as text", Document().set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = \"100\"\n").text(),
       "data did not match any variant of untagged enum MegabitsPerSecondInput", "bandwidth.capacity_mbit_per_second"},
      {"both capacities",
       Document().set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = 1\ncapacity_bytes_per_second = 1\n").text(),
       "bandwidth capacity must specify either bytes/s or Mbit/s", "bandwidth"},
      {"negative Mbit/s", Document().set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = -1\n").text(),
       "bandwidth rate must be finite and nonnegative Mbit/s", "bandwidth"},
      {"tiny Mbit/s", Document().set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = 0.000003\n").text(),
       "positive bandwidth rate must represent at least one byte/s", "bandwidth"},
      {"rule in lower case", Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = \"dynamic\"").text(),
       "unknown variant `dynamic`, expected one of `Fixed`, `Dynamic`, `None`", "difficulty.cmd_difficulty.22"},
      {"Fixed without a difficulty", Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = \"Fixed\"").text(),
       "invalid type: unit variant, expected newtype variant", "difficulty.cmd_difficulty.22"},
      {"rule of another type", Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = 3").text(),
       "invalid type: integer `3`, expected enum DifficultyRule", "difficulty.cmd_difficulty.22"},
      {"Fixed difficulty missing a key",
       Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = { Fixed = { t_cost = 1 } }").text(),
       "missing field `m_cost`", "difficulty.cmd_difficulty.22.Fixed.m_cost"},
      {"Fixed difficulty of the wrong type",
       Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = { Fixed = \"x\" }").text(),
       "invalid type: string, expected struct Difficulty", "difficulty.cmd_difficulty.22.Fixed"},
      {"Fixed difficulty array too short",
       Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = { Fixed = [0, 1, 8, 1, 16, 32, 9] }").text(),
       "invalid length 7, expected struct Difficulty with 8 elements", "difficulty.cmd_difficulty.22.Fixed"},
      {"Fixed difficulty array with mode 3",
       Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"22\" = { Fixed = [3, 1, 8, 1, 16, 32, 9, 0] }").text(),
       "unsupported proof-of-work mode", "difficulty.cmd_difficulty.22.Fixed[0]"},
      {"handshake array too short",
       Document().set("difficulty", "[difficulty]\nrelay_handshake = [0, 1, 8, 1, 8, 32, 9]\n").text(),
       "invalid length 7, expected struct DifficultyConfig with 8 elements", "difficulty.relay_handshake"},
      {"handshake array with p_cost 256",
       Document().set("difficulty", "[difficulty]\nclient_handshake = [0, 1, 8, 256, 8, 32, 9, 0]\n"
                                    "relay_handshake = [0, 1, 8, 1, 8, 32, 9, 0]\n").text(),
       "invalid value: integer `256`, expected u8", "difficulty.client_handshake[3]"},
      {"set of the wrong type", Document().add("routing", "high_latency_relays = \"relay\"").text(),
       "invalid type: string, expected a sequence", "routing.high_latency_relays"},
      {"list element of the wrong type", Document().set("access_control", "[access_control]\nip_blacklist = [\"a\", 2]\n").text(),
       "invalid type: integer `2`, expected a string", "access_control.ip_blacklist[1]"},
      {"monitoring without host", Document().set("monitoring", "[monitoring]\nport = 8008\n").text(),
       "missing field `host`", "monitoring.host"},
      {"port wider than u16", Document().add("monitoring", "port = 65536").text(),
       "invalid value: integer `65536`, expected u16", "monitoring.port"},
      {"otlp of the wrong type", Document().add("monitoring", "otlp = []").text(),
       "invalid type: sequence, expected struct OtlpConfig", "monitoring.otlp"},
      {"plain HTTP endpoint", Document().add("monitoring", "[monitoring.otlp]\nendpoint = \"http://example.com/m\"").text(),
       "OTLP endpoint must use HTTPS; HTTP is allowed only for loopback", "monitoring.otlp.endpoint"},
      {"sample ratio above 1", Document().add("monitoring", "[monitoring.otlp]\ntrace_sample_ratio = 1.0000001").text(),
       "OTLP trace sample ratio must be between 0 and 1", "monitoring.otlp.trace_sample_ratio"},
      {"sample ratio nan", Document().add("monitoring", "[monitoring.otlp]\ntrace_sample_ratio = nan").text(),
       "OTLP trace sample ratio must be between 0 and 1", "monitoring.otlp.trace_sample_ratio"},
      {"export interval 9", Document().add("monitoring", "[monitoring.otlp]\nexport_interval_seconds = 9").text(),
       "OTLP export interval must be between 10 and 3600 seconds", "monitoring.otlp.export_interval_seconds"},
      {"export timeout 31", Document().add("monitoring", "[monitoring.otlp]\nexport_timeout_seconds = 31").text(),
       "OTLP export timeout must be between 1 and 30 seconds", "monitoring.otlp.export_timeout_seconds"},
      {"label with a space", Document().add("monitoring", "[monitoring.otlp]\nsite = \"site a\"").text(),
       "OTLP resource labels may contain only ASCII letters, digits, '.', '_' and '-'", "monitoring.otlp.site"},
      {"label too long", Document().add("monitoring", "[monitoring.otlp]\nregion = \"" + std::string(129, 'r') + "\"").text(),
       "OTLP resource label exceeds 128 bytes", "monitoring.otlp.region"},
      {"not TOML", Document().top("quic = ").text(), "the text is not a valid TOML document", ""},
      {"key written twice", Document().add("dht", "k = 21").text(), "duplicate key `k`", ""},
      {"table written twice", Document().add("routing", "[dht]\nk = 1").text(), "duplicate key `dht`", ""},
      {"quoted key written twice", Document().top("\"a b\" = 1\n'a b' = 2").text(), "duplicate key", ""},
      // The first failing key decides: difficulty is read before dht.
      {"two faults", Document().drop("dht").add("difficulty", "express = 9").text(), "unsupported proof-of-work mode",
       "difficulty.client_handshake.express"},
      {"valid extra rule after a bad one",
       Document().add("difficulty", fixed_22 + "\n\"23\" = \"Nope\"").text(),
       "unknown variant `Nope`, expected one of `Fixed`, `Dynamic`, `None`", "difficulty.cmd_difficulty.23"},
  };
  for (const ReadCase& c : cases) {
    const auto result = read_network_config(c.text);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().key, c.key) << c.name;
  }
}

TEST(NetworkConfigReadTest, ErrorTextNamesKeyAndPlace) {
  const std::string text = Document().set("dht", "[dht]\nk = -1\nalpha = 3\nbucket_count = 256\nrefresh_interval = 1\n").text();
  const auto result = read_network_config(text);
  ASSERT_FALSE(result.has_value());
  // Sections are written in name order: "[dht]" is the first line.
  EXPECT_EQ(to_string(result.error()), "invalid value: integer `-1`, expected u64 (key `dht.k`, line 2, column 5)");

  const auto broken = read_network_config("[dht]\nk = = 1\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(to_string(broken.error()).rfind("the text is not a valid TOML document (line 2", 0), 0u);
}

TEST(NetworkConfigReadTest, MinimalDocumentTakesDefaults) {
  const auto config = read_network_config(Document().text());
  ASSERT_TRUE(config.has_value()) << to_string(config.error());
  EXPECT_FALSE(config->security.skip_signing);
  EXPECT_EQ(config->access_control, AccessControlConfig{});
  EXPECT_TRUE(config->access_control.ip_blacklist_enabled);
  EXPECT_TRUE(config->access_control.pub_key_blacklist_enabled);
  EXPECT_FALSE(config->access_control.ip_whitelist_enabled);
  EXPECT_FALSE(config->access_control.pub_key_whitelist_enabled);
  EXPECT_EQ(config->bandwidth, BandwidthConfig{});
  EXPECT_FALSE(config->bandwidth.enabled);
  EXPECT_EQ(config->bandwidth.capacity_bytes_per_second, 125'000'000u);

  const QuicFlowControlConfig& windows = config->quic.flow_control;
  EXPECT_EQ(windows.baseline_connection_receive_window_bytes, 2'202'009u);
  EXPECT_EQ(windows.stream_receive_window_bytes, 8'388'608u);
  EXPECT_EQ(windows.connection_receive_window_bytes, 16'777'216u);
  EXPECT_FALSE(windows.incremental_transport_credit_budget_bytes.has_value());
  EXPECT_EQ(config->quic.max_concurrent_connections, 65'535u);
  EXPECT_TRUE(config->dht.allow_discovery_by_other_relays);
  EXPECT_EQ(config->dht.store_cache_capacity_bytes, 10'485'760u);
  EXPECT_EQ(config->routing.high_latency_relays, default_high_latency_relays());
  EXPECT_EQ(config->routing.verify_timeout_secs, 30u);
  EXPECT_FALSE(config->difficulty.cmd_difficulty.has_value());

  // A monitoring table with only `host`.
  const StatsConfig& monitoring = config->monitoring;
  EXPECT_TRUE(monitoring.enabled);
  EXPECT_EQ(monitoring.port, 8008);
  EXPECT_FALSE(monitoring.json_metrics_only);
  EXPECT_FALSE(monitoring.autostart);
  EXPECT_TRUE(monitoring.metrics_whitelist.empty());
  EXPECT_EQ(monitoring.admin_public_keys, default_admin_public_keys());
  EXPECT_EQ(monitoring.otlp, OtlpConfig{});
  EXPECT_TRUE(config->validate().has_value());
}

TEST(NetworkConfigReadTest, OptionalKeysAndAlternativeForms) {
  Document document;
  document.add("difficulty", "express = 1")
      .add("difficulty",
           "[difficulty.cmd_difficulty]\n\"20\" = \"Dynamic\"\n\"21\" = \"None\"\n"
           "\"22\" = { Fixed = [1, 1, 8, 1, 20, 32, 0, 0] }")
      .add("quic", "ipv66 = false")  // misspelt optional key: ignored, default kept
      .add("routing", "high_latency_relays = [\"b\", \"a\", \"b\"]")
      .set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = 100\nunknown_key = { nested = 1 }\n")
      .add("monitoring", "[monitoring.otlp]\nendpoint = \"http://[::1]:4318/v1\"\ninstance_id = \"relay-1.a_b\"");
  const auto config = read_network_config(document.text());
  ASSERT_TRUE(config.has_value()) << to_string(config.error());
  EXPECT_EQ(config->difficulty.client_handshake.express, pow::PowMode::Express);
  EXPECT_EQ(config->difficulty.relay_handshake.express, pow::PowMode::Normal);
  ASSERT_TRUE(config->difficulty.cmd_difficulty.has_value());
  pow::CommandRuleTable rules = *config->difficulty.cmd_difficulty;
  std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], (std::pair<std::string, pow::DifficultyRule>{"20", pow::DifficultyRule::dynamic()}));
  EXPECT_EQ(rules[1], (std::pair<std::string, pow::DifficultyRule>{"21", pow::DifficultyRule::none()}));
  const pow::Difficulty express_20{1, 8, 1, 20, 32, 0, 0, pow::PowMode::Express};
  EXPECT_EQ(rules[2], (std::pair<std::string, pow::DifficultyRule>{"22", pow::DifficultyRule::fixed(express_20)}));
  EXPECT_TRUE(config->quic.ipv6);
  EXPECT_EQ(config->routing.high_latency_relays, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(config->bandwidth.capacity_bytes_per_second, 12'500'000u);
  EXPECT_EQ(config->monitoring.otlp.endpoint, "http://[::1]:4318/v1");
  EXPECT_EQ(config->monitoring.otlp.instance_id, "relay-1.a_b");

  const auto as_float = read_network_config(
      Document().set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = 100.0\n").text());
  ASSERT_TRUE(as_float.has_value());
  EXPECT_EQ(as_float->bandwidth.capacity_bytes_per_second, 12'500'000u);
  const auto zero = read_network_config(Document().set("bandwidth", "[bandwidth]\ncapacity_mbit_per_second = -0.0\n").text());
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->bandwidth.capacity_bytes_per_second, 0u);

  // The handshake tables take the same array form as a Fixed rule.
  const auto arrays = read_network_config(
      Document()
          .set("difficulty", "[difficulty]\nrelay_handshake = [1, 2, 64, 3, 24, 32, 5, 0]\n"
                             "client_handshake = [0, 1, 8, 1, 16, 32, 9, 0]\n")
          .text());
  ASSERT_TRUE(arrays.has_value()) << to_string(arrays.error());
  EXPECT_EQ(arrays->difficulty.relay_handshake,
            (DifficultyConfig{pow::PowMode::Express, 2, 64, 3, 24, 32, 5, 0}));
  EXPECT_EQ(arrays->difficulty.client_handshake, (DifficultyConfig{pow::PowMode::Normal, 1, 8, 1, 16, 32, 9, 0}));
}

TEST(NetworkConfigTest, BuiltInDocumentReadsAndValidates) {
  const std::string_view text = operator_data::builtin_network_document();
  EXPECT_TRUE(text.starts_with("# KorvaneMesh Relay Configuration\n"));
  const auto config = read_network_config(text);
  ASSERT_TRUE(config.has_value()) << to_string(config.error());
  const auto valid = config->validate();
  EXPECT_TRUE(valid.has_value()) << to_string(valid.error());

  EXPECT_EQ(config->difficulty.client_handshake.to_difficulty(), (pow::Difficulty{1, 8, 1, 16, 32, 9, 0}));
  ASSERT_TRUE(config->difficulty.cmd_difficulty.has_value());
  EXPECT_EQ(config->difficulty.cmd_difficulty->size(), 3u);
  EXPECT_EQ(config->quic.initial_window, 14'720u);
  EXPECT_EQ(config->quic.send_window, 16'777'216u);
  EXPECT_TRUE(config->quic.hole_punching);
  EXPECT_FALSE(config->quic.bind_addr_v6.has_value());
  EXPECT_EQ(config->quic.flow_control.baseline_connection_receive_window_bytes, 2'202'009u);
  EXPECT_EQ(config->routing.verify_timeout_secs, 8u);
  EXPECT_EQ(config->routing.high_latency_relays, default_high_latency_relays());
  EXPECT_TRUE(config->bandwidth.enabled);
  EXPECT_EQ(config->bandwidth.identity_policy_path, default_identity_bandwidth_policy_path());

  const auto admins = operator_data::administrator_identities();
  EXPECT_EQ(config->bandwidth.administrator_identities,
            (std::vector<std::string>{std::string(admins[0]), std::string(admins[1]),
                                      std::string(operator_data::operator_bandwidth_identity())}));
  EXPECT_EQ(config->monitoring.metrics_whitelist, std::vector<std::string>{std::string(admins[0])});
  EXPECT_TRUE(config->monitoring.json_metrics_only);
  EXPECT_EQ(config->monitoring.otlp.endpoint, default_otlp_endpoint());
  EXPECT_EQ(config->monitoring.otlp.traces_endpoint, default_otlp_traces_endpoint());
  EXPECT_FALSE(config->monitoring.otlp.site.has_value());
  EXPECT_TRUE(config->access_control.ip_blacklist.empty());
  EXPECT_FALSE(config->security.skip_signing);
}

TEST(NetworkConfigValidateTest, ChecksRunInOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"target rate zero", Document().set("scaling", "[scaling]\ntarget_bps = 0.0\nupdate_interval_seconds = 1\n").text(),
       "scaling.target_bps must be finite and greater than zero"},
      {"target rate negative", Document().set("scaling", "[scaling]\ntarget_bps = -1.0\nupdate_interval_seconds = 1\n").text(),
       "scaling.target_bps must be finite and greater than zero"},
      {"target rate nan", Document().set("scaling", "[scaling]\ntarget_bps = nan\nupdate_interval_seconds = 1\n").text(),
       "scaling.target_bps must be finite and greater than zero"},
      {"target rate inf", Document().set("scaling", "[scaling]\ntarget_bps = inf\nupdate_interval_seconds = 1\n").text(),
       "scaling.target_bps must be finite and greater than zero"},
      {"interval zero", Document().set("scaling", "[scaling]\ntarget_bps = 1\nupdate_interval_seconds = 0\n").text(),
       "scaling.update_interval_seconds must be finite and greater than zero"},
      {"scaling before bandwidth",
       Document()
           .set("scaling", "[scaling]\ntarget_bps = 0\nupdate_interval_seconds = 1\n")
           .set("bandwidth", "[bandwidth]\nhost_capacity_percent = 0\n")
           .text(),
       "scaling.target_bps must be finite and greater than zero"},
      {"bandwidth enabled below one byte per identity",
       Document().set("bandwidth", "[bandwidth]\nenabled = true\ncapacity_bytes_per_second = 65535\n").text(),
       "bandwidth.capacity_bytes_per_second must allow at least one byte per managed identity"},
      {"bandwidth disabled with no capacity",
       Document().set("bandwidth", "[bandwidth]\ncapacity_bytes_per_second = 0\n").text(), ""},
      {"bandwidth before quic",
       Document().set("bandwidth", "[bandwidth]\nhost_capacity_percent = 0\n").add("quic", "send_window = 0").text(),
       "bandwidth.host_capacity_percent must be between 1 and 100"},
      {"quic", Document().add("quic", "send_window = 0").text(), "quic.send_window must be positive"},
      {"quic before policy",
       Document().add("quic", "send_window = 0").add("difficulty", "[difficulty.cmd_difficulty]\n\"x\" = \"None\"").text(),
       "quic.send_window must be positive"},
      {"relay handshake out of bounds",
       Document().set("difficulty", "[difficulty.relay_handshake]\nt_cost = 0\nm_cost = 8\np_cost = 1\nn_bits = 8\n"
                                        "hash_len_chars = 32\ncompression_level = 9\ncompression_type = 0\n"
                                        "[difficulty.client_handshake]\nt_cost = 1\nm_cost = 8\np_cost = 1\nn_bits = 8\n"
                                        "hash_len_chars = 32\ncompression_level = 9\ncompression_type = 0\n")
           .text(),
       "invalid configured proof-of-work policy: relay handshake difficulty is invalid: difficulty t_cost is outside "
       "the supported range"},
      {"command key not a number",
       Document().add("difficulty", "[difficulty.cmd_difficulty]\n\"x\" = \"None\"").text(),
       "invalid configured proof-of-work policy: command key 'x' is not a valid u16"},
      {"fixed rule out of bounds",
       Document()
           .add("difficulty",
                "[difficulty.cmd_difficulty]\n\"22\" = { Fixed = { t_cost = 1, m_cost = 8, p_cost = 1, n_bits = 17, "
                "hash_len_chars = 32, compression_level = 9, compression_type = 0 } }")
           .text(),
       "invalid configured proof-of-work policy: command 22 fixed difficulty is invalid: difficulty n_bits is outside "
       "the supported range"},
  };
  for (const Case& c : cases) {
    const auto config = read_network_config(c.text);
    ASSERT_TRUE(config.has_value()) << c.name << ": " << to_string(config.error());
    const auto result = config->validate();
    testing::expect_outcome(result, c.error, c.name);
  }
}

}  // namespace
}  // namespace relay_lib::config
