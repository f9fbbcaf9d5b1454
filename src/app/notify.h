// Desktop notifications through the desktop's notification service (libnotify).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "app/desktop.h"
#include "base/mutex.h"

namespace app {

// Shows notices on a task of its own, so a slow or missing service never holds up the
// caller. Each notice carries the action "管理画面を開く", which runs `open_console` (on the
// thread that runs the GLib main loop). When the service cannot be reached, one process-log
// line says so; it is tried again for the next notice and logs again only after a success.
// Thread-safe. Destroying it drops notices not yet shown and waits for the one being shown.
class Notifier {
 public:
  explicit Notifier(std::function<void()> open_console);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a notice; never blocks.
  void Show(const Notice& notice);
  // Waits until every queued notice was handed to the service or given up (tests).
  void Flush();

 private:
  void Run();
  void ShowNow(const Notice& notice);

  std::function<void()> open_console_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Notice> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool off_logged_ = false;  // only the worker uses it
  std::thread worker_;
};

}  // namespace app
