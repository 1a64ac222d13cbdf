// Host setup and session preparation on real folders. The test binary runs in a network
// namespace of its own, where no home network exists: `run`'s setup goes on without one.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/administration.hpp"
#include "device_registry/files.hpp"
#include "host_pairing/files.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/identity.hpp"
#include "platform/uuid.hpp"
#include "session/prepare.hpp"
#include "setup/setup.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_setup_test {
namespace {

namespace fs = std::filesystem;
using mesh_vpn::config::AppConfig;
using mesh_vpn::config::HostForwarding;
using vantorel_host::setup::initialize;

// Test code dereferences the parsed form without a check, so this text must stay a well-formed
// UUID.
constexpr std::string_view HOST_ID = "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// A file that cannot be opened gives an empty string, not a failure. Comparing the result with
// non-empty text therefore also proves that the file is there.
std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Callers vary just the path and the DNS servers. An empty list asks for no change: the servers
// already stored are kept, as a row of the upgrade test checks.
auto run_setup(const fs::path& path, std::vector<platform::net::IpAddr> dns = {}) {
  return initialize(path, dns, HostForwarding::Userspace, true, {});
}

// Returns the text of a gateway configuration without writing a file. `change` runs last, so it
// can override the mode and the key path set here. It must leave a configuration that can be
// encoded, since the result is dereferenced unchecked.
std::string stored(std::function<void(AppConfig&)> change, const fs::path& folder) {
  AppConfig config;
  config.mode = mesh_vpn::config::VpnMode::Gateway;
  config.identity_path = folder / "vantorel-host.key";
  change(config);
  return *mesh_vpn::config::encode(config);
}

// Runs setup twice on the same path. The first run has to make the folders, the configuration and
// the key; the second finds them all and must not alter the configuration.
TEST(HostSetup, AFreshFolderGetsAGatewayConfigurationAndIdentity) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-setup-");
  // Neither `a` nor `b` exists yet, so setup has to create more than one level of folders.
  const auto folder = home.path() / "a" / "b";
  const auto path = folder / "vantorel-host.toml";
  const auto config = run_setup(path);
  ASSERT_TRUE(config) << config.error().to_string();
  struct stat entry {};
  ASSERT_EQ(::stat(folder.c_str(), &entry), 0);
  // `st_mode` also carries the file type; the mask leaves the permission bits, which must give
  // access to the owner alone.
  EXPECT_EQ(entry.st_mode & 0777, 0700u);
  EXPECT_EQ(config->mode, mesh_vpn::config::VpnMode::Gateway);
  EXPECT_EQ(config->identity_path, folder / "vantorel-host.key");
  EXPECT_EQ(config->host_forwarding, HostForwarding::Userspace);
  EXPECT_TRUE(config->whitelist_enabled);
  EXPECT_FALSE(config->home_host);  // no home network here
  EXPECT_TRUE(fs::is_regular_file(config->identity_path));
  // Kept to compare byte for byte after the second run, so that a rewrite with other values or
  // another order would show.
  const std::string first = read_text(path);
  ASSERT_TRUE(run_setup(path));
  EXPECT_EQ(read_text(path), first);
}

// `init` and `run` with --config in a folder of the owner's own leave its mode alone; in a
// folder that others may change, such as /tmp, they refuse instead of making it private.
TEST(HostSetup, AnExistingFolderKeepsItsModeAndASharedOneIsRefused) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // 0755 lets others read but not write, so it is accepted. 01777 lets everyone write and adds the
  // sticky bit, the mode that /tmp usually has, so it is refused.
  for (const mode_t mode : {0755, 01777}) {
    test_support::TemporaryFolder home("host-setup-");
    const auto folder = home.path() / "shared";
    ASSERT_TRUE(fs::create_directory(folder));
    // The mode is set separately because a new folder's mode is cut down by the umask; chmod sets
    // exactly these bits, the sticky bit included.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const auto config = run_setup(folder / "vantorel-host.toml");
    struct stat entry {};
    ASSERT_EQ(::stat(folder.c_str(), &entry), 0);
    // The wider mask keeps the sticky bit in the comparison: 01777 & 0777 would give 0777, which
    // could not equal 01777.
    EXPECT_EQ(entry.st_mode & 07777, mode);
    if (mode == 0755) {
      EXPECT_TRUE(config) << config.error().to_string();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().to_string(), "host configuration folder " + folder.string() +
                                                " can be changed by other users; choose a folder of your own with --config");
      // The refusal has to come before the configuration is written, not after.
      EXPECT_FALSE(fs::exists(folder / "vantorel-host.toml"));
    }
  }
}

