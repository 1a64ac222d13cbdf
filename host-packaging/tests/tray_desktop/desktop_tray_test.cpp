// vantorel-host run with its real GTK status item: a virtual X display from xvfb-run and a
// private session bus of the test's own. The test reads and clicks the item's menu over the
// bus as a desktop panel does: without a status notifier watcher (the indicator falls back
// to an X tray icon), with a watcher that starts once the item is up, and with one already
// on the bus when the host starts (the item registers with it either way).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../program_binary/child_process.hpp"
#include "test_support/private_network.hpp"
#include "test_support/temporary_folder.hpp"
#include "tray/icon.hpp"
#include "tray/shell.hpp"

namespace host_desktop_tray_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using host_binary_test::Child;
using host_binary_test::Environment;
using host_binary_test::Grouping;

constexpr const char* BINARY = VANTOREL_HOST_BINARY;
constexpr auto BOUND = std::chrono::seconds(60);
const std::string STARTING = "Vantorel host starting \u00b7 0.2.30";
const std::string READY = "Vantorel administration ready. Press Ctrl+C to stop.";
// What the indicator library says when it finds a watcher before its own bus connection;
// the host then makes its item again.
const std::string EARLY_WATCHER_CRITICAL =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";
constexpr const char* ITEM_PATH = "/org/ayatana/NotificationItem/vantorel_host";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    const auto end = std::min(folders.find(':', start), folders.size());
    if (::access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void write_file(const fs::path& file, const std::string& text,
                fs::perms permissions = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(file) << text;
  fs::permissions(file, permissions);
}

std::string read_file(const fs::path& file) {
  // A file under /proc of a process that ends meanwhile fails to read (ESRCH), and the
  // library throws for that: it reads as empty, as if the process had gone before.
  try {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Polls `ready` until it holds or the bound passes.
template <typename Ready>
bool eventually(Ready ready) {
  const auto deadline = Clock::now() + BOUND;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A session bus of the test's own: a dbus-daemon that offers no activatable services,
// listening on a socket in the test's folder.
class Bus {
 public:
  explicit Bus(const fs::path& folder) {
    const auto config = folder / "bus.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            (folder / "bus").string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n");
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                             "--print-address=1"},
                    Environment{}, Grouping::Own);
    address_ = daemon_->first_line();
    GError* failure = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (failure) {
      error_ = failure->message;
      g_error_free(failure);
    }
  }
  ~Bus() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  GDBusConnection* connection() const { return connection_; }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

  // A method call's reply, or nothing when it failed.
  GVariant* call(const std::string& name, const char* path, const char* interface, const char* method,
                 GVariant* parameters) const {
    return g_dbus_connection_call_sync(connection_, name.c_str(), path, interface, method, parameters,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  }

 private:
  std::optional<Child> daemon_;
  std::string address_;
  std::string error_;
  GDBusConnection* connection_ = nullptr;
};

// What a desktop panel sees on the bus: the connections that sent menu signals (their
// connection is up, so they can be asked for their menu) and, once it runs the status
// notifier watcher, the items that registered with it. Served on a thread of its own.
class Panel {
 public:
  explicit Panel(GDBusConnection* connection) : connection_(connection) {
    std::promise<void> ready;
    auto subscribed = ready.get_future();
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      signals_ =
          g_dbus_connection_signal_subscribe(connection_, nullptr, MENU_INTERFACE, nullptr, nullptr, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, &Panel::on_signal, this, nullptr);
      ready.set_value();
      g_main_loop_run(loop_);
      if (object_) g_dbus_connection_unregister_object(connection_, object_);
      g_dbus_connection_signal_unsubscribe(connection_, signals_);
      g_main_context_pop_thread_default(context_);
    });
    subscribed.wait();
  }

  // Starts the status notifier watcher, as a panel that starts up does.
  void become_watcher() {
    std::promise<void> done;
    auto started = done.get_future();
    struct Call {
      Panel* panel;
      std::promise<void>* done;
    } call{this, &done};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          call->panel->start_watcher();
          call->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    started.wait();
  }

  ~Panel() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The items registered so far: the sender's bus name and the path or name it gave.
  std::vector<std::pair<std::string, std::string>> items() const {
    std::lock_guard guard(lock_);
    return items_;
  }

  std::vector<std::string> menu_senders() const {
    std::lock_guard guard(lock_);
    return menu_senders_;
  }

 private:
  void start_watcher() {
    static const char* const XML =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable VTABLE = {&Panel::on_call, &Panel::on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                &VTABLE, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
        nullptr, nullptr);
    if (owned) g_variant_unref(owned);
  }

  static void on_signal(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                        GVariant*, gpointer self) {
    auto* panel = static_cast<Panel*>(self);
    std::lock_guard guard(panel->lock_);
    if (std::find(panel->menu_senders_.begin(), panel->menu_senders_.end(), sender) ==
        panel->menu_senders_.end()) {
      panel->menu_senders_.emplace_back(sender);
    }
  }
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* watcher = static_cast<Panel*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard guard(watcher->lock_);
      watcher->items_.emplace_back(sender, service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                               GError**, gpointer self) {
    auto* watcher = static_cast<Panel*>(self);
    const std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : watcher->items())
      g_variant_builder_add(&builder, "s", (item.first + item.second).c_str());
    return g_variant_builder_end(&builder);
  }

  GDBusConnection* connection_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  guint object_ = 0;
  guint signals_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<std::string> menu_senders_;
};

