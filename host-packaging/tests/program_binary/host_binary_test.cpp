// vantorel-host run as a user would: a home folder of its own, exit codes and exact output,
// signals during start-up and while running, a port already taken, and the page's views of
// the host behind a local sign-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <variant>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "daemon/state_lock.hpp"
#include "device_registry/files.hpp"
#include "launcher/claim_files.hpp"
#include "launcher/setup_page.hpp"
#include "mesh_vpn/config.hpp"
#include "mesh_vpn/identity.hpp"
#include "page_client.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"

namespace host_binary_test {
namespace {

namespace fs = std::filesystem;

// The build defines the macro as a string literal with the path of the program under test, so
// every case here runs the built binary as a separate process. The shell scripts further down
// receive the same path as "$0".
constexpr const char* BINARY = VANTOREL_HOST_BINARY;
// Compared byte for byte with the host's standard output. The version also stands in the
// "--version" row of the action table, so a version change has to touch both places.
const std::string STARTING = "Vantorel host starting \u00b7 0.2.30";
// Tests wait for this line before they ask the page for anything. On standard output it directly
// follows STARTING, which the signal tests check as one joined text.
const std::string READY = "Vantorel administration ready. Press Ctrl+C to stop.";

// Puts the program in front of its arguments, so {"run"} becomes {BINARY, "run"}. The vector is
// taken by value because it is changed here, and the result can itself be wrapped in a longer
// command, as in_own_network and the setpriv rows do.
std::vector<std::string> command(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), BINARY);
  return arguments;
}

// Gives the last line without its line feed. For "a\nb\n" the end is 3, the search back from 2
// finds the line feed at 1, and one character from position 2 gives "b". Empty text gives an empty
// line.
std::string last_line(const std::string& text) {
  if (text.empty()) return {};
  // One closing line feed is dropped, no more: text that ends in a blank line gives an empty last
  // line.
  const auto end = text.back() == '\n' ? text.size() - 1 : text.size();
  // The search starts before the end so that it finds the break ahead of the last line. For a lone
  // "\n" the end is 0 and end - 1 wraps to npos; the search then finds position 0 and the result
  // is still empty.
  const auto start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Where the host keeps its state when HOME is the given folder. This only builds the path. The
// folder exists once a command such as configure-admin or a run has made it, so tests that put
// files there run one of those first.
fs::path config_folder(const test_support::TemporaryFolder& home) {
  return home.path() / ".local/share/KorvaneMesh/mesh-vpn";
}

// One row of the action table. An empty err_last leaves the last error line unchecked by itself,
// though a row with status 0 must still have nothing at all on standard error. Entries in
// environment are laid over the defaults that the loop sets.
struct ActionCase {
  std::vector<std::string> arguments;
  Environment environment;
  int status;
  std::string out;         // exactly
  std::string err_last;    // the last line of standard error
};

// Where nothing answers for the user's service manager and no desktop shows windows.
const Environment NO_SESSION = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                {"XDG_RUNTIME_DIR", "/nonexistent"},
                                {"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt}};

// Counts occurrences that do not overlap, since the search goes on after the whole match: "aa" is
// found twice in "aaaa". The part must not be empty, or the position would not move and the loop
// would not end.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Runs each row in a new home folder and compares the exit status and standard output exactly.
// These are actions that finish or are refused before they write anything, which is why one check
// for an empty home folder fits all of them.
TEST(HostBinaryActions, ExitStatusAndTextsOfEachAction) {
  // Opens the report of an action that was understood but could not be done. The self-test has an
  // opening of its own, so its row spells out the full text.
  const std::string refused_prefix = "Vantorel could not complete this action: ";
  // Texts name the program as it is on this machine: no package, no applications menu.
  const std::string program = fs::canonical(BINARY).string();
  const std::vector<ActionCase> cases = {
      {{"--version"}, {}, 0, "0.2.30\n", ""},
      {{"--self-test"},
       {},
       1,
       "",
       "Vantorel could not complete its update self-test: VPN update self-test is unsupported on this platform"},
      {{"--self-test", "init"}, {}, 2, "", "Run with --help for more information."},
      {{"--dns-server", "192.0.2.300", "init"}, {}, 2, "", "Run with --help for more information."},
      {{"install", "--kernel-forwarding", "--unattended"},
       {},
       1,
       "",
       refused_prefix + "Vantorel has no system-wide installation; start it for your account with " + program +
           ", which runs the host whenever you sign in and opens its page, or run the host in the foreground with " +
           program + " run"},
      {{"remove-service"}, {}, 1, "", refused_prefix + "Vantorel on Linux runs for your account; use uninstall"},
      {{"configure-admin"},
       {},
       1,
       "",
       refused_prefix + "choose --no-password to allow local administration without a password"},
      {{"--config", "/srv/vantorel/vantorel-host.toml", "uninstall", "--purge"},
       {},
       1,
       "",
       refused_prefix +
           "Vantorel keeps its identity and settings in /srv/vantorel; remove them yourself after uninstalling if you "
           "no longer need them"},
      {{"identity"}, {{"VANTOREL_LOG", "mesh_vpn=loud"}}, 1, "", refused_prefix + "invalid host logging filter"},
      // Without an agent: restart does nothing, uninstall still confirms.
      {{"restart-agent"}, {}, 0, "", ""},
      {{"uninstall"},
       {},
       0,
       "Vantorel no longer starts when you sign in. Its program stays at " + program +
           "; delete it yourself if you no longer need it.\n",
       ""},
      // The launcher without a user service manager installs nothing and says how to run the
      // host; without a display its error shows on the terminal only.
      {{},
       NO_SESSION,
       1,
       "",
       refused_prefix +
           "no user service manager answers here (systemctl --user), so Vantorel cannot start its host when you sign "
           "in, and installed nothing. Run the host in the foreground with: " + program + " run"},
  };
  for (const auto& row : cases) {
    test_support::TemporaryFolder home("host-binary-");
    // The order of these three steps matters. Both display variables start without a value, the
    // row may then replace them or add its own, and HOME is set last so that no row can point the
    // program at a real home folder.
    Environment environment = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    for (const auto& [name, value] : row.environment) environment[name] = value;
    environment["HOME"] = home.path().string();
    Child child(command(row.arguments), environment);
    // Kept in a variable because the result may hold no status. The assertion below stops the test
    // before such a result is dereferenced.
    const auto status = child.wait_exit();
    // Labels a failure with the row's last argument. The row that starts the launcher has no
    // arguments, and calling back() on an empty vector is undefined, hence the check.
    const std::string shown = row.arguments.empty() ? "" : row.arguments.back();
    ASSERT_TRUE(status) << shown;
    EXPECT_EQ(*status, row.status) << shown << "\n" << child.err();
    EXPECT_EQ(child.out(), row.out) << shown;
    // The whole of standard error is not compared, since log lines may come before the report. The
    // report itself has to be the last line.
    if (!row.err_last.empty()) {
      EXPECT_EQ(last_line(child.err()), row.err_last) << shown;
    }
    // A success says nothing on standard error, not even what the service manager printed.
    if (row.status == 0) {
      EXPECT_EQ(child.err(), "") << shown;
    }
    // A failure is reported once, with no window tried where there is no display.
    EXPECT_LE(count_of(child.err(), refused_prefix), 1u) << shown << "\n" << child.err();
    // A report about a window that could not be shown would contain this word, so its absence
    // shows that the program did not get as far as trying.
    EXPECT_EQ(child.err().find("window"), std::string::npos) << shown << "\n" << child.err();
    // None of these touches the home folder.
    EXPECT_TRUE(home.names().empty()) << shown;
  }
}

// Starts from an empty home, so the command has to make the whole chain of folders down to
// administration as well as the settings file.
TEST(HostBinaryActions, ConfigureAdminPreparesThePrivateFolders) {
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"configure-admin", "--no-password"}), {{"HOME", home.path().string()}});
  // Comparing the result with 0 also fails when there is no status to compare, so the result needs
  // no check of its own here.
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(child.out(), "");
  const auto administration = config_folder(home) / "administration";
  // lstat looks at the entry itself, so a symbolic link in the folder's place would show the
  // link's own mode instead of that of its target. The mask leaves out the file type bits, so
  // 040700 is compared as 0700.
  struct stat entry {};
  ASSERT_EQ(::lstat(administration.c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(administration / "admin.toml"));
}

