// Dorvik: the tray supervisor's entry point.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/browser.h"
#include "app/desktop.h"
#include "app/notify.h"
#include "app/status_timer.h"
#include "app/tray.h"
#include "backup/backup.h"
#include "base/embedded.h"
#include "base/env.h"
#include "base/fault.h"
#include "base/json.h"
#include "base/log.h"
#include "history/history.h"
#include "monitor/monitor.h"
#include "store/paths.h"
#include "store/status.h"
#include "web/server.h"

namespace app {
namespace {

constexpr const char* kConsoleUrl = "http://127.0.0.1:8800/dorvik";
enum Entry { kOpenConsole = 0, kQuit = 1 };

void MenuLoop(MenuClicks& clicks) {
  base::ErrorRecover([&] {
    for (;;) {
      switch (clicks.Wait()) {
        case kOpenConsole:
          openbrowser(kConsoleUrl);
          break;
        case kQuit:
          std::_Exit(0);  // at once: running actions and requests are cut off
      }
    }
  });
}

// The tray icon and the notifications, fed by every full probe and every history entry.
class DesktopOutput final : public DesktopSink {
 public:
  void ShowState(TrayState state, const std::string& tooltip) override {
    const TrayIcon icon = IconOf(state);
    if (auto bytes = base::FindEmbedded(icon.embedded)) SetTrayIcon(icon.file, *bytes, tooltip);
  }
  void Notify(const Notice& notice) override { notifier_.Show(notice); }

 private:
  Notifier notifier_{[] { openbrowser(kConsoleUrl); }};
};

void WatchDesktop(base::Env& env) {
  // Never destroyed: probes and entries may arrive until the process ends.
  static auto* output = new DesktopOutput;
  static auto* desktop = new Desktop(*output);
  if (base::Error err = history::Open(store::ExecutableDir(env) + "/" + history::kFileName)) {
    base::Log("history:", err);
  }
  // A sync that failed before a restart still needs attention.
  for (const base::Json& entry : history::Newest(history::kMaxLimit)) {
    if (entry.value("kind", "") != "sync") continue;
    desktop->OnEntry(entry);
    break;
  }
  history::SetObserver([](const base::Json& entry) { desktop->OnEntry(entry); });
  monitor::SetProbeObserver([&env](const store::Status& status, const store::Settings& settings) {
    desktop->OnProbe(Observe(status, settings, env.clock.Now()));
  });
}

void onReady(base::Env& env, MenuClicks& clicks) {
  std::thread([&clicks] { MenuLoop(clicks); }).detach();
  // Clears a progress message that an earlier run left behind (waits about a second).
  store::ProgressMessage(env, "");
  std::thread([&env] { backup::DownloadTimer(env); }).detach();
  std::thread([&env] { StatusTimer(env); }).detach();
  std::thread([&env] { web::ServerTask(env); }).detach();
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("dorvikkestrum %s\n", DORVIK_VERSION);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::SetLogOutput(std::make_unique<base::RotatingFile>(base::RotatingFile::Options{}));
  // The one environment of the process: the real clock and file system, podman from the
  // search path, the files beside the executable. Never destroyed: detached tasks use it
  // until the process ends.
  static base::Env env{base::RealClock(), base::RealFileSystem()};
  app::WatchDesktop(env);

  static app::MenuClicks clicks;
  auto icon = base::FindEmbedded("html/favicon.ico");
  app::RunTray(
      icon.value_or(std::string_view()), "Dorvik Kestrum",
      {{"管理画面を開く", "ブラウザで管理画面を開きます"}, {"終了", "ドルヴィクを終了します"}},
      clicks, [] { app::onReady(env, clicks); });
}