struct Entry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool operator==(const Entry&) const = default;
};

// The entries of the item's menu as a panel reads them; empty when the menu cannot be read.
std::vector<Entry> menu(const Bus& bus, const std::string& name) {
  const std::string path = std::string(ITEM_PATH) + "/Menu";
  GVariant* reply = bus.call(name, path.c_str(), MENU_INTERFACE, "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  std::vector<Entry> entries;
  if (!reply) return entries;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Entry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const char* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

bool click(const Bus& bus, const std::string& name, int id) {
  const std::string path = std::string(ITEM_PATH) + "/Menu";
  GVariant* reply = bus.call(name, path.c_str(), MENU_INTERFACE, "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

std::string item_property(const Bus& bus, const std::string& name, const char* property) {
  GVariant* reply = bus.call(name, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : std::string();
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// The process behind a bus name; 0 when the bus does not say.
pid_t process_of(const Bus& bus, const std::string& name) {
  GVariant* reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code failure;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", failure)) {
    auto comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

// The RGBA pixels of a 32 x 32 picture file, rows top to bottom; empty for any other file.
std::vector<std::uint8_t> icon_pixels(const fs::path& file) {
  std::vector<std::uint8_t> pixels;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!picture) return pixels;
  const int size = static_cast<int>(vantorel_host::tray::ICON_SIZE);
  if (gdk_pixbuf_get_width(picture) == size && gdk_pixbuf_get_height(picture) == size &&
      gdk_pixbuf_get_n_channels(picture) == 4 && gdk_pixbuf_get_bits_per_sample(picture) == 8) {
    const guchar* data = gdk_pixbuf_read_pixels(picture);
    for (int row = 0; row < size; ++row) {
      const guchar* start = data + row * gdk_pixbuf_get_rowstride(picture);
      pixels.insert(pixels.end(), start, start + size * 4);
    }
  }
  g_object_unref(picture);
  return pixels;
}

std::vector<std::uint8_t> icon_pixels(const vantorel_host::tray::IconPixels& pixels) {
  return {pixels.begin(), pixels.end()};
}

// `text` without the lines of the indicator library's critical for a watcher found early.
std::string without_early_watcher_critical(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // GLib puts the time between the level and the message.
    const bool early =
        line.find("GLib-GIO-CRITICAL **: ") != std::string::npos && line.ends_with(EARLY_WATCHER_CRITICAL);
    if (!early) kept += line + "\n";
  }
  return kept;
}

std::vector<Entry> with_enabled(std::vector<Entry> entries, bool enabled) {
  for (auto& entry : entries) entry.enabled = enabled;
  return entries;
}

// When the panel's status notifier watcher comes on the bus, if at all.
enum class Watcher { None, AfterItem, BeforeHost };

// vantorel-host run on a virtual display with a session bus of its own, its browser a
// recorder that holds the opener until released (or fails at once), and its status item
// found on the bus.
class HostOnDesktop {
 public:
  HostOnDesktop(Watcher watcher, bool browser_fails) : with_watcher(watcher) {
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "share");
    // Pictures still load (the mime database and the icon themes), but no installed browser
    // is named as the handler of web addresses: the opener hands the page to the recorder.
    fs::create_directory_symlink("/usr/share/mime", folder / "share/mime");
    fs::create_directory_symlink("/usr/share/icons", folder / "share/icons");
    write_file(recorder,
               "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + opened.string() + ".part' && mv '" + opened.string() +
                   ".part' '" + opened.string() + "'\n" +
                   (browser_fails ? std::string("exit 1\n")
                                  : "i=0\nwhile [ ! -e '" + release.string() +
                                        "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexit 0\n"),
               fs::perms::owner_all);
    // Without a runtime folder the icon goes under the temporary folder, where another user
    // may have planted a link of that name to a folder of theirs.
    fs::create_directories(folder / "tmp");
    fs::create_directories(folder / "planted");
    fs::create_directory_symlink(folder / "planted",
                                 folder / "tmp" / ("vantorel-tray-" + std::to_string(::geteuid())));
    // Leaks inside the desktop's font library are its own.
    write_file(folder / "leaks.supp", "leak:libfontconfig.so\n");
    if (!bus.connection()) return;
    panel.emplace(bus.connection());
    if (watcher == Watcher::BeforeHost) panel->become_watcher();
    host.emplace(std::vector<std::string>{"xvfb-run", "-a", BINARY, "run"},
                 Environment{{"HOME", (folder / "home").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                             {"BROWSER", recorder.string()},
                             {"XDG_DATA_DIRS", (folder / "share").string()},
                             {"XDG_CONFIG_DIRS", (folder / "share").string()},
                             {"XDG_CURRENT_DESKTOP", std::nullopt},
                             {"XDG_RUNTIME_DIR", std::nullopt},
                             {"TMPDIR", (folder / "tmp").string()},
                             {"NO_AT_BRIDGE", "1"},
                             {"G_DEBUG", watcher == Watcher::BeforeHost
                                             ? std::nullopt
                                             : std::optional<std::string>("fatal-criticals")},
                             {"LSAN_OPTIONS", "suppressions=" + (folder / "leaks.supp").string()}},
                 Grouping::Own);
  }

  // Waits for the host's ready line and its item on the bus; the failure's text, or empty.
  std::string start() {
    if (!host) return "no session bus: " + bus.error();
    if (!host->wait_for_line(READY)) return "the host did not become ready: " + host->out() + host->err();
    const bool found = eventually([&] {
      // Only a connection that has sent on the bus is asked: one still starting up may take
      // the call before it is ready for it.
      for (const auto& name : panel->menu_senders()) {
        if (!menu(bus, name).empty()) item = name;
      }
      return !item.empty();
    });
    if (!found) return "no status item on the bus: " + host->err_within(std::chrono::seconds(2));
    process = process_of(bus, item);
    if (process <= 0) return "the bus does not name the item's process";
    if (with_watcher == Watcher::AfterItem) panel->become_watcher();
    return {};
  }

  test_support::TemporaryFolder folder{"desktop-tray-"};
  const fs::path recorder = folder / "browser";
  const fs::path opened = folder / "opened";
  const fs::path release = folder / "release";
  Bus bus{folder.path()};
  Watcher with_watcher;
  std::optional<Panel> panel;
  std::optional<Child> host;
  std::string item;
  pid_t process = 0;
};

// Why the desktop tray cannot run here; empty when it can.
std::string desktop_missing() {
  if (!on_path("xvfb-run")) return "xvfb-run is not installed: no virtual display for the desktop tray";
  if (!vantorel_host::tray::desktop_shell()) return "built without the desktop tray";
  return {};
}

struct Desktop {
  const char* description;
  Watcher watcher;
  bool by_signal;  // SIGTERM ends the host instead of Quit
  friend void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.description; }
};

class DesktopTray : public ::testing::TestWithParam<Desktop> {};

TEST_P(DesktopTray, TheMenuShowsItsEntriesItsClicksOpenThePageAndQuitOrASignalEndsTheHost) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  HostOnDesktop desktop(GetParam().watcher, false);
  ASSERT_EQ(desktop.start(), "");
  auto& bus = desktop.bus;
  auto& host = *desktop.host;
  auto& folder = desktop.folder;
  const auto& item = desktop.item;
  const auto& opened = desktop.opened;
  const auto process = desktop.process;

  // With a watcher the item registered there.
  if (desktop.with_watcher != Watcher::None) {
    auto& watcher = desktop.panel;
    ASSERT_TRUE(eventually([&] { return !watcher->items().empty(); }))
        << host.err_within(std::chrono::seconds(2));
    EXPECT_EQ(watcher->items(), (std::vector<std::pair<std::string, std::string>>{{item, ITEM_PATH}}));
  }
  EXPECT_EQ(item_property(bus, item, "Title"), "Vantorel Home Host");
  EXPECT_EQ(item_property(bus, item, "Status"), "Active");
  const fs::path icon =
      fs::path(item_property(bus, item, "IconThemePath")) / (item_property(bus, item, "IconName") + ".png");
  EXPECT_EQ(icon_pixels(icon), icon_pixels(vantorel_host::tray::icon_pixels())) << icon;
  // The icon's folder is the host's own, and the planted link was left alone.
  struct stat icon_folder {};
  ASSERT_EQ(::lstat(icon.parent_path().c_str(), &icon_folder), 0) << icon;
  EXPECT_TRUE(S_ISDIR(icon_folder.st_mode)) << icon;
  EXPECT_EQ(icon_folder.st_mode & 077, 0u) << icon;
  EXPECT_EQ(icon_folder.st_uid, ::geteuid()) << icon;
  EXPECT_TRUE(fs::is_empty(folder / "planted")) << icon;
  const auto threads = thread_names(process);
  // The worker, and the thread that makes every GTK call.
  for (const auto* name : {"vantorel-tray-h", "vantorel-gtk-ui"}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), name), threads.end())
        << name << " among " << testing::PrintToString(threads);
  }

  const auto entries = menu(bus, item);
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Vantorel", "Stop VPN", "Quit Vantorel"}));
  EXPECT_EQ(entries, with_enabled(entries, true));

  // Open: the page goes to the browser; while the opener runs the whole menu is disabled,
  // and it is enabled again once the opener has returned. A fresh host has its setup link
  // out, so the browser gets the private page that leads to it, never the link itself.
  ASSERT_TRUE(click(bus, item, entries[0].id));
  ASSERT_TRUE(eventually([&] { return fs::exists(opened); })) << host.err();
  const auto page = folder.path() / "home/.local/state/Vantorel/setup-link.html";
  EXPECT_EQ(read_file(opened), "file://" + page.string() + "\n");
  EXPECT_NE(read_file(page).find("url=http://127.0.0.1:58443/#setup="), std::string::npos) << read_file(page);
  EXPECT_TRUE(eventually([&] { return menu(bus, item) == with_enabled(entries, false); }));
  write_file(desktop.release, "");
  EXPECT_TRUE(eventually([&] { return menu(bus, item) == with_enabled(entries, true); }));

  // Stop, then Quit: a Quit that comes while the stop is still in flight is dropped, so
  // Quit is clicked until the host ends. A signal ends it with GTK's threads running too.
  ASSERT_TRUE(click(bus, item, entries[1].id));
  if (GetParam().by_signal) {
    ::kill(process, SIGTERM);
  } else {
    const auto deadline = Clock::now() + BOUND;
    while (Clock::now() < deadline && click(bus, item, entries[2].id)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_TRUE(host.out().starts_with(STARTING + "\n" + READY + "\n")) << host.out();
  // Without a home network here the VPN fails soon after the start; a host that quits before
  // that stops cleanly.
  EXPECT_TRUE(host_binary_test::ended_one_way(host.out(), host.err())) << host.out() << host.err();
  EXPECT_FALSE(fs::exists(icon.parent_path())) << icon;  // removed with the item
  std::string complaints = host.err();
  if (desktop.with_watcher == Watcher::BeforeHost) complaints = without_early_watcher_critical(complaints);
  for (const auto* complaint : {"-CRITICAL", "-WARNING", "LeakSanitizer"}) {
    EXPECT_EQ(complaints.find(complaint), std::string::npos) << host.err();
  }
}

// The processes whose parent is `parent`, each with its argument vector.
std::vector<std::pair<pid_t, std::vector<std::string>>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::vector<std::string>>> children;
  std::error_code failure;
  for (const auto& entry : fs::directory_iterator("/proc", failure)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::vector<std::string> arguments;
    const auto cmdline = read_file(entry.path() / "cmdline");
    for (std::size_t start = 0; start < cmdline.size();) {
      const auto end = cmdline.find('\0', start);
      arguments.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    children.emplace_back(std::stoi(name), std::move(arguments));
  }
  return children;
}

// A failed Open: the menu is enabled again, and the whole error is logged and shown in the
// desktop's error window; a Quit clicked while the window is up waits for it, and the
// window that could not be shown to its end is logged as such.
TEST(DesktopTrayAlert, AFailedOpenIsShownInTheErrorWindowAndAQuitClickedMeanwhileWaitsForIt) {
  TEST_NEEDS_PRIVATE_NETWORK();
  if (const auto missing = desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!on_path("zenity")) GTEST_SKIP() << "zenity is not installed: no error window";
  HostOnDesktop desktop(Watcher::AfterItem, true);
  ASSERT_EQ(desktop.start(), "");
  auto& bus = desktop.bus;
  auto& host = *desktop.host;
  const auto entries = menu(bus, desktop.item);
  ASSERT_EQ(entries.size(), 3u);

  ASSERT_TRUE(click(bus, desktop.item, entries[0].id));
  std::vector<std::string> window;
  pid_t window_process = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto& [pid, arguments] : children_of(desktop.process)) {
      if (!arguments.empty() && arguments[0].ends_with("/zenity")) {
        window_process = pid;
        window = arguments;
      }
    }
    return window_process > 0;
  })) << host.err();
  EXPECT_TRUE(fs::exists(desktop.opened));
  ASSERT_EQ(window.size(), 6u) << testing::PrintToString(window);
  EXPECT_EQ(std::vector<std::string>(window.begin() + 1, window.end() - 1),
            (std::vector<std::string>{"--error", "--title=Vantorel", "--no-markup", "--text"}));
  const std::string& text = window.back();
  EXPECT_TRUE(text.starts_with("the default browser did not open Vantorel administration: exit status "))
      << text;
  // The window shows the error as it was logged.
  EXPECT_TRUE(host.wait_for_error("Vantorel tray action failed error=\"" + text + "\"")) << host.err();
  EXPECT_TRUE(eventually([&] { return menu(bus, desktop.item) == with_enabled(entries, true); }));

  // Quit while the window is up waits in the tray's queue; once the window has gone (here
  // ended without being dismissed) it ends the host.
  ASSERT_TRUE(click(bus, desktop.item, entries[2].id));
  ASSERT_EQ(::kill(window_process, SIGTERM), 0);
  ASSERT_EQ(host.wait_exit(), 0) << host.err();
  EXPECT_NE(host.err().find("Vantorel could not display its tray error"), std::string::npos) << host.err();
  EXPECT_EQ(host.err().find("LeakSanitizer"), std::string::npos) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopTray,
                         ::testing::Values(Desktop{"WithAStatusNotifierWatcher", Watcher::AfterItem, false},
                                           Desktop{"WithAWatcherBeforeTheHostStarts", Watcher::BeforeHost,
                                                   false},
                                           Desktop{"WithoutAWatcherTheXTrayIcon", Watcher::None, false},
                                           Desktop{"EndedBySigterm", Watcher::AfterItem, true}),
                         [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace host_desktop_tray_test