// Each row writes a configuration as an earlier run could have left it and runs setup over it. An
// upgrade must be both returned and saved; a refusal must leave the folder as it was.
TEST(HostSetup, StoredConfigurationsAreUpgradedOrRefused) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const auto dns = *platform::net::parse_ip("192.0.2.53");
  // The key lives in a folder apart from those of the rows, which check whether setup made a key
  // of its own. Its public key serves as the allowed device and as the client's gateway.
  test_support::TemporaryFolder keys("host-setup-keys-");
  ASSERT_TRUE(mesh_vpn::identity::IdentityStore::load_or_generate(keys / "device.key"));
  const std::string device = *mesh_vpn::identity::IdentityStore::public_key(keys / "device.key");
  // `check` gets the configuration that setup returned and the text on disk afterwards. It stays
  // empty in a refused row, where the loop moves on before calling it; calling an empty
  // std::function would throw.
  struct Row {
    std::string name;
    std::function<void(AppConfig&)> change;
    std::string extra;  // appended to the stored text
    std::vector<platform::net::IpAddr> dns_servers;
    std::string error;  // empty: upgraded
    std::function<void(const AppConfig&, const std::string& text)> check;
  };
  const std::vector<Row> rows = {
      {"retired password flag", [](AppConfig&) {}, "password_required = true\n", {}, "",
       [](const AppConfig& c, const std::string& text) {
         EXPECT_FALSE(c.password_required);
         // The saved text is checked besides the field, because the flag has to be gone from the
         // file and not just ignored while reading.
         EXPECT_EQ(text.find("password_required = true"), std::string::npos);
       }},
      {"allowed devices", [&](AppConfig& c) { c.whitelist = {device}; }, "", {}, "",
       [](const AppConfig& c, const std::string&) {
         // The stored device is dropped, yet the list stays switched on, so an upgrade does not
         // turn the restriction off.
         EXPECT_TRUE(c.whitelist.empty());
         EXPECT_TRUE(c.whitelist_enabled);
       }},
      {"DNS servers replaced", [&](AppConfig& c) { c.dns_servers = {*platform::net::parse_ip("192.0.2.1")}; }, "",
       {dns}, "", [&](const AppConfig& c, const std::string&) { EXPECT_EQ(c.dns_servers, std::vector{dns}); }},
      {"DNS servers kept", [&](AppConfig& c) { c.dns_servers = {dns}; }, "", {}, "",
       [&](const AppConfig& c, const std::string&) { EXPECT_EQ(c.dns_servers, std::vector{dns}); }},
      {"client",
       [&](AppConfig& c) {
         c.mode = mesh_vpn::config::VpnMode::Client;
         c.gateway_identity = device;
       },
       "", {},
       "existing configuration belongs to a VPN client", {}},
  };
  for (const auto& row : rows) {
    test_support::TemporaryFolder home("host-setup-");
    const auto path = home.path() / "vantorel-host.toml";
    const std::string text = stored(row.change, home.path()) + row.extra;
    // The unnamed stream closes at the end of this statement, so the whole text is on disk before
    // setup reads it.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    const auto config = run_setup(path, row.dns_servers);
    if (!row.error.empty()) {
      ASSERT_FALSE(config) << row.name;
      EXPECT_EQ(config.error().to_string(), row.error) << row.name;
      EXPECT_EQ(read_text(path), text) << row.name;  // left untouched
      EXPECT_FALSE(fs::exists(home.path() / "vantorel-host.key")) << row.name;
      continue;
    }
    ASSERT_TRUE(config) << row.name << ": " << config.error().to_string();
    // Reading the file back and comparing whole configurations proves that what setup returned is
    // what the next start will load.
    const auto reread = mesh_vpn::config::AppConfig::load(path);
    ASSERT_TRUE(reread) << row.name;
    EXPECT_EQ(*reread, *config) << row.name;
    row.check(*config, read_text(path));
  }
}

