/*
 * Shows desktop notices through libnotify on one worker thread that the constructor starts;
 * worker_ is declared last, so the callback, mutex, condition variable and queue exist before Run
 * begins. Show appends to the deque under mu_ and wakes the worker. Run takes one notice at a
 * time, marks busy_, and shows it outside the lock, so a slow service never blocks Show. Flush
 * waits until the queue is empty and busy_ is false. The destructor sets stopping_, drops the
 * queue and joins the worker.
 */
#include "app/notify.h"

#include <libnotify/notify.h>

#include "base/log.h"

namespace app {
namespace {

constexpr const char* kAppName = "Dorvik Kestrum";

// data is the heap copy made by CallbackCopy for this action; running it opens the console.
void OnOpen(NotifyNotification*, char*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

// Releases the reference kept after a successful show; the actions' callback copies go with the
// notification through FreeCallback.
void OnClosed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

// Each action holds its own copy of the callback, freed with the notification.
gpointer CallbackCopy(const std::function<void()>& f) { return new std::function<void()>(f); }
void FreeCallback(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Notifier::Notifier(std::function<void()> open_console)
    : open_console_(std::move(open_console)), worker_([this] { Run(); }) {}

Notifier::~Notifier() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  worker_.join();
}

void Notifier::Show(const Notice& notice) {
  {
    base::MutexLock lock(mu_);
    queue_.push_back(notice);
  }
  cv_.notify_all();
}

void Notifier::Flush() {
  base::MutexLock lock(mu_);
  // busy_ is needed too: a notice popped by Run has left the queue but is still being shown.
  lock.Wait(cv_, [this]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
}

void Notifier::Run() {
  for (;;) {
    Notice notice;
    {
      base::MutexLock lock(mu_);
      lock.Wait(cv_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // stopping_ is checked before the queue, so notices still waiting are never shown.
      if (stopping_) return;
      notice = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    ShowNow(notice);
    {
      base::MutexLock lock(mu_);
      busy_ = false;
    }
    // Wakes Flush, which waits for busy_ to go false.
    cv_.notify_all();
  }
}

void Notifier::ShowNow(const Notice& notice) {
  // Started lazily on the worker; a failed start is tried again for each later notice.
  if (!notify_is_initted() && !notify_init(kAppName)) {
    if (!off_logged_) base::Log("desktop notifications are off: libnotify could not start");
    off_logged_ = true;
    return;
  }
  // Services may read the body as markup: a reason holding "<" or "&" must stay text.
  gchar* body = g_markup_escape_text(notice.body.c_str(), -1);
  NotifyNotification* n =
      notify_notification_new(notice.summary.c_str(), body, "dialog-information");
  g_free(body);
  notify_notification_set_app_name(n, kAppName);
  notify_notification_add_action(n, "default", "管理画面を開く", OnOpen,
                                 CallbackCopy(open_console_), FreeCallback);
  notify_notification_add_action(n, "open", "管理画面を開く", OnOpen, CallbackCopy(open_console_),
                                 FreeCallback);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    if (!off_logged_) {
      base::Log("desktop notifications are off: no notification service answered:",
                error ? std::string(error->message) : std::string("unknown error"));
    }
    off_logged_ = true;
    if (error) g_error_free(error);
    g_object_unref(n);
    return;
  }
  // Cleared after a success, so the next failure logs again.
  off_logged_ = false;
  // Kept until the service closes it, so that its action can still be chosen.
  g_signal_connect(n, "closed", G_CALLBACK(OnClosed), nullptr);
}

}  // namespace app
