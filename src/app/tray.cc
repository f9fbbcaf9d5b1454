#include "app/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/log.h"

namespace app {

int MenuClicks::Wait() {
  base::MutexLock lock(mu_);
  waiting_ = true;
  clicked_ = -1;
  lock.Wait(cv_, [this]() REQUIRES(mu_) { return clicked_ >= 0; });
  waiting_ = false;
  return clicked_;
}

void MenuClicks::Post(int entry) {
  {
    base::MutexLock lock(mu_);
    if (!waiting_ || clicked_ >= 0) return;  // nobody waits: the click is dropped
    clicked_ = entry;
  }
  cv_.notify_one();
}

bool MenuClicks::Waiting() {
  base::MutexLock lock(mu_);
  return waiting_ && clicked_ < 0;
}

namespace {

struct ClickTarget {
  MenuClicks* clicks;
  int entry;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  target->clicks->Post(target->entry);
}

// Set once the indicator exists; used only on the GTK thread after that.
std::atomic<AppIndicator*> g_indicator{nullptr};

// The indicator takes an icon by file path, so embedded icons are written to a private
// runtime folder first, each under its own name.
std::string WriteIconFile(const std::string& name, std::string_view bytes) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (runtime && *runtime) ? std::string(runtime) + "/dorvik-kestrum"
                                          : "/tmp/dorvik-kestrum-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + name;
  if (base::Error err = base::ReplaceFile(base::RealFileSystem(), path, bytes, 0600)) {
    base::Log("tray icon:", err);
  }
  return path;
}

// The tooltip shown now; GTK thread only.
std::string g_tooltip;

// The indicator shows its title where the desktop's tray has tooltips of its own. On the X
// tray it falls back to, its icon is a GtkTrayIcon window without a tooltip: set it there.
void ApplyTooltip() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(w->data), "GtkTrayIcon") == 0) {
      gtk_widget_set_tooltip_text(GTK_WIDGET(w->data), g_tooltip.c_str());
    }
  }
  g_list_free(windows);
}

// The fallback icon appears a moment after the indicator is made.
gboolean ApplyTooltipLater(gpointer) {
  ApplyTooltip();
  return G_SOURCE_REMOVE;
}

struct IconChange {
  std::string path;
  std::string tooltip;
};

gboolean ApplyIcon(gpointer data) {
  std::unique_ptr<IconChange> change(static_cast<IconChange*>(data));
  if (AppIndicator* indicator = g_indicator.load()) {
    app_indicator_set_icon_full(indicator, change->path.c_str(), change->tooltip.c_str());
    app_indicator_set_title(indicator, change->tooltip.c_str());
    g_tooltip = change->tooltip;
    ApplyTooltip();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void RunTray(std::string_view icon_bytes, const std::string& tooltip,
             const std::vector<TrayEntry>& entries, MenuClicks& clicks,
             std::function<void()> on_ready) {
  if (!gtk_init_check(nullptr, nullptr)) {
    base::Log("tray icon is off: no display could be opened, running without it");
    std::thread(std::move(on_ready)).detach();
    // Still a main loop: notifications deliver their actions through it.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    std::_Exit(0);
  }
  std::string icon_path = WriteIconFile("favicon.ico", icon_bytes);
  AppIndicator* indicator = app_indicator_new("dorvik-kestrum", icon_path.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (size_t i = 0; i < entries.size(); ++i) {
    GtkWidget* item = gtk_menu_item_new_with_label(entries[i].title.c_str());
    gtk_widget_set_tooltip_text(item, entries[i].tooltip.c_str());
    auto* target = new ClickTarget{&clicks, int(i)};  // lives as long as the process
    g_signal_connect(item, "activate", G_CALLBACK(OnActivate), target);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_indicator.store(indicator);
  g_tooltip = tooltip;
  for (guint ms : {500u, 2000u, 5000u}) g_timeout_add(ms, ApplyTooltipLater, nullptr);
  std::thread(std::move(on_ready)).detach();
  gtk_main();
  std::_Exit(0);  // the loop never ends on its own; nothing to do on exit
}

void SetTrayIcon(const std::string& name, std::string_view icon_bytes, const std::string& tooltip) {
  if (!g_indicator.load()) return;
  auto* change = new IconChange{WriteIconFile(name, icon_bytes), tooltip};
  g_idle_add(ApplyIcon, change);
}

}  // namespace app
