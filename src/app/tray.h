// The tray facility: one icon with a menu of entries, on GTK 3 and the application
// indicator library. GTK runs on the main thread only.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace app {

// Clicks on the menu's entries. A click is delivered only to a reader that is waiting at
// that moment; a click that comes while nobody waits is dropped. Thread-safe.
class MenuClicks {
 public:
  // Blocks until a click comes; gives the index of the clicked entry.
  int Wait();
  // Called for each click (from the GTK thread). Never blocks.
  void Post(int entry);
  // Whether a reader is waiting right now.
  bool Waiting();

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  int clicked_ GUARDED_BY(mu_) = -1;
};

struct TrayEntry {
  std::string title;
  std::string tooltip;
};

// Takes over the main thread. When a display can be opened it shows the icon (the bytes of
// an .ico file), the tooltip and the entries, then calls on_ready on a thread of its own and
// runs the desktop's event loop for ever. Without a display it logs one line saying the
// tray icon is off and calls on_ready all the same. Clicks go to `clicks`.
[[noreturn]] void RunTray(std::string_view icon_bytes, const std::string& tooltip,
                          const std::vector<TrayEntry>& entries, MenuClicks& clicks,
                          std::function<void()> on_ready);

// Shows another icon (the bytes of an image file, written as `name` in the tray's private
// runtime folder) and tooltip. Any thread; applied on the GTK thread. Does nothing while no
// tray is shown.
void SetTrayIcon(const std::string& name, std::string_view icon_bytes, const std::string& tooltip);

}  // namespace app
