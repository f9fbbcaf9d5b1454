#include "vm/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/fault.h"
#include "base/files.h"
#include "base/log.h"
#include "base/mutex.h"
#include "history/history.h"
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

using store::ClearProgressOnExit;

// Sets Processing while a rebuild runs; back to 0 on every way out. Declared after the
// progress guard, so it is destroyed first: Processing drops before the message clears.
class ProcessingScope {
 public:
  explicit ProcessingScope(base::Activity& activity) : activity_(activity) {
    activity_.Processing.store(1);
  }
  ProcessingScope(const ProcessingScope&) = delete;
  ProcessingScope& operator=(const ProcessingScope&) = delete;
  ~ProcessingScope() { activity_.Processing.store(0); }

 private:
  base::Activity& activity_;
};

// The machine sizes as podman machine init needs them: both set.
base::Error CheckMachineSizes(const store::Settings& s) {
  if (s.VMMemory > 0 && s.VMStorage > 0) return {};
  return base::Error(
      "仮想環境メモリと仮想環境ストレージを各種設定で指定してください"
      "(podman machine の作成に必要です。現在 メモリ " +
      std::to_string(s.VMMemory) + "GB, ストレージ " + std::to_string(s.VMStorage) + "GB)");
}

base::HandlerResult Answer(const base::Error& err) {
  if (err) return err;
  return base::Response{};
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

double AgeDays(base::SysTime now, base::SysTime then) {
  return std::chrono::duration<double, std::ratio<3600>>(now - then).count() / 24;
}

}  // namespace

Probes MonitorProbes(base::Env& env) {
  Probes probes;
  probes.checkServer = [&env](const std::string& targetHost, const store::Settings& settings) {
    return monitor::checkServer(env, targetHost, settings).word;
  };
  probes.CheckStatus = [&env] { static_cast<void>(monitor::CheckStatus(env)); };
  probes.podmanMode = [&env] { return monitor::DetectPodmanMode(env); };
  return probes;
}

Actions::Actions(base::Env& env, Probes probes) : env_(env), probes_(std::move(probes)) {}

// Runs a podman line with its time limit.
base::Error Actions::Run(const Command& line) {
  return runCommand(env_, line, podman::LimitOf(line));
}

// Asks how podman runs and logs it. True for a podman machine.
bool Actions::UsesMachine() {
  const monitor::PodmanMode mode =
      probes_.podmanMode ? probes_.podmanMode() : monitor::PodmanMode::kNative;
  if (mode == monitor::PodmanMode::kMachine) {
    base::Log("podman runs containers in a podman machine: the machine steps run");
    return true;
  }
  base::Log("podman runs containers on this host: the podman machine steps are skipped");
  return false;
}

std::string Actions::ProbeWord(const std::string& host, const store::Settings& s) {
  if (!probes_.checkServer) return "err";
  return probes_.checkServer(host, s);
}

void Actions::FullProbe() {
  if (probes_.CheckStatus) probes_.CheckStatus();
}

base::Error Actions::buildVM() {
  if (env_.activity.Processing.load() == 1) {
    base::Stdout("Now Processing...");
    history::NoteOutcome(base::Error(store::kAlreadyRunning));  // answered 200, nothing done
    return {};
  }
  if (base::Error err = store::ProgressMessage(env_, kRebuildMessage)) return err;
  ClearProgressOnExit clear_progress(env_);
  ProcessingScope processing(env_.activity);

  const store::Settings settings = store::ReadSettings(env_);
  if (base::Error err = CheckBackupFolder(settings.Backuppath)) return err;
  const bool machine = UsesMachine();
  if (machine) {
    if (base::Error err = CheckMachineSizes(settings)) return err;
  }
  // Removing the machine takes its container along; on this host a running container must
  // be stopped first, or it survives the rebuild and takes the name of the new one.
  if (!machine) static_cast<void>(Run(podman::StopContainer()));
  static_cast<void>(Run(podman::RemoveContainer()));
  if (machine) {
    static_cast<void>(Run(podman::RemoveMachine()));
    if (base::Error err = Run(podman::InitMachine(settings.VMMemory * 1024, settings.VMStorage))) {
      return err;
    }
    if (base::Error err = Run(podman::MachineStart())) return err;
  }

  const std::string recipe = store::BasePath(env_, "Dockerfile");
  if (base::Error err = WriteRecipe(recipe)) return err;
  // The recipe's own folder is the build context, so the working directory does not matter.
  const std::string context = std::filesystem::path(recipe).parent_path().string();
  if (base::Error err = Run(podman::BuildImage(context))) return err;  // recipe left for a look
  std::error_code ec;
  std::filesystem::remove(recipe, ec);

  if (std::filesystem::exists(std::filesystem::path(settings.Backuppath) / "latest.dump", ec)) {
    return restoreFAlocalMain(settings);
  }
  return {};
}