TEST(HostSetup, LinksAndFoldersWhereFilesBelongAreRefused) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-setup-");
  const auto target = home.path() / "real.toml";
  // A complete configuration is made first, so the link below points to a file that setup accepts
  // by itself. The refusal can then come only from the link.
  ASSERT_TRUE(run_setup(target));
  fs::create_symlink(target, home.path() / "link.toml");
  fs::create_directory(home.path() / "folder.toml");
  EXPECT_EQ(run_setup(home.path() / "link.toml").error().to_string(),
            "the host configuration " + (home.path() / "link.toml").string() +
                " is a symbolic link, which Vantorel does not follow; put the file it points to in its place");
  EXPECT_EQ(run_setup(home.path() / "folder.toml").error().to_string(),
            "the host configuration " + (home.path() / "folder.toml").string() +
                " is not a regular file; move it away, or start the host with a --config that names a file");

  // An identity path that is a link fails after validation: no key is made and nothing is saved.
  const auto other = home.path() / "other";
  fs::create_directory(other);
  const std::string text = stored([&](AppConfig& c) { c.identity_path = other / "key"; }, other);
  std::ofstream(other / "vantorel-host.toml") << text;
  ::chmod((other / "vantorel-host.toml").c_str(), 0600);
  // The link's target does not exist. Code that followed the link while making a key would create
  // `elsewhere.key`, which is what the check further down looks for.
  fs::create_symlink(home.path() / "elsewhere.key", other / "key");
  EXPECT_EQ(run_setup(other / "vantorel-host.toml").error().to_string(),
            "the host identity key " + (other / "key").string() +
                " is a symbolic link, which Vantorel does not follow; put the file it points to in its place");
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere.key"));
  EXPECT_EQ(read_text(other / "vantorel-host.toml"), text);
}

