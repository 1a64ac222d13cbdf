// The desktop shell: a GTK3 status item through Ayatana AppIndicator. GTK runs on a thread
// of its own that makes every GTK call, so the tray's own loop stays as it is; clicks reach
// it through the update proxy, and enable/remove are posted to GTK's loop.

#include "tray/shell.hpp"

#if VANTOREL_TRAY_DESKTOP

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "tray/icon.hpp"

namespace vantorel_host::tray {

namespace desktop_detail {

constexpr const char* ICON_NAME = "vantorel-host";
constexpr const char* UI_THREAD_NAME = "vantorel-gtk-ui";
constexpr std::string_view TARGET = "vantorel_host::tray";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
// How long a new item may take to register with a watcher already on the bus, and how often
// it is made again when it does not.
constexpr guint REGISTRATION_SECONDS = 3;
constexpr int REGISTRATION_ATTEMPTS = 4;

struct State {
  UpdateProxy clicks;
  std::vector<GtkWidget*> items;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_folder;
  GDBusConnection* bus = nullptr;
  int attempts = 0;
  bool watcher_at_start = false;
};

void on_activate(GtkMenuItem*, gpointer identifier_and_state) {
  auto* pair = static_cast<std::pair<std::string, State*>*>(identifier_and_state);
  pair->second->clicks.send(Update{Update::Menu{pair->first}});
}

// Writes the icon as a PNG into a new private folder for the indicator's theme path. The
// folder is made fresh, never reused: under the shared temporary folder a name fixed in
// advance may already be another user's link.
std::expected<std::filesystem::path, Error> icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code no_temporary;
  const std::filesystem::path base = runtime && *runtime ? std::filesystem::path(runtime)
                                                         : std::filesystem::temp_directory_path(no_temporary);
  std::string pattern = (base / "vantorel-tray-XXXXXX").string();
  if (no_temporary || ::mkdtemp(pattern.data()) == nullptr) {
    const std::error_code failure =
        no_temporary ? no_temporary : std::error_code(errno, std::system_category());
    return std::unexpected(Error(failure.message()).context("cannot write the tray icon"));
  }
  const std::filesystem::path folder = pattern;
  static const IconPixels pixels = icon_pixels();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE,
                                               ICON_SIZE, ICON_SIZE * 4, nullptr, nullptr);
  GError* failure = nullptr;
  const auto file = folder / (std::string(ICON_NAME) + ".png");
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &failure, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Error error(failure ? failure->message : "unknown failure");
    if (failure) g_error_free(failure);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return std::unexpected(std::move(error).context("cannot write the tray icon"));
  }
  return folder;
}

void check_registration(State* state);

void make_indicator(State* state) {
  // Asked before the item exists, so a watcher that comes only once the item is up (and
  // gets it registered by the library itself) is never counted.
  state->watcher_at_start = false;
  ++state->attempts;
  struct Asked {
    State* state;
    int attempt;
  };
  if (state->bus)
    g_dbus_connection_call(
        state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
          auto* asked = static_cast<Asked*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            if (asked->attempt == asked->state->attempts) asked->state->watcher_at_start = owned;
          }
          delete asked;
        },
        new Asked{state, state->attempts});
  state->indicator = app_indicator_new_with_path(
      "vantorel-host", ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, state->icon_folder.c_str());
  app_indicator_set_title(state->indicator, std::string(TOOLTIP).c_str());
  app_indicator_set_menu(state->indicator, GTK_MENU(state->menu));
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_timeout_add_seconds(
      REGISTRATION_SECONDS,
      [](gpointer data) -> gboolean {
        check_registration(static_cast<State*>(data));
        return G_SOURCE_REMOVE;
      },
      state);
}

// When a watcher is already on the bus as the item is made, the indicator library may look
// at it before its own bus connection is ready; it then never registers the item, nor falls
// back to an X tray icon. Such an item is made again.
void check_registration(State* state) {
  gboolean connected = FALSE;
  g_object_get(state->indicator, "connected", &connected, nullptr);
  if (connected || !state->watcher_at_start || state->attempts >= REGISTRATION_ATTEMPTS) return;
  if (state->attempts == 1)
    VLOG_WARN(TARGET, "Vantorel tray item did not register with the panel; making it again");
  // The failed look keeps a reference to the indicator for ever: dispose it outright, so
  // that it leaves the bus and its path is free for the new one.
  g_object_run_dispose(G_OBJECT(state->indicator));
  g_object_unref(state->indicator);
  make_indicator(state);
}

class DesktopShell final : public Shell {
 public:
  ~DesktopShell() override { remove(); }

  std::expected<void, Error> build(UpdateProxy clicks) override {
    std::promise<std::expected<void, Error>> built;
    auto result = built.get_future();
    thread_ = std::thread([this, clicks = std::move(clicks), built = std::move(built)]() mutable {
      // At most 15 bytes: the kernel refuses a longer name whole.
      ::pthread_setname_np(::pthread_self(), UI_THREAD_NAME);
      if (!gtk_init_check(nullptr, nullptr)) {
        built.set_value(std::unexpected(Error("no desktop display is available")));
        return;
      }
      auto folder = icon_folder();
      if (!folder) {
        built.set_value(std::unexpected(folder.error()));
        return;
      }
      // The indicator library's own request for the session bus then finds it made. Without
      // a bus the library falls back to an X tray icon, and there is no watcher to look for.
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      state_ = std::make_unique<State>(
          State{std::move(clicks), {}, nullptr, nullptr, folder->string(), bus, 0, false});
      GtkWidget* menu = gtk_menu_new();
      state_->menu = menu;
      for (const auto& item : MENU) {
        GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        auto* bound = new std::pair<std::string, State*>(std::string(item.identifier), state_.get());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(on_activate), bound,
            [](gpointer data, GClosure*) { delete static_cast<std::pair<std::string, State*>*>(data); },
            GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
        state_->items.push_back(entry);
      }
      // The indicator takes the menu's floating reference; the shell keeps one of its own so
      // that an item made again can show the same menu.
      g_object_ref_sink(menu);
      make_indicator(state_.get());
      running_ = true;
      built.set_value({});
      gtk_main();
      app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(state_->indicator);
      g_object_unref(menu);
      if (bus) g_object_unref(bus);
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    auto outcome = result.get();
    if (!outcome && thread_.joinable()) thread_.join();
    return outcome;
  }

  void enable(bool enabled) override {
    if (!running_) return;
    struct Change {
      State* state;
      bool enabled;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* change = static_cast<Change*>(data);
          for (auto* item : change->state->items) gtk_widget_set_sensitive(item, change->enabled);
          delete change;
          return G_SOURCE_REMOVE;
        },
        new Change{state_.get(), enabled});
  }

  void remove() override {
    if (running_) {
      running_ = false;
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::unique_ptr<State> state_;
  std::atomic<bool> running_{false};
};

}  // namespace desktop_detail

std::expected<std::unique_ptr<Shell>, Error> desktop_shell() {
  return std::make_unique<desktop_detail::DesktopShell>();
}

}  // namespace vantorel_host::tray

#else

namespace vantorel_host::tray {

std::expected<std::unique_ptr<Shell>, Error> desktop_shell() {
  return std::unexpected(Error("this build has no desktop tray"));
}

}  // namespace vantorel_host::tray

#endif
