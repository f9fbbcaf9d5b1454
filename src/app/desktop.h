// What the desktop shows of the state: the tray icon with its tooltip, and notifications.
//
// Desktop turns each full status probe (with the settings it read) and each history entry
// into a tray state and notices. The tray state follows every probe at once. A condition
// worth a notice must be seen by two probes in a row before it is announced, so one slow
// answer alarms nobody, and it is not announced again until it has changed. Events that
// happen once (an action's end, a self-update) are announced when their entry arrives.
//
// Thread safety: OnProbe and OnEntry may be called from any task; calls are serialised by
// the object's own lock, and the sink is called under it (it must not block).
#pragma once

#include <optional>
#include <string>

#include "backup/backup.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/mutex.h"
#include "store/settings.h"
#include "store/status.h"

namespace app {

enum class TrayState { kNormal, kProductionDown, kEmergency, kRecovery, kAttention };

// What one probe saw, reduced to what the desktop shows.
struct Observation {
  std::string mode = "normal";           // Dorvikmode
  bool production_ok = true;             // ServerStatus is "ok"
  bool firstaid_ok = true;               // the first-aid server in use answers "ok"
  bool firstaid_cloud = true;            // which one is in use
  std::optional<double> dump_age_hours;  // of latest.dump; nothing when there is none
  bool dumps_expected = false;           // normal mode with production and a backup folder set
};

// Builds the observation of a probe; latest.dump's age is taken from the file at `now`.
Observation Observe(const store::Status& status, const store::Settings& settings,
                    base::SysTime now);

struct Notice {
  std::string summary;
  std::string body;
};

// Where the desktop's changes go (the tray and the notification service; a recorder in
// tests). Called under Desktop's lock: must not block.
class DesktopSink {
 public:
  virtual ~DesktopSink() = default;
  // Called when the state or its tooltip changes.
  virtual void ShowState(TrayState state, const std::string& tooltip) = 0;
  virtual void Notify(const Notice& notice) = 0;
};

// The embedded image shown for a state ("html/favicon.ico" for kNormal) and the name its
// file takes in the tray's runtime folder.
struct TrayIcon {
  const char* embedded;
  const char* file;
};
TrayIcon IconOf(TrayState state);

// The tooltip for a state; `reasons` lists what needs attention (kAttention only).
std::string Tooltip(TrayState state, const std::string& mode, const std::string& reasons);

class Desktop {
 public:
  explicit Desktop(DesktopSink& sink) : sink_(sink) {}

  void OnProbe(const Observation& seen);
  void OnEntry(const base::Json& entry);

  TrayState state() const;

 private:
  // A condition announced once it holds for two probes in a row.
  struct Debounced {
    bool last = false;       // its value at the previous probe
    bool confirmed = false;  // the value last announced (false at start)
    // Feeds one probe's value; true when the confirmed value changes.
    bool Feed(bool value);
  };

  void ShowLocked() REQUIRES(mu_);

  DesktopSink& sink_;
  mutable base::Mutex mu_;
  std::optional<Observation> seen_ GUARDED_BY(mu_);  // the last probe's
  bool sync_failed_ GUARDED_BY(mu_) = false;         // the last sync's outcome
  std::string sync_reason_ GUARDED_BY(mu_);
  TrayState state_ GUARDED_BY(mu_) = TrayState::kNormal;
  std::string tooltip_ GUARDED_BY(mu_);  // "" until first shown
  Debounced production_down_ GUARDED_BY(mu_);
  Debounced firstaid_down_ GUARDED_BY(mu_);
  Debounced sync_failed_seen_ GUARDED_BY(mu_);
  Debounced stale_ GUARDED_BY(mu_);
};

}  // namespace app