// A home folder moved or restored elsewhere keeps the old absolute key path in the
// configuration: the key beside the configuration is found and named from then on. With the
// key gone, a host that paired devices, has device replacements pending or linked its account
// refuses to start rather than become a new host, naming each file; only a host with none of
// them makes a new key.
TEST(HostSetup, AMissingKeyIsFoundBesideTheConfigurationOrRefusedWhereDevicesOrAnAccountKnowTheHost) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // The four flags choose what is put on disk. `refused` holds exactly when there is no key beside
  // the configuration and at least one of the three records exists.
  struct Case {
    const char* name;
    bool key_beside;
    bool registry;
    bool replacements;
    bool account;
    bool refused;
  };
  const Case cases[] = {
      {"the key beside the configuration", true, true, true, true, false},
      {"no key, paired devices", false, true, false, false, true},
      {"no key, an account link", false, false, false, true, true},
      {"no key, paired devices and an account link", false, true, false, true, true},
      // The registry removed as an earlier refusal advised, its pending replacements left.
      {"no key, pending device replacements", false, false, true, false, true},
      {"no key, all three", false, true, true, true, true},
      {"no key and nothing made with one", false, false, false, false, false},
  };
  for (const auto& row : cases) {
    test_support::TemporaryFolder home("host-setup-");
    const auto folder = home.path() / "now";
    const auto administration = folder / "administration";
    // `before` is never created here, so the configured path names a key that is missing, as after
    // a move of the folder to `now`.
    const auto configured = home.path() / "before" / "vantorel-host.key";
    const auto beside = folder / "vantorel-host.key";
    // This has to come before the writes below: nothing else in the test creates `now` before the
    // configuration is written into it.
    ASSERT_TRUE(vantorel_host::daemon::web_admin_store()->establish(folder)) << row.name;
    const auto path = folder / "vantorel-host.toml";
    std::ofstream(path) << stored([&](AppConfig& c) { c.identity_path = configured; }, folder);
    ::chmod(path.c_str(), 0600);
    // This is the key the host had before the move. It is kept outside `now`, where setup does not
    // look, and its public key is the identity the records below are saved under.
    ASSERT_TRUE(mesh_vpn::identity::IdentityStore::load_or_generate(home.path() / "kept.key"));
    const std::string identity = *mesh_vpn::identity::IdentityStore::public_key(home.path() / "kept.key");
    if (row.key_beside) fs::copy_file(home.path() / "kept.key", beside);
    const auto registry = administration / "vantorel-devices.fb";
    const auto replacements = administration / "vantorel-device-replacements.fb";
    const auto account = administration / "vantorel-account.fb";
    if (row.registry) {
      // The map is empty, yet a refusal is still expected: the registry file counts by being
      // there, not by how many devices it lists.
      ASSERT_TRUE(mesh_vpn::device_registry::persist_map({}, identity, registry, "Vantorel device registry"));
    }
    if (row.replacements) {
      ASSERT_TRUE(mesh_vpn::device_registry::persist_map({}, identity, replacements,
                                                         "Vantorel pending device replacements"));
    }
    if (row.account) {
      AppConfig linked;
      linked.identity_path = home.path() / "kept.key";
      linked.vantorel = mesh_vpn::config::VantorelHostConfig{*platform::uuid::parse(HOST_ID), "Home"};
      ASSERT_TRUE(mesh_vpn::host_pairing::account::save(administration, linked));
    }

    const auto config = run_setup(path);
    if (row.refused) {
      ASSERT_FALSE(config) << row.name;
      // The order of these entries is the order in which the message must name the files.
      std::vector<std::pair<std::string, fs::path>> files;
      if (row.registry) files.emplace_back("paired devices", registry);
      if (row.replacements) files.emplace_back("pending device replacements", replacements);
      if (row.account) files.emplace_back("an account link", account);
      std::string held;
      std::string removed;
      for (std::size_t at = 0; at < files.size(); ++at) {
        // Joins the names as in a sentence. Three files give "", ", " and " and ", so "A, B and
        // C"; two give "A and B"; a single one gets no joint.
        const std::string joint = at == 0 ? "" : at + 1 == files.size() ? " and " : ", ";
        held += joint + files[at].first + " (" + files[at].second.string() + ")";
        removed += joint + files[at].second.string();
      }
      EXPECT_EQ(config.error().to_string(),
                "Vantorel found no identity key at " + configured.string() + " nor beside its configuration at " +
                    beside.string() + ", yet this host has " + held +
                    " that know it by its key, and a new key would cut them off. Put the host's key file back at " +
                    beside.string() + ", or remove " + removed + " to start over as a new host")
          << row.name;
      // Nothing was made: neither a key nor the folders of the old path.
      EXPECT_FALSE(fs::exists(beside)) << row.name;
      // Making a key at the configured path would also create its folder, as the last case shows,
      // so the folder's absence proves that no attempt was made.
      EXPECT_FALSE(fs::exists(configured.parent_path())) << row.name;
      continue;
    }
    ASSERT_TRUE(config) << row.name << ": " << config.error().to_string();
    const auto reread = AppConfig::load(path);
    ASSERT_TRUE(reread) << row.name;
    if (row.key_beside) {
      EXPECT_EQ(config->identity_path, beside) << row.name;
      EXPECT_EQ(reread->identity_path, beside) << row.name;
      // A path alone would not tell the old key from a new one made in the same place; the equal
      // public key does.
      EXPECT_EQ(*mesh_vpn::identity::IdentityStore::public_key(config->identity_path), identity) << row.name;
      EXPECT_FALSE(fs::exists(configured.parent_path())) << row.name;
    } else {
      // With no record that knows the host, the configured path stays as it is, and the new key is
      // made there together with the missing folder.
      EXPECT_EQ(reread->identity_path, configured) << row.name;
      EXPECT_TRUE(fs::is_regular_file(configured)) << row.name;
    }
  }
}