base::Error Actions::waitingForStartingVM() {
  const store::Settings settings = store::ReadSettings(env_);
  for (int i = 0; i < kWaitProbes; ++i) {
    env_.clock.Sleep(kWaitInterval);
    if (ProbeWord(settings.FALocal, settings) == "ok") {
      FullProbe();
      return {};
    }
  }
  return base::Error("waitingForStartingVM err");
}

base::Error CheckBackupFolder(const std::string& path) {
  if (path.empty()) {
    return base::Error(
        "バックアップパスが設定されていません。各種設定でバックアップのフォルダを指定してください");
  }
  if (path.front() != '/') {
    return base::Error("バックアップパスは / から始まる絶対パスで指定してください: " + path);
  }
  if (path.find(':') != std::string::npos) {
    return base::Error("バックアップパスに「:」は使えません: " + path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return base::Error("バックアップパスのフォルダがありません: " + path);
    }
    return base::Error("バックアップパスのフォルダを確認できません: " + path + " (" +
                       base::ErrnoText(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode)) return base::Error("バックアップパスがフォルダではありません: " + path);
  return {};
}

base::Error Actions::restoreFAlocalMain(const store::Settings& settings) {
  if (base::Error err = CheckBackupFolder(settings.Backuppath)) return err;
  if (base::Error err = Run(podman::RunContainer(settings.Backuppath))) return err;
  if (base::Error err = waitingForStartingVM()) return err;
  const std::string now = base::FormatDisplay(env_.clock.Now());
  return store::UpdateSettings(env_, [&](store::Settings& s) { s.LastFALocal = now; });
}

base::HandlerResult Actions::PostStartVM(const base::Request&) {
  if (base::Error err = store::ProgressMessage(env_, kStartMessage)) return err;
  ClearProgressOnExit clear_progress(env_);

  if (UsesMachine()) {
    // Stopping first restarts a machine that is already running.
    static_cast<void>(Run(podman::MachineStop()));
    if (base::Error err = Run(podman::MachineStart())) {
      base::Log(err.text());
      return err;
    }
  }
  if (base::Error err = Run(podman::StartContainer())) {
    base::Log(err.text());
    return err;
  }
  return Answer(waitingForStartingVM());
}

base::HandlerResult Actions::PostStopVM(const base::Request&) {
  if (base::Error err = store::ProgressMessage(env_, kStopMessage)) return err;
  ClearProgressOnExit clear_progress(env_);

  const bool machine = UsesMachine();
  static_cast<void>(Run(podman::StopContainer()));
  if (machine) static_cast<void>(Run(podman::MachineStop()));
  env_.clock.Sleep(kStopSettle);
  FullProbe();
  return base::Response{};
}

base::HandlerResult Actions::PostBuildVM(const base::Request&) { return Answer(buildVM()); }

base::HandlerResult Actions::PostRestoreFALocal(const base::Request&) {
  if (base::Error err = store::ProgressMessage(env_, kRestoreMessage)) return err;
  ClearProgressOnExit clear_progress(env_);

  const store::Settings settings = store::ReadSettings(env_);
  if (base::Error err = CheckBackupFolder(settings.Backuppath)) return err;
  // No machine step here; asked all the same, so the log says how podman runs.
  static_cast<void>(UsesMachine());
  static_cast<void>(Run(podman::StopContainer()));
  static_cast<void>(Run(podman::RemoveContainer()));
  // The old container is gone: an answer of success now would hide that the local
  // environment is down.
  return Answer(restoreFAlocalMain(settings));
}

void Actions::AutoFalocalUpdate() {
  base::Stdout("AutoFalocalUpdate Check...");
  const store::Settings settings = store::ReadSettings(env_);
  if (settings.LastFALocal.empty()) {
    base::Stdout("AutoFalocalUpdate Skip");
    return;
  }
  const base::SysTime now = env_.clock.Now();
  constexpr double kNever = std::numeric_limits<double>::infinity();
  // Stored as local time but read as UTC on purpose; a text in another layout is "never".
  const auto last_local = base::ParseDisplay(settings.LastFALocal, 0);
  const double local_age = last_local ? AgeDays(now, *last_local) : kNever;
  double update_age = kNever;
  {
    base::MutexLock lock(last_update_mu_);
    if (lastUpdate_) update_age = AgeDays(now, *lastUpdate_);
    if (!(local_age >= kAutoRebuildAgeDays && update_age > kAutoRebuildIntervalDays)) return;
    lastUpdate_ = now;
  }
  history::RecordAction("autorebuild", buildVM());
}

std::optional<base::SysTime> Actions::lastUpdate() const {
  base::MutexLock lock(last_update_mu_);
  return lastUpdate_;
}

}  // namespace vm
