// Dorvik: the tray supervisor's entry point.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/browser.h"
#include "app/status_timer.h"
#include "app/tray.h"
#include "backup/backup.h"
#include "base/embedded.h"
#include "base/fault.h"
#include "base/log.h"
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

void onReady(MenuClicks& clicks) {
  std::thread([&clicks] { MenuLoop(clicks); }).detach();
  // Clears a progress message that an earlier run left behind (waits about a second).
  store::ProgressMessage("");
  std::thread([] { backup::DownloadTimer(base::RealClock()); }).detach();
  std::thread([] { StatusTimer(base::RealClock(), RunStatusProbe); }).detach();
  std::thread([] { web::ServerTask(); }).detach();
}

}  // namespace
}  // namespace app

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  base::SetLogOutput(std::make_unique<base::RotatingFile>(base::RotatingFile::Options{}));

  static app::MenuClicks clicks;
  auto icon = base::FindEmbedded("html/favicon.ico");
  app::RunTray(
      icon.value_or(std::string_view()), "Dorvik Kestrum",
      {{"管理画面を開く", "ブラウザで管理画面を開きます"}, {"終了", "ドルヴィクを終了します"}},
      clicks, [] { app::onReady(clicks); });
}
