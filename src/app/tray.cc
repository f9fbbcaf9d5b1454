#include "app/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

// The indicator takes an icon by file path, so the embedded icon is written to a private
// runtime folder first.
std::string WriteIconFile(std::string_view bytes) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (runtime && *runtime) ? std::string(runtime) + "/dorvik-kestrum"
                                          : "/tmp/dorvik-kestrum-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/favicon.ico";
  if (base::Error err = base::ReplaceFile(path, bytes, 0600)) base::Log("tray icon:", err);
  return path;
}

}  // namespace

void RunTray(std::string_view icon_bytes, const std::string& tooltip,
             const std::vector<TrayEntry>& entries, MenuClicks& clicks,
             std::function<void()> on_ready) {
  if (!gtk_init_check(nullptr, nullptr)) {
    base::Log("tray icon is off: no display could be opened, running without it");
    std::thread(std::move(on_ready)).detach();
    for (;;) ::pause();
  }
  std::string icon_path = WriteIconFile(icon_bytes);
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
  std::thread(std::move(on_ready)).detach();
  gtk_main();
  std::_Exit(0);  // the loop never ends on its own; nothing to do on exit
}

}  // namespace app