// Both commands fail for something that is absent: identity has no saved configuration to read,
// and init finds no home network to put into one.
TEST(HostBinaryActions, IdentityNeedsTheConfigurationAndInitNeedsAHomeNetwork) {
  TEST_NEEDS_PRIVATE_NETWORK();  // no physical interface here: detection fails
  test_support::TemporaryFolder home("host-binary-");
  // The two commands share one home folder, so the second also depends on the first having left
  // nothing behind that would let it go further.
  for (const auto& arguments : {std::vector<std::string>{"identity", "--create"}, std::vector<std::string>{"init"}}) {
    Child child(command(arguments), {{"HOME", home.path().string()}});
    EXPECT_EQ(child.wait_exit(), 1) << arguments.front();
    // Only the opening is compared here, because the reason after it differs between the two
    // commands.
    EXPECT_TRUE(last_line(child.err()).starts_with("Vantorel could not complete this action: ")) << child.err();
    // Only a failed run shows its error in an alert.
    EXPECT_EQ(child.err().find("startup error"), std::string::npos) << child.err();
  }
  // Even with --create, no key may appear when the configuration that says where it belongs is
  // absent.
  EXPECT_FALSE(fs::exists(config_folder(home) / "vantorel-host.key"));
}

// Goes through the three states in order: no key and no request to make one, a key made on
// request, and the same key read back. Each run relies on what the one before it left on disk.
TEST(HostBinaryActions, IdentityPrintsTheKeyItCreatesOnlyWhenAsked) {
  test_support::TemporaryFolder home("host-binary-");
  const auto config = home.path() / "host.toml";
  // The folder "keys" does not exist yet, so creating the key has to create its parent folder too.
  // It also lies away from the default folder, which shows that the path from the configuration is
  // the one used.
  const auto key = home.path() / "keys" / "host.key";
  mesh_vpn::config::AppConfig stored;
  stored.mode = mesh_vpn::config::VpnMode::Gateway;
  stored.identity_path = key;
  // The stream is a temporary, so the file is written and closed by the end of this statement. The
  // mode is then narrowed to 0600 before the program is asked to read it.
  std::ofstream(config) << *mesh_vpn::config::encode(stored);
  ::chmod(config.c_str(), 0600);
  const Environment environment{{"HOME", home.path().string()}};
  // Here --config stands before the action, and in the creating run it stands after it. Both
  // positions have to work.
  Child missing(command({"--config", config.string(), "identity"}), environment);
  EXPECT_EQ(missing.wait_exit(), 1);
  // A failed read must not leave a key behind, or the next run would find one and no longer show
  // that --create makes it.
  EXPECT_FALSE(fs::exists(key));

  Child created(command({"identity", "--create", "--config", config.string()}), environment);
  ASSERT_EQ(created.wait_exit(), 0) << created.err();
  ASSERT_EQ(created.out().size(), 44u) << created.out();  // 43 characters and a line feed
  EXPECT_TRUE(fs::is_regular_file(key));
  Child again(command({"--config", config.string(), "identity"}), environment);
  ASSERT_EQ(again.wait_exit(), 0);
  // Equal output shows that the second run read the stored key. A newly made one would differ.
  EXPECT_EQ(again.out(), created.out());
}

// The parameter is the number of the signal that ends the host. It lets one test body check each
// signal listed where the suite is instantiated.
class HostBinaryRun : public ::testing::TestWithParam<int> {};

