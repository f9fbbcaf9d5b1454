#include "vm/actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/fault.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "monitor/monitor.h"
#include "store/paths.h"
#include "store/status.h"
#include "vm/podman.h"
#include "vm/recipe.h"
#include "vm/runner.h"

namespace vm {
namespace {

constexpr int kWaitProbes = 20;
constexpr auto kWaitInterval = std::chrono::seconds(5);
constexpr auto kStopSettle = std::chrono::seconds(3);
constexpr double kAutoRebuildAgeDays = 14.0;
constexpr double kAutoRebuildIntervalDays = 1.0;

base::Mutex g_env_mu;
// NOLINTNEXTLINE(cert-err58-cpp): fixed program names; only a failed allocation throws
Env g_env GUARDED_BY(g_env_mu) = DefaultEnv();

// Only the hourly loop's task uses it; the lock keeps tests that reset it honest.
base::Mutex g_last_update_mu;
std::optional<base::SysTime> lastUpdate GUARDED_BY(g_last_update_mu);

using store::ClearProgressOnExit;

// Sets Processing while a rebuild runs; back to 0 on every way out. Declared after the
// progress guard, so it is destroyed first: Processing drops before the message clears.
class ProcessingScope {
 public:
  ProcessingScope() { store::Processing.store(1); }
  ProcessingScope(const ProcessingScope&) = delete;
  ProcessingScope& operator=(const ProcessingScope&) = delete;
  ~ProcessingScope() { store::Processing.store(0); }
};

base::HandlerResult Answer(const base::Error& err) {
  if (err) return err;
  return base::Response{};
}

std::string ProbeWord(const Env& env, const std::string& host, const store::Settings& s) {
  if (!env.probes.checkServer) return "err";
  return env.probes.checkServer(host, s);
}

void FullProbe(const Env& env) {
  if (env.probes.CheckStatus) env.probes.CheckStatus();
}

// Writes the recipe beside the executable: created or truncated, mode 0666 before the umask.
base::Error WriteRecipe(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error("open " + path + ": " + base::ErrnoText(errno));
  std::string_view bytes = Dockerfile();
  base::Error err;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = base::Error("write " + path + ": " + base::ErrnoText(n < 0 ? errno : EIO));
      break;
    }
    bytes.remove_prefix(size_t(n));
  }
  if (::close(fd) != 0 && !err) err = base::Error("close " + path + ": " + base::ErrnoText(errno));
  return err;
}

base::Error buildVM(const Env& env) {
  if (store::Processing.load() == 1) {
    base::Stdout("Now Processing...");
    return {};
  }
  if (base::Error err = store::ProgressMessage(kRebuildMessage)) return err;
  ClearProgressOnExit clear_progress;
  ProcessingScope processing;

  const store::Settings settings = store::ReadSettings();
  static_cast<void>(runCommand(podman::RemoveContainer()));
  static_cast<void>(runCommand(podman::RemoveMachine()));
  if (base::Error err =
          runCommand(podman::InitMachine(settings.VMMemory * 1024, settings.VMStorage))) {
    return err;
  }
  if (base::Error err = runCommand(podman::MachineStart())) return err;

  const std::string recipe = store::BasePath("Dockerfile");
  if (base::Error err = WriteRecipe(recipe)) return err;
  // The build context "." is the working directory; the process is started in the
  // executable's folder, where the recipe was just written.
  if (base::Error err = runCommand(podman::BuildImage())) return err;  // recipe left for a look
  std::error_code ec;
  std::filesystem::remove(recipe, ec);

  if (std::filesystem::exists(std::filesystem::path(settings.Backuppath) / "latest.dump", ec)) {
    return restoreFAlocalMain(settings, env);
  }
  return {};
}

double AgeDays(base::SysTime now, base::SysTime then) {
  return std::chrono::duration<double, std::ratio<3600>>(now - then).count() / 24;
}

}  // namespace

base::Clock& Env::Clock() const { return clock ? *clock : base::RealClock(); }

Env DefaultEnv() {
  Env env;
  env.probes.checkServer = [](const std::string& targetHost, const store::Settings& settings) {
    return monitor::checkServer(targetHost, settings).word;
  };
  env.probes.CheckStatus = [] { static_cast<void>(monitor::CheckStatus()); };
  return env;
}

