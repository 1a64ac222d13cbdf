// The desktop shell: a GTK3 status item through Ayatana AppIndicator. GTK runs on a thread
// of its own that makes every GTK call, so the tray's own loop stays as it is; clicks reach
// it through the update proxy, and enable/remove are posted to GTK's loop.

#include "tray/shell.hpp"

#if VANTOREL_TRAY_DESKTOP

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "tray/icon.hpp"

namespace vantorel_host::tray {

namespace desktop_detail {

constexpr const char* ICON_NAME = "vantorel-host";
constexpr const char* UI_THREAD_NAME = "vantorel-gtk-ui";

struct State {
  UpdateProxy clicks;
  std::vector<GtkWidget*> items;
  AppIndicator* indicator = nullptr;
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
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE, ICON_SIZE,
                                               ICON_SIZE * 4, nullptr, nullptr);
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
      state_ = std::make_unique<State>(State{std::move(clicks), {}, nullptr});
      GtkWidget* menu = gtk_menu_new();
      for (const auto& item : MENU) {
        GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
        auto* bound = new std::pair<std::string, State*>(std::string(item.identifier), state_.get());
        g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), bound,
                              [](gpointer data, GClosure*) { delete static_cast<std::pair<std::string, State*>*>(data); },
                              GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
        state_->items.push_back(entry);
      }
      state_->indicator = app_indicator_new_with_path("vantorel-host", ICON_NAME,
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
      app_indicator_set_title(state_->indicator, std::string(TOOLTIP).c_str());
      app_indicator_set_menu(state_->indicator, GTK_MENU(menu));
      app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
      running_ = true;
      built.set_value({});
      gtk_main();
      app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(state_->indicator);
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