// Follows one host from start to end. The order carries the meaning: the page answers, the
// launcher recognises the host, the VPN fails, the page still answers, and only then does the
// signal arrive.
TEST_P(HostBinaryRun, TheRunningHostServesItsPageProvesItselfAndEndsOnASignal) {
  // The host listens on a fixed port and this test expects it to find no home network, so it needs
  // a network apart from the one of the machine.
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"run"}), {{"HOME", home.path().string()}});
  ASSERT_TRUE(child.wait_for_line(READY)) << child.out() << child.err();

  // The page, as a browser on this computer asks for it.
  const std::string page =
      ask_administration("GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nConnection: close\r\n\r\n");
  // The space after 200 closes the status code, so the comparison covers the complete number. The
  // request asks for the connection to be closed, since HTTP/1.1 otherwise keeps it open after the
  // reply.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  EXPECT_NE(page.find("text/html"), std::string::npos) << page;
  // The launcher finds this account's host behind the port.
  const auto claims = vantorel_host::launcher::private_claim_files();
  // Given the same administration folder that the host uses. The result is a variant, and only the
  // alternative Proven means that the program behind the port was recognised as this account's
  // host.
  const auto attempt = vantorel_host::launcher::attempt({}, config_folder(home) / "administration", *claims);
  EXPECT_TRUE(std::holds_alternative<vantorel_host::launcher::Proven>(attempt));

  // Without a home network the VPN fails and the page stays up; a signal then ends the host.
  ASSERT_TRUE(child.wait_for_error("VPN failed")) << child.err();
  EXPECT_TRUE(ask_administration("GET / HTTP/1.1\r\nHost: 127.0.0.1:58443\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 200 "));
  child.signal(GetParam());
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  // Exact equality keeps the VPN failure and everything said about quitting off standard output.
  // Those belong to standard error.
  EXPECT_EQ(child.out(), STARTING + "\n" + READY + "\n");
  EXPECT_NE(child.err().find(QUIT_AFTER_FAILURE), std::string::npos) << child.err();
  // The home network was looked at again before the start, and its absence did not end the run.
  EXPECT_NE(child.err().find("Vantorel could not refresh its saved home network before startup"), std::string::npos)
      << child.err();
  // No command prepared this home folder, so the run itself has to have made all three files.
  for (const auto* name : {"vantorel-host.toml", "vantorel-host.key", "administration/launcher-key"}) {
    EXPECT_TRUE(fs::exists(config_folder(home) / name)) << name;
  }
  // The port is free again.
  const int again = hold_administration_port();
  EXPECT_GE(again, 0);
  ::close(again);
}

// A service manager stops a program with SIGTERM and a terminal sends SIGINT for Ctrl+C. Both have
// to end the run with status 0.
INSTANTIATE_TEST_SUITE_P(Signals, HostBinaryRun, ::testing::Values(SIGTERM, SIGINT));

// Two runs share one home folder. The first changes settings through the page, and the second must
// show them without being told again, so a value kept only in memory would fail here.
TEST(HostBinaryViews, TheSignedInPageReadsTheRegistryAndItsSettingsChangesAreSavedAndKept) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  // Allowing administration without a password lets the test open a session directly, with no
  // setup link or password step before it.
  Child allow(command({"configure-admin", "--no-password"}), environment);
  ASSERT_EQ(allow.wait_exit(), 0) << allow.err();
  {
    Child child(command({"run"}), environment);
    ASSERT_TRUE(child.wait_for_line(READY)) << child.out() << child.err();
    // The failed VPN (no home network here) leaves the views in place and nothing to restart.
    ASSERT_TRUE(child.wait_for_error("VPN failed")) << child.err();
    // Both values come from one sign-in and go along with each later request: the cookie names the
    // session, and the second value is the token against cross-site request forgery.
    const auto [cookie, csrf] = open_local_session();
    ASSERT_FALSE(cookie.empty());
    const Answer status = ask_signed_in("GET", "/api/status", cookie, csrf);
    ASSERT_EQ(status.status(), 200u) << status.raw;
    // Nothing has been saved yet, so this is the name a new host starts with.
    EXPECT_EQ(status.body()["host_name"], "Vantorel Home") << status.raw;
    EXPECT_EQ(status.body()["home_pairing"]["state"], "idle") << status.raw;

    const Answer devices = ask_signed_in("GET", "/api/devices", cookie, csrf);
    ASSERT_EQ(devices.status(), 200u) << devices.raw;
    // Compared as parsed JSON, so spacing in the reply does not matter. An added member or a
    // device in the list would still fail.
    EXPECT_EQ(devices.body(), nlohmann::json::parse(R"({"devices":[]})")) << devices.raw;

    const Answer renamed = ask_signed_in("POST", "/api/host-name", cookie, csrf, R"({"name":"Attic"})");
    ASSERT_EQ(renamed.status(), 200u) << renamed.raw;
    EXPECT_EQ(renamed.body()["host_name"], "Attic") << renamed.raw;
    // Read as soon as the reply arrives, while the host still runs. The change must therefore be
    // on disk by the time it is confirmed, not only after an orderly exit.
    std::ifstream saved(config_folder(home) / "dns.toml");
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("host_name = 'Attic'"), std::string::npos) << text;
    // Asks again in a separate request, because the reply to the change could merely repeat what
    // was sent.
    EXPECT_EQ(ask_signed_in("GET", "/api/status", cookie, csrf).body()["host_name"], "Attic");
    // A second, separate change. It must not undo the host name saved just before, and the next
    // run checks that both survived.
    const Answer servers = ask_signed_in("POST", "/api/dns", cookie, csrf, R"({"dns_servers":["192.0.2.53"]})");
    ASSERT_EQ(servers.status(), 200u) << servers.raw;
    // The first host has to be gone before the next one starts, since both would need the same
    // port and the same state folder.
    child.signal(SIGTERM);
    ASSERT_EQ(child.wait_exit(), 0) << child.err();
  }
  // The next run starts with the saved settings.
  Child again(command({"run"}), environment);
  ASSERT_TRUE(again.wait_for_line(READY)) << again.out() << again.err();
  // The sign-in is done anew with the second process. Nothing from the first session is reused.
  const auto [cookie, csrf] = open_local_session();
  ASSERT_FALSE(cookie.empty());
  const auto status = ask_signed_in("GET", "/api/status", cookie, csrf).body();
  EXPECT_EQ(status["host_name"], "Attic");
  EXPECT_EQ(status["dns_servers"], nlohmann::json::parse(R"(["192.0.2.53"])")) << status;
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait_exit(), 0) << again.err();
}

