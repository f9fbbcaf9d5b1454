// The status probe, the serial-number tracking it keeps in syskanri.json, and the
// serial-number push.
//
// Locks and flags
// - A full probe (CheckStatus) sets the environment's activity flag `checking` to 1, then holds
// store::translock() for
//   its whole run; it releases translock first and clears checking last, on every way out
//   (a fault from ReadSettings included). A probe asked for while checking is 1 takes the
//   fast path: it reads status.json without translock and changes nothing.
// - syskanri.json is read and written only inside a full probe (so under translock) and is
//   always replaced whole.
// - A full probe writes a "server" history entry for each server whose status word changed
//   from the stored record's.
// - The three server probes of a full probe run at the same time on tasks of their own;
//   the record and syskanri.json come out as with one probe after another (only the order
//   of standard-output and process-log lines may differ).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/http.h"
#include "store/settings.h"
#include "store/status.h"

namespace monitor {

// Limit of one server probe, answer body included (unless the Env's programs name another).
inline constexpr std::chrono::milliseconds kServerProbeLimit{500};

struct ServerCheck {
  std::string word;  // "ok", "err" or "certerr"
  std::vector<store::Syskanri> list;
};

// Probes one server: GET <targetHost>/dorvik/status?dorvikmode=<mode> with its account,
// limited to kServerProbeLimit (or the Env's server_probe_limit). "ok" for status 200, "err" for
// any other answer, a transport failure or an address that cannot be formed, "certerr" when no
// client can be made. The list is what the body decoded to as a JSON array of serial numbers (a
// body that does not decode leaves what was decoded, often nothing), with either word. Prints
// "setupClient error", "url.JoinPat error", "http.NewRequest error" or "client.Do <error>"
// on standard output. Thread-safe; takes no lock.
ServerCheck checkServer(base::Env& env, const std::string& targetHost,
                        const store::Settings& settings);

// How podman runs containers on this PC.
//   kNative: podman runs them on this host itself, the normal case on Linux; podman machine
//            steps do nothing useful there (and are refused as root).
//   kMachine: podman talks to another service and its default connection is a podman machine.
enum class PodmanMode { kUnknown, kNative, kMachine };
// Limit of each of the two questions DetectPodmanMode asks.
inline constexpr std::chrono::seconds kModeQueryLimit{30};

// Asks podman (the Env's podman program): "podman info --format {{.Host.ServiceIsRemote}}"
// answering "false" means kNative. Otherwise (remote, or no answer because the service is
// unreachable) "podman system connection list" decides: kMachine when its default connection is a
// machine (marked as one, or named podman-machine-default...), else kNative. kUnknown only when
// podman cannot be run at all. Remembers the answer for KnownPodmanMode. Takes no lock; may
// take up to twice kModeQueryLimit, so never call it holding translock.
PodmanMode DetectPodmanMode(base::Env& env) EXCLUDES(store::translock());
// The last answer of DetectPodmanMode (kUnknown before the first).
PodmanMode KnownPodmanMode();
// "native", "machine", or "" for kUnknown: the status record's podman_mode.
std::string PodmanModeWord(PodmanMode mode);

// The full status probe (see the header comment), or the stored record while another runs.
// Saves status.json and pushes a "status" event on the full path. While settings.json does
// not exist yet it probes nothing: it gives the stored record (an empty one without
// status.json) and logs once (store::WaitingForSettings). The caller must not hold
// translock.
store::Status CheckStatus(base::Env& env) EXCLUDES(store::translock());

// Called after each full probe has saved its record, with that record and the settings the
// probe read, on the probing task while translock is still held: it must return quickly and
// must not take translock. nullptr clears it.
using ProbeObserver = std::function<void(const store::Status&, const store::Settings&)>;
void SetProbeObserver(ProbeObserver observer);

enum class ProbeOrder { kConcurrent, kSequential };
// CheckStatus with the server probes in the given order. kSequential is the reference the
// concurrent probe is measured and checked against (tests, benchmarks).
store::Status CheckStatusWith(base::Env& env, ProbeOrder order);

// GET /status: a probe (fresh, or the stored record while another runs) as JSON. Every
// query field is ignored.
base::HandlerResult GetStatus(base::Env& env, const base::Request& req);

// POST /action/updatesyskanri: decodes {"Target":..., "Syskanris":[...]} (keys in any
// letter case; an empty body is an empty push), pushes the list to the target when it is
// one of Host, FACloud and FALocal, then runs a full probe and answers 200 with an empty
// body. A body that does not decode is printed on standard output and returned as the
// error (answered 500); nothing is pushed and no probe runs.
base::HandlerResult PostUpdateSyskanri(base::Env& env, const base::Request& req);

// --- Parts of the probe, exposed for tests -----------------------------------------------

// Limit of the container listing (unless the Env's programs name another). The full probe
// runs it while holding translock, so a podman that hangs holds every settings save for at
// most this long.
inline constexpr std::chrono::seconds kListingLimit{10};

// "ok" when "podman ps" exits 0 within kListingLimit and its combined output holds
// "dorvik-kestrum:latest" at byte 2 or later; else "err" (a listing that runs out is killed
// with its process group and logged). Nothing else is logged.
std::string checkVM(base::Env& env);

// The dump files of the backup folder, newest first: every entry's position counts (from
// 0), only names ending in ".dump" are listed ("latest.dump" as "latest.dump (最新 <time>)"),
// and the walk stops after listing an entry at position 10 or later. A missing or
// unreadable folder gives an empty list. Entries whose time cannot be read sort last.
std::vector<std::string> checkBackupFiles(const store::Settings& settings);

// The modification time of the file `name` (links followed) formatted by `fmt` in the
// process-wide zone (base::FormatDisplay, say); "" when the file cannot be examined.
std::string FileStampFormat(const std::string& name, std::string (*fmt)(base::SysTime));

// Merges the probe's fresh lists into syskanri.json (see the implementation for the rules)
// and gives the result, saved or not. Caller holds translock.
store::LatestSyskanri updateLatestSyskanri(base::Env& env, const store::LatestSyskanri& syskanri);

// Sends the list to <target>/dorvik/update_syskanri as JSON with the target's account.
// Reports nothing: the answer is not consulted, client failures are logged by setupClient.
void updateServer(const std::string& target, const std::vector<store::Syskanri>& syskanri,
                  const store::Settings& settings);

}  // namespace monitor