// Prepares a session twice with one store: first with a link in place of the administration
// folder, then without it. The failed attempt must leave no configuration and no bound port, or
// the second could not succeed as a fresh start.
TEST(SessionPreparation, ALinkedAdministrationFolderFailsBeforeThePortIsTaken) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-session-");
  fs::create_directory(home.path() / "elsewhere");
  fs::create_symlink(home.path() / "elsewhere", home.path() / "administration");
  auto store = vantorel_host::daemon::web_admin_store();
  const vantorel_host::session::Request request{std::nullopt, home.path() / "vantorel-host.toml", {},
                                                HostForwarding::Userspace};
  const auto host = vantorel_host::session::prepare(request, *store);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().to_string(),
            "administration storage must be a local directory without links: " + (home.path() / "administration").string());
  EXPECT_FALSE(fs::exists(home.path() / "vantorel-host.toml"));
  // The port is free.
  EXPECT_TRUE(vantorel_host::daemon::Listener::bind_loopback(vantorel_host::daemon::ADMINISTRATION_PORT));

  // Removes the link itself, not the folder it points to; the next preparation then makes a real
  // administration folder.
  fs::remove(home.path() / "administration");
  const auto prepared = vantorel_host::session::prepare(request, *store);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->administration_directory, home.path() / "administration");
  EXPECT_TRUE(prepared->config.validate());
  EXPECT_FALSE(fs::exists(home.path() / "administration" / "admin.toml"));
  // It holds the port until it goes.
  EXPECT_FALSE(vantorel_host::daemon::Listener::bind_loopback(vantorel_host::daemon::ADMINISTRATION_PORT));
}

// A start killed between writing a private file's temporary and its rename leaves the
// temporary behind: the launcher key's, a changed access-password verifier, a device list, the
// host configuration. The next start removes them, once it holds the state folder: a second
// start while a host runs is refused before it touches anything, so the running host's
// writes in progress stay.
TEST(SessionPreparation, AStartRemovesTheTemporariesOfAnEarlierRunOnceItHoldsTheFolder) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-session-");
  const auto administration = home.path() / "administration";
  auto store = vantorel_host::daemon::web_admin_store();
  const vantorel_host::session::Request request{std::nullopt, home.path() / "vantorel-host.toml", {},
                                                HostForwarding::Userspace};
  // Creates the administration folder ahead of the first start, so that the leftovers can be put
  // into it.
  ASSERT_TRUE(store->establish(home.path()));
  const std::string uuid = "6b29fc40-ca47-4067-b31d-00dd010662da";
  // Two shapes count as leftovers: `.administration-` with a tail whose length may vary, and a
  // name the host writes followed by `.tmp-` and a UUID. They are looked for in the administration
  // folder and beside the configuration.
  const fs::path stale[] = {
      administration / ".administration-3f9a0c17d2e4b5a6",
      administration / ("home-access-password.tmp-" + uuid),
      administration / ("vantorel-devices.tmp-" + uuid),
      home.path() / ("vantorel-host.tmp-" + uuid),
      home.path() / ".administration-7c1",
  };
  // Each of these misses one half of the second shape: `notes` is no name of the host's, and
  // `backup` is no UUID.
  const fs::path kept[] = {
      home.path() / ("notes.tmp-" + uuid),  // the owner's own file beside the configuration
      administration / "vantorel-devices.tmp-backup",
  };
  for (const auto& path : stale) std::ofstream(path) << std::string(32, 'k');
  for (const auto& path : kept) std::ofstream(path) << "mine";

  // Not const, because it is overwritten further down to end this host. Until then it holds the
  // state folder.
  auto running = vantorel_host::session::prepare(request, *store);
  ASSERT_TRUE(running) << running.error().to_string();
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

  // The running host is writing a file; a second start is refused and leaves it alone.
  const auto in_flight = administration / ".administration-5e";
  std::ofstream(in_flight) << "half";
  const auto second = vantorel_host::session::prepare(request, *store);
  ASSERT_FALSE(second);
  // The holder named is this test's own process, since both preparations run in it: the folder is
  // refused even to a second host in the same process.
  EXPECT_EQ(second.error().to_string(), "another Vantorel host (process " + std::to_string(::getpid()) +
                                            ") is already running with the state folder " + administration.string() +
                                            "; quit it first, or start this host with a --config of its own");
  EXPECT_TRUE(fs::exists(in_flight));

  // Once the host is gone, the next start holds the folder and clears what it left.
  running = std::unexpected(vantorel_host::Error("stopped"));
  const auto next = vantorel_host::session::prepare(request, *store);
  ASSERT_TRUE(next) << next.error().to_string();
  // The same file that had to survive the refused start is now a leftover, because the host that
  // was writing it is gone.
  EXPECT_FALSE(fs::exists(in_flight));
}

}  // namespace
}  // namespace host_setup_test