// The launcher hands the running host's setup link to the browser in a private page of the
// runtime folder, and the host removes that page once the link has been used.
TEST(HostBinarySetupLink, ThePageGoesOnceTheLinkIsUsed) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  // Serves as the runtime folder for both the host and the launcher call below. It is open to its
  // owner alone, as the XDG rules ask of such a folder.
  const auto runtime = home.path() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Child child(command({"run"}), {{"HOME", home.path().string()},
                                 {"XDG_RUNTIME_DIR", runtime.string()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(child.wait_for_line(READY)) << child.out() << child.err();

  const auto claims = vantorel_host::launcher::private_claim_files();
  std::vector<std::string> opened;
  // Takes the place of opening a browser: it records each address it is handed and reports
  // success, so the test can see exactly what would have been opened.
  const auto browser = [&](const std::string& address) -> std::expected<void, vantorel_host::Error> {
    opened.push_back(address);
    return {};
  };
  const vantorel_host::launcher::Launch launch{*claims, {}, browser, {}};
  // The launcher's environment names the same runtime folder as the host's.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable. The optional keeps an unset variable apart from one that is set but
  // empty.
  const std::optional<std::string> saved_runtime = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Runs in the test process, unlike the host, and so reads this process's environment. The
  // variable is put back before the assertion below, which could otherwise leave the test early
  // and pass the changed value on to later tests.
  const auto launched = launch(config_folder(home) / "vantorel-host.toml");
  if (saved_runtime) {
    ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(launched) << launched.error().to_string();
  const auto page = runtime / "Vantorel/setup-link.html";
  // Requires exactly one opened address, and that it is the address of the local page rather than
  // the setup link itself.
  EXPECT_EQ(opened, std::vector<std::string>{vantorel_host::launcher::file_address(page)});
  ASSERT_TRUE(fs::exists(page));

  std::ifstream token_file(config_folder(home) / "administration/setup-token");
  std::string token;
  // Extraction stops at white space, so a line feed after the token does not end up inside the
  // JSON text built below.
  token_file >> token;
  // Sent with neither cookie nor session token, since nobody has signed in yet. The setup token in
  // the body is what entitles the request.
  const Answer done = ask_signed_in("POST", "/api/setup/password", {}, {},
                                    R"({"token":")" + token + R"(","password":"a password long enough"})");
  ASSERT_EQ(done.status(), 204u) << done.raw;
  // Checked without waiting, so the host has to remove the page before it answers that the
  // password was set.
  EXPECT_FALSE(fs::exists(page));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

// Sends the signal between the two start-up lines, when the host has announced itself but is not
// yet known to be ready.
TEST(HostBinaryStartup, ASignalDuringStartUpWaitsForTheControlLoopAndEndsTheRun) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"run"}), {{"HOME", home.path().string()}});
  ASSERT_TRUE(child.wait_for_line(STARTING)) << child.err();
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait_exit(), 0) << child.err();
  // READY still appears although the signal was sent after STARTING, so start-up is completed
  // before the signal takes effect. More may follow, hence a comparison of the beginning only;
  // ended_one_way looks at how the run closed.
  EXPECT_TRUE(child.out().starts_with(STARTING + "\n" + READY + "\n")) << child.out();
  EXPECT_TRUE(ended_one_way(child.out(), child.err())) << child.out() << child.err();
}

TEST(HostBinaryStartup, SavedDnsSettingsThatDoNotParseFailTheRun) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  // Creates the folder that the damaged file is then written to, with the ownership and mode that
  // the host accepts.
  Child prepare(command({"configure-admin", "--no-password"}), environment);
  ASSERT_EQ(prepare.wait_exit(), 0) << prepare.err();
  const fs::path saved = config_folder(home) / "dns.toml";
  // An array that is opened and not closed is a syntax error in TOML, so parsing fails before any
  // server address is looked at.
  std::ofstream(saved) << "dns_servers = [\n";
  // Gives the file private access rights, so that the run fails over its content and not over who
  // may read it.
  fs::permissions(saved, fs::perms::owner_read | fs::perms::owner_write);
  Child child(command({"run"}), environment);
  ASSERT_EQ(child.wait_exit(), 1);
  // The text is compared up to the colon. What follows comes from the parser and is left open.
  EXPECT_NE(child.err().find("Vantorel could not complete this action: saved DNS settings are malformed: "),
            std::string::npos)
      << child.err();
}