void SetEnv(Env env) {
  base::MutexLock lock(g_env_mu);
  g_env = std::move(env);
}

Env CurrentEnv() {
  base::MutexLock lock(g_env_mu);
  return g_env;
}

base::Error waitingForStartingVM(const Env& env) {
  const store::Settings settings = store::ReadSettings();
  for (int i = 0; i < kWaitProbes; ++i) {
    env.Clock().Sleep(kWaitInterval);
    if (ProbeWord(env, settings.FALocal, settings) == "ok") {
      FullProbe(env);
      return {};
    }
  }
  return base::Error("waitingForStartingVM err");
}

base::Error restoreFAlocalMain(const store::Settings& settings, const Env& env) {
  if (base::Error err = runCommand(podman::RunContainer(settings.Backuppath))) return err;
  if (base::Error err = waitingForStartingVM(env)) return err;
  const std::string now = base::FormatDisplay(env.Clock().Now());
  return store::UpdateSettings([&](store::Settings& s) { s.LastFALocal = now; });
}

base::HandlerResult PostStartVM(const base::Request&) {
  const Env env = CurrentEnv();
  if (base::Error err = store::ProgressMessage(kStartMessage)) return err;
  ClearProgressOnExit clear_progress;

  // Stopping first restarts a machine that is already running.
  static_cast<void>(runCommand(podman::MachineStop()));
  if (base::Error err = runCommand(podman::MachineStart())) {
    base::Log(err.text());
    return err;
  }
  if (base::Error err = runCommand(podman::StartContainer())) {
    base::Log(err.text());
    return err;
  }
  return Answer(waitingForStartingVM(env));
}

base::HandlerResult PostStopVM(const base::Request&) {
  const Env env = CurrentEnv();
  if (base::Error err = store::ProgressMessage(kStopMessage)) return err;
  ClearProgressOnExit clear_progress;

  static_cast<void>(runCommand(podman::StopContainer()));
  static_cast<void>(runCommand(podman::MachineStop()));
  env.Clock().Sleep(kStopSettle);
  FullProbe(env);
  return base::Response{};
}

base::HandlerResult PostBuildVM(const base::Request&) { return Answer(buildVM(CurrentEnv())); }

base::HandlerResult PostRestoreFALocal(const base::Request&) {
  const Env env = CurrentEnv();
  if (base::Error err = store::ProgressMessage(kRestoreMessage)) return err;
  ClearProgressOnExit clear_progress;

  const store::Settings settings = store::ReadSettings();
  static_cast<void>(runCommand(podman::StopContainer()));
  static_cast<void>(runCommand(podman::RemoveContainer()));
  // The container step's outcome is deliberately not consulted: the answer is success.
  static_cast<void>(restoreFAlocalMain(settings, env));
  return base::Response{};
}

void AutoFalocalUpdate(base::Clock& clock) {
  base::Stdout("AutoFalocalUpdate Check...");
  const store::Settings settings = store::ReadSettings();
  if (settings.LastFALocal.empty()) {
    base::Stdout("AutoFalocalUpdate Skip");
    return;
  }
  const base::SysTime now = clock.Now();
  constexpr double kNever = std::numeric_limits<double>::infinity();
  // Stored as local time but read as UTC on purpose; a text in another layout is "never".
  const auto last_local = base::ParseDisplay(settings.LastFALocal, 0);
  const double local_age = last_local ? AgeDays(now, *last_local) : kNever;
  double update_age = kNever;
  {
    base::MutexLock lock(g_last_update_mu);
    if (lastUpdate) update_age = AgeDays(now, *lastUpdate);
    if (!(local_age >= kAutoRebuildAgeDays && update_age > kAutoRebuildIntervalDays)) return;
    lastUpdate = now;
  }
  Env env = CurrentEnv();
  env.clock = &clock;
  static_cast<void>(buildVM(env));
}

std::optional<base::SysTime> LastUpdateForTest() {
  base::MutexLock lock(g_last_update_mu);
  return lastUpdate;
}

void ResetLastUpdateForTest() {
  base::MutexLock lock(g_last_update_mu);
  lastUpdate.reset();
}

}  // namespace vm