// The test process itself takes the port before the host starts, so the host meets a stranger
// there and not another host.
TEST(HostBinaryStartup, APortAlreadyTakenFailsTheRunAndLeavesTheHolderAlone) {
  TEST_NEEDS_PRIVATE_NETWORK();
  const int holder = hold_administration_port();
  ASSERT_GE(holder, 0);
  test_support::TemporaryFolder home("host-binary-");
  Child child(command({"run"}),
              {{"HOME", home.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_EQ(child.wait_exit(), 1);
  // Not even the STARTING line appears, so the port is claimed before the host announces itself.
  EXPECT_EQ(child.out(), "");
  const std::string reported =
      "Vantorel could not complete this action: another program already uses the Vantorel administration port "
      "127.0.0.1:58443. Only one Vantorel host can run on a computer: quit Vantorel in the other account on this "
      "computer, or uninstall the other Vantorel installation, then start this host again\n";
  // Searched for rather than compared with all of standard error, because log lines may stand
  // around it. The closing line feed in the text makes sure that nothing is added to the message.
  EXPECT_NE(child.err().find(reported), std::string::npos) << child.err();
  // Without a display no window is tried: the terminal and the log have the error once.
  EXPECT_EQ(count_of(child.err(), "Vantorel could not complete this action: "), 1u) << child.err();
  EXPECT_EQ(child.err().find("Vantorel could not display its startup error"), std::string::npos) << child.err();
  // Preparation stopped before the host configuration was written.
  EXPECT_FALSE(fs::exists(config_folder(home) / "vantorel-host.toml"));
  // The holder still listens.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go into the structure in network byte order: 58443 is 0xE44B, stored as the
  // bytes E4 4B on every machine.
  address.sin_port = htons(58443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(client);
  ::close(holder);
}

// The arguments run in a network namespace of their own, with loopback up: a host there
// does not share the administration port with one in the test's namespace.
std::vector<std::string> in_own_network(std::vector<std::string> arguments) {
  // After sh -c, the first word following the script becomes "$0" and the rest "$@", so for
  // {BINARY, "run"} the shell executes BINARY with "run". A new network namespace starts with
  // loopback down, which is why it is brought up first. Both unshare and exec keep the process
  // number, so signals sent to the child reach the host itself.
  arguments.insert(arguments.begin(), {"unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
  return arguments;
}

// With a network of its own the second host finds the port free, so only the shared state folder
// can be the reason for refusing it. The third start then shows that the refusal ends with its
// holder.
TEST(HostBinaryStartup, ASecondHostOnTheSameStateFolderIsRefusedWhereverItsPortIsFree) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  Child first(command({"run"}), environment);
  ASSERT_TRUE(first.wait_for_line(READY)) << first.out() << first.err();

  Child second(in_own_network(command({"run"})), environment);
  ASSERT_EQ(second.wait_exit(), 1) << second.out() << second.err();
  EXPECT_EQ(second.out(), "");
  const std::string refused = "Vantorel could not complete this action: another Vantorel host (process " +
                              std::to_string(first.pid()) + ") is already running with the state folder " +
                              (config_folder(home) / "administration").string() +
                              "; quit it first, or start this host with a --config of its own\n";
  EXPECT_NE(second.err().find(refused), std::string::npos) << second.err();

  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(), 0) << first.err();
  // The same command as the refused one, in the same home folder. The only difference is that the
  // first host has ended, and a lock file left on disk must not count as a running host.
  Child third(in_own_network(command({"run"})), environment);
  ASSERT_TRUE(third.wait_for_line(READY)) << third.out() << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0) << third.err();
}

// `configure-admin` and `init` change what a running host read at its start and writes
// itself: while one runs they are refused with its process and what to do, and change nothing.
TEST(HostBinaryStartup, CommandsThatChangeTheRunningHostsStateAreRefusedWhileItRuns) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  Child host(command({"run"}), environment);
  ASSERT_TRUE(host.wait_for_line(READY)) << host.out() << host.err();
  const auto administration = config_folder(home) / "administration";
  const auto configuration = config_folder(home) / "vantorel-host.toml";
  // Opens the file anew on each call, so the two calls compare what is on disk before and after
  // the refused commands.
  const auto contents = [&configuration] {
    std::ifstream file(configuration);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  const std::string before = contents();
  // A file that cannot be read gives empty text, and two empty texts would be equal. This keeps
  // the later comparison from passing without a file.
  ASSERT_FALSE(before.empty());
  // Both commands meet the same running host and must give the same answer, so a single expected
  // text serves for the two of them.
  for (const auto& arguments : {std::vector<std::string>{"configure-admin", "--no-password"},
                                std::vector<std::string>{"init"}}) {
    Child change(command(arguments), environment);
    ASSERT_EQ(change.wait_exit(), 1) << arguments.front() << "\n" << change.err();
    EXPECT_EQ(change.out(), "") << arguments.front();
    EXPECT_EQ(last_line(change.err()),
              "Vantorel could not complete this action: the Vantorel host (process " + std::to_string(host.pid()) +
                  ") is running with the state folder " + administration.string() +
                  "; it would not see this change and would save its own settings over it. Quit it first (Quit "
                  "Vantorel in its menu, systemctl --user stop vantorel-host.service, or Ctrl+C where it runs in a "
                  "terminal), then run this command again")
        << arguments.front();
  }
  // The run was started without configure-admin and had not made this file, so its presence would
  // mean that the refused command wrote it.
  EXPECT_FALSE(fs::exists(administration / "admin.toml"));
  EXPECT_EQ(contents(), before);
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();

  // Once it is gone the command goes through.
  Child allow(command({"configure-admin", "--no-password"}), environment);
  // The same command that was refused above now succeeds, which ties the refusal to the running
  // host and not to the state of the folder.
  ASSERT_EQ(allow.wait_exit(), 0) << allow.err();
  EXPECT_TRUE(fs::is_regular_file(administration / "admin.toml"));
}

// The state lock names its holder and role. Here this test process holds the folder as `init`
// does for its short while: another command is told that `init` holds it, and a host that
// starts meanwhile waits for it and runs once it lets go.
TEST(HostBinaryStartup, AStartingHostWaitsOutACommandsHoldAndACommandIsToldWhichCommandHoldsTheFolder) {
  TEST_NEEDS_PRIVATE_NETWORK();
  using vantorel_host::daemon::StateLock;
  test_support::TemporaryFolder home("host-binary-");
  const Environment environment{{"HOME", home.path().string()}};
  // Makes the administration folder that the lock lives in. The command has exited by the next
  // step, so the folder is free for this process to hold.
  Child prepare(command({"configure-admin", "--no-password"}), environment);
  ASSERT_EQ(prepare.wait_exit(), 0) << prepare.err();
  const auto administration = config_folder(home) / "administration";
  // The lock lasts as long as this object keeps it. It stays in a variable so that the test can
  // choose the moment of release further down.
  auto held = StateLock::acquire_for_change(administration, vantorel_host::daemon::StateRole::Init);
  ASSERT_TRUE(held) << held.error().to_string();
  // The holder is this test process, so its own number is the one that the messages have to name.
  const std::string pid = std::to_string(::getpid());

  // A command that finds the folder held gives up at once with status 1, while the host started
  // next waits instead.
  Child other(command({"configure-admin", "--no-password"}), environment);
  ASSERT_EQ(other.wait_exit(), 1) << other.err();
  EXPECT_EQ(last_line(other.err()), "Vantorel could not complete this action: the Vantorel command init (process " + pid +
                                        ") is changing the state folder " + administration.string() +
                                        "; let it finish, then run this command again");

  Child host(command({"run"}), environment);
  // Seen before the lock is released, so the host is known to have met the held folder. Without
  // this step it might start only after the release and never wait.
  ASSERT_TRUE(host.wait_for_error("Vantorel waits for a command to finish with its state folder command=init "
                                  "process=" + pid))
      << host.err();
  *held = StateLock();  // `init` is done
  ASSERT_TRUE(host.wait_for_line(READY)) << host.out() << host.err();
  std::ifstream lock_file(administration / "vantorel-host.lock");
  const std::string named((std::istreambuf_iterator<char>(lock_file)), std::istreambuf_iterator<char>());
  // The file now holds the waiting host's number and role, so taking over the lock also replaces
  // what the earlier holder had written.
  EXPECT_EQ(named, std::to_string(host.pid()) + " host\n");
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
}

// A browser tries [::1] first for "localhost". The host listens there as well; where another
// program holds that port, the host refuses the name localhost (so nothing it hands out ever
// belongs to a name that program answers) and says why at start.
TEST(HostBinaryStartup, LocalhostReachesThisHostOrIsRefused) {
  TEST_NEEDS_PRIVATE_NETWORK();
  {
    // Tries to bind to ::1 with port 0, which lets the system pick any free port. Failure
    // therefore speaks of the address and not of a port in use.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any_port{};
    any_port.sin6_family = AF_INET6;
    any_port.sin6_addr = in6addr_loopback;
    const bool ipv6_loopback =
        probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port) == 0;
    if (probe >= 0) ::close(probe);
    // The second part depends on a holder at [::1], which cannot exist without that address. Such
    // a machine skips the test instead of failing it.
    if (!ipv6_loopback) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): nothing else can hold [::1]";
  }
  // Builds a request whose Host header is chosen by the caller, so the name asked for and the
  // address connected to can be varied independently.
  const auto page = [](std::string_view host) {
    return "GET / HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
  };
  // The whole log entry, with the quotation marks that enclose its reason. The first part of the
  // test looks for a piece of the same sentence to show that it is absent.
  const std::string refusal =
      "Vantorel refuses the name localhost for its administration page reason=\"another program holds "
      "[::1]:58443, where a browser sends http://localhost:58443 first; the page refuses the name localhost and "
      "answers at http://127.0.0.1:58443 only\"";
  {
    // The block ends the first host and removes its home before the port at [::1] is taken below.
    // Otherwise the test would compete with its own host for that port.
    test_support::TemporaryFolder home("host-binary-");
    Child host(command({"run"}), {{"HOME", home.path().string()}});
    ASSERT_TRUE(host.wait_for_line(READY)) << host.out() << host.err();
    // Covers the name over each protocol, and then the IPv4 address as a name on an IPv6
    // connection. That last case shows that the Host header is judged apart from the address the
    // connection came in on.
    EXPECT_EQ(Answer{ask_administration(page("localhost:58443"), AF_INET6)}.status(), 200u);
    EXPECT_EQ(Answer{ask_administration(page("localhost:58443"))}.status(), 200u);
    EXPECT_EQ(Answer{ask_administration(page("127.0.0.1:58443"), AF_INET6)}.status(), 200u);
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait_exit(), 0) << host.err();
    // Read after the exit, when the host can write nothing more, so the absence holds for the
    // entire run.
    EXPECT_EQ(host.err().find("refuses the name localhost"), std::string::npos) << host.err();
  }

  // Taken before the host starts, because the host settles at its start whether it will answer to
  // localhost.
  const int holder = hold_administration_port(AF_INET6);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  test_support::TemporaryFolder home("host-binary-");
  Child host(command({"run"}), {{"HOME", home.path().string()}});
  ASSERT_TRUE(host.wait_for_line(READY)) << host.out() << host.err();
  EXPECT_TRUE(host.wait_for_error(refusal)) << host.err();
  // Status 421, Misdirected Request, says that this server does not answer for the name. The
  // request came over IPv4 and did reach the host, so the name alone is refused.
  EXPECT_EQ(Answer{ask_administration(page("localhost:58443"))}.status(), 421u);
  EXPECT_EQ(Answer{ask_administration(page("127.0.0.1:58443"))}.status(), 200u);
  // [::1] still reaches the holder, not the host.
  const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const LoopbackAddress ipv6(AF_INET6);
  EXPECT_EQ(::connect(client, ipv6.get(), ipv6.length), 0);
  // Takes the connection made just before from the holder's own queue, which shows who received
  // it.
  const int accepted = ::accept4(holder, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(client);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait_exit(), 0) << host.err();
  ::close(holder);
}

// A start refused for damaged state names the file or folder to mend.
TEST(HostBinaryStartup, DamagedStateNamesTheFileToMend) {
  TEST_NEEDS_PRIVATE_NETWORK();
  // Stands for an owner other than the account that runs the test. Giving a file to another user
  // needs privilege, so the rows that do so rely on the test having it.
  constexpr uid_t OTHER_USER = 65534;
  // Shared by several rows, each of which adds the path of the file concerned.
  const std::string private_file = "administration files must be private regular files owned by the current host user";
  // Both functions receive the two folders because each row gets a new home, so no path can be
  // written into the table. One damages the state, and the other builds the message that names the
  // damaged path.
  struct Case {
    const char* name;
    std::function<void(const fs::path& configuration, const fs::path& administration)> damage;
    bool without_dac_override;  // root, as a user is, reads no file of mode 000
    std::function<std::string(const fs::path& configuration, const fs::path& administration)> text;
  };
  // Removes what is there first, so the content lands in a new file and not in the target of a
  // link. The mode is set afterwards with chmod because the umask applies when the stream creates
  // the file. ASSERT_EQ returns without a value, so this must stay a lambda that returns nothing.
  const auto put = [](const fs::path& path, const std::string& content, mode_t mode) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // Replaces the file with a link. The host is to refuse the link as such, so the content of the
  // target plays no part in these rows.
  const auto link = [](const fs::path& path) {
    fs::remove(path);
    fs::create_symlink("/etc/hostname", path);
  };
  // Being static, it can be used in the lambdas of the table that capture nothing.
  static const std::string symbolic_link =
      " is a symbolic link, which Vantorel does not follow; put the file it points to in its place";
  // Serves both the empty key and the one cut to 31 bytes, which is one byte short of the 32 that
  // the unreadable row writes.
  const auto launcher_key_damaged = [](const fs::path& administration) {
    return "the Vantorel launcher key " + (administration / "launcher-key").string() +
           " is damaged; remove it and start the host again, which makes a new one";
  };
  // A device registry of the host whose key is then lost or overwritten.
  const auto pair_devices = [](const fs::path& administration) {
    // Two steps up from mesh-vpn/administration lead to the folder above mesh-vpn, so this key
    // lies outside the folder where the host looks for its own. To the host it is as good as lost.
    const auto key = administration.parent_path().parent_path() / "lost.key";
    ASSERT_TRUE(mesh_vpn::identity::IdentityStore::load_or_generate(key));
    const auto identity = *mesh_vpn::identity::IdentityStore::public_key(key);
    // The map is empty, yet the file records the identity it belongs to. That record is enough for
    // the host to treat itself as having paired devices.
    ASSERT_TRUE(mesh_vpn::device_registry::persist_map({}, identity, administration / "vantorel-devices.fb",
                                                       "Vantorel device registry"));
  };
  // The wording depends on which check meets the damage first: a link in place of admin.toml gives
  // the system's own error, while one in place of dns.toml is told the rule for private files. In
  // the UTF-8 rows the bad byte sits in a TOML comment, so the settings would otherwise parse:
  // 0xC3 opens a two-byte sequence that a line feed cannot complete, and 0xFF occurs in no valid
  // text.
  const Case cases[] = {
      {"admin.toml unreadable", [&](auto, auto a) { put(a / "admin.toml", "port = 58443\n", 0); }, true,
       [](auto, auto a) { return "Permission denied: " + (a / "admin.toml").string(); }},
      {"dns.toml unreadable", [&](auto c, auto) { put(c / "dns.toml", "dns_servers = []\n", 0); }, true,
       [](auto c, auto) { return "Permission denied: " + (c / "dns.toml").string(); }},
      {"launcher key unreadable", [&](auto, auto a) { put(a / "launcher-key", std::string(32, 'k'), 0); }, true,
       [](auto, auto a) { return "Permission denied: " + (a / "launcher-key").string(); }},
      {"admin.toml a link", [&](auto, auto a) { link(a / "admin.toml"); }, false,
       [](auto, auto a) { return "Too many levels of symbolic links: " + (a / "admin.toml").string(); }},
      {"dns.toml a link", [&](auto c, auto) { link(c / "dns.toml"); }, false,
       [&](auto c, auto) { return private_file + ": " + (c / "dns.toml").string(); }},
      {"admin.toml not UTF-8", [&](auto, auto a) { put(a / "admin.toml", "port = 58443 # \xc3\n", 0600); }, false,
       [](auto, auto a) { return "stream did not contain valid UTF-8: " + (a / "admin.toml").string(); }},
      {"network.toml not UTF-8", [&](auto, auto a) { put(a / "network.toml", "enabled = false # \xff\n", 0600); },
       false, [](auto, auto a) { return "stream did not contain valid UTF-8: " + (a / "network.toml").string(); }},
      {"admin.toml malformed", [&](auto, auto a) { put(a / "admin.toml", "port = \"58443\"\n", 0600); }, false,
       [](auto, auto a) { return "administration settings are malformed: " + (a / "admin.toml").string(); }},
      {"admin.toml another user's",
       [&](auto, auto a) { ASSERT_EQ(::chown((a / "admin.toml").c_str(), OTHER_USER, OTHER_USER), 0); }, false,
       [&](auto, auto a) { return private_file + ": " + (a / "admin.toml").string(); }},
      {"administration folder another user's",
       [&](auto, auto a) { ASSERT_EQ(::chown(a.c_str(), OTHER_USER, OTHER_USER), 0); }, false,
       [](auto, auto a) { return "administration storage must belong to the current host user: " + a.string(); }},
      {"configuration folder another user's",
       [&](auto c, auto) { ASSERT_EQ(::chown(c.c_str(), OTHER_USER, OTHER_USER), 0); }, false,
       [](auto c, auto) {
         return "host configuration folder " + c.string() +
                " belongs to another user; choose a folder of your own with --config";
       }},
      {"launcher key empty", [&](auto, auto a) { put(a / "launcher-key", "", 0600); }, false,
       [&](auto, auto a) { return launcher_key_damaged(a); }},
      {"launcher key cut", [&](auto, auto a) { put(a / "launcher-key", std::string(31, 'k'), 0600); }, false,
       [&](auto, auto a) { return launcher_key_damaged(a); }},
      {"host key missing beside paired devices", [&](auto, auto a) { pair_devices(a); }, false,
       [](auto c, auto a) {
         // In this row configure-admin has left no host key, so writing the registry alone
         // produces the state. The host must then refuse to make a new key, which it does without
         // complaint when there is no registry.
         const auto key = (c / "vantorel-host.key").string();
         const auto registry = (a / "vantorel-devices.fb").string();
         return "Vantorel found no identity key at " + key + ", yet this host has paired devices (" + registry +
                ") that know it by its key, and a new key would cut them off. Put the host's key file back at " + key +
                ", or remove " + registry + " to start over as a new host";
       }},
      {"host key overwritten",
       [&](auto c, auto a) {
         pair_devices(a);
         // The key has 32 bytes and private access rights, so the start is refused because it does
         // not match the identity in the registry and not because of its form.
         put(c / "vantorel-host.key", std::string(32, 'g'), 0600);
       },
       false,
       [](auto c, auto a) {
         const auto key = (c / "vantorel-host.key").string();
         const auto registry = (a / "vantorel-devices.fb").string();
         return "the identity key " + key + " is not the key of this host's paired devices (" + registry +
                "). Put this host's own key file back at " + key + ", or remove " + registry +
                " to pair the devices again";
       }},
      {"host key a link", [&](auto c, auto) { link(c / "vantorel-host.key"); }, false,
       [](auto c, auto) { return "the host identity key " + (c / "vantorel-host.key").string() + symbolic_link; }},
      {"configuration a link", [&](auto c, auto) { link(c / "vantorel-host.toml"); }, false,
       [](auto c, auto) { return "the host configuration " + (c / "vantorel-host.toml").string() + symbolic_link; }},
      {"configuration a folder", [&](auto c, auto) { fs::create_directory(c / "vantorel-host.toml"); }, false,
       [](auto c, auto) {
         return "the host configuration " + (c / "vantorel-host.toml").string() +
                " is not a regular file; move it away, or start the host with a --config that names a file";
       }},
      {"lock file another user's",
       [&](auto, auto a) {
         // Replaces the lock file that configure-admin left. Root could open another user's file
         // of mode 0600 regardless of its owner, so this row also runs without that capability.
         put(a / "vantorel-host.lock", "", 0600);
         ASSERT_EQ(::chown((a / "vantorel-host.lock").c_str(), OTHER_USER, OTHER_USER), 0);
       },
       true,
       [](auto, auto a) {
         return "the lock file " + (a / "vantorel-host.lock").string() +
                " belongs to another user (a Vantorel host run as that user left it); remove it, then try again";
       }},
  };
  // Each row has a home of its own, so damage from one does not reach the next, and the message
  // found belongs to the row named in the failure.
  for (const auto& row : cases) {
    test_support::TemporaryFolder home("host-binary-");
    const Environment environment{{"HOME", home.path().string()}};
    // Leaves a complete, accepted state behind, so that the damage applied next is the only thing
    // wrong with it.
    Child allow(command({"configure-admin", "--no-password"}), environment);
    ASSERT_EQ(allow.wait_exit(), 0) << allow.err();
    const fs::path configuration = config_folder(home);
    const fs::path administration = configuration / "administration";
    row.damage(configuration, administration);
    auto arguments = command({"run"});
    if (row.without_dac_override) {
      // setpriv goes in front of the program and starts it. Capabilities taken out of the bounding
      // set are not regained when the program is executed, so even root is then held to the file
      // modes.
      arguments.insert(arguments.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    }
    Child child(arguments, environment);
    ASSERT_EQ(child.wait_exit(), 1) << row.name << "\n" << child.err();
    // The closing line feed makes the expected text end where the message ends. For rows that
    // finish with a path, this rules out a longer path or a further explanation.
    const std::string reported =
        "Vantorel could not complete this action: " + row.text(configuration, administration) + "\n";
    EXPECT_NE(child.err().find(reported), std::string::npos) << row.name << "\n" << child.err();
  }
}

// A full disk at start: the host's first write that needs room fails and says where. The disk
// is a small tmpfs over the home folder, in a mount namespace of the host's own. The lock file
// already has its room (`configure-admin` named itself in it), so the first to need room is the
// launcher key.
TEST(HostBinaryStartup, AFullDiskAtStartNamesTheFile) {
  TEST_NEEDS_PRIVATE_NETWORK();
  test_support::TemporaryFolder home("host-binary-");
  // The two exit codes tell a failed preparation apart from the host's own statuses. dd writes
  // until the disk is full and then fails, which is expected, so its status is not looked at. The
  // final exec makes the host's exit status that of the child.
  const std::string script =
      "mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$HOME\" || exit 90\n"
      "\"$0\" configure-admin --no-password || exit 91\n"
      "dd if=/dev/zero of=\"$HOME/filler\" bs=4096 2>/dev/null\n"
      "exec \"$0\" run\n";
  // BINARY follows the script and so becomes "$0" in it. Private propagation keeps the mount
  // inside the new namespace: the test's own view of the home folder stays as it was, and the
  // tmpfs goes away with the last process that uses it.
  Child child({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, BINARY},
              {{"HOME", home.path().string()}});
  const auto status = child.wait_exit();
  ASSERT_TRUE(status);
  // A system that does not allow the mount cannot show a full disk, so the test is skipped. Code
  // 91, a failed configure-admin, is not excused and fails the comparison below.
  if (*status == 90) GTEST_SKIP() << "no tmpfs mount here: " << child.err();
  ASSERT_EQ(*status, 1) << child.err();
  // The path is built from the home folder as the test knows it. The tmpfs is mounted at that same
  // place, so the host reports the same name.
  const std::string reported = "Vantorel could not complete this action: No space left on device: " +
                               (config_folder(home) / "administration" / "launcher-key").string() + "\n";
  EXPECT_NE(child.err().find(reported), std::string::npos) << child.err();
}

}  // namespace
}  // namespace host_binary_test
