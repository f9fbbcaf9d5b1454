/*
 * Tests the four VM actions (start, stop, rebuild, apply latest backup) and the automatic rebuild
 * check against a fake podman, a fake clock and a temporary settings and status store. The fixture
 * saves known settings and an empty status, then builds the Actions object with Probes functions.
 * Those functions record the host, progress message and Processing count at each server probe, and
 * a test can force a probe's answer or run a hook in the middle of one. Each test calls an action
 * through the fixture and then compares the podman calls, the fake's final state, how far the
 * clock moved, the probes seen and what the store holds afterwards.
 */
#include "vm/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/fault.h"
#include "fakes/podman/fake_commands.h"
#include "store/settings.h"
#include "store/status.h"
#include "support/testing.h"
#include "vm/podman.h"
#include "vm/recipe.h"

namespace vm {
namespace {

using testing_support::FakeClock;
using testing_support::StoreFixture;
using testing_support::TempDir;

// Only the method is set; none of the actions under test are shown reading anything else from the
// request.
base::Request Post() {
  base::Request r;
  r.method = "POST";
  return r;
}
// One POST request shared by every action call in the file.
const base::Request kPost = Post();
// Clearing the progress message at the end of an action waits a second on the same clock.
constexpr auto kClearWait = std::chrono::seconds(1);

// Gives the error text, or "" when the result is a response, so an EXPECT_EQ against an error text
// also fails on an unexpected success.
std::string ErrorOf(const base::HandlerResult& r) {
  const auto* e = std::get_if<base::Error>(&r);
  return e ? e->text() : "";
}

// True only for status 200 with an empty body and no JSON flag, which is what every action answers
// on success.
bool IsEmptyOk(const base::HandlerResult& r) {
  const auto* resp = std::get_if<base::Response>(&r);
  return resp && resp->status == 200 && resp->body.empty() && !resp->json;
}

// "YYYY/MM/DD hh:mm:ss" of t in UTC.
std::string UtcDisplay(base::SysTime t) {
  // gmtime_r rather than local time, so the text stays the same whatever fixed zone a test has set
  // with SetFixedZone.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  // The 19 characters of this layout plus the terminator fit in the 32-byte buffer.
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

class ActionsTest : public ::testing::Test {
 protected:
  // Order matters: the folder must exist before the settings point at it, and settings and status
  // must be saved before NewActions builds the object.
  void SetUp() override {
    // A backup folder with a blank in its path: it must reach podman as one argument.
    std::filesystem::create_directory(backups_.Join("dump folder"));
    folder_ = backups_.Join("dump folder");
    store::Settings s;
    // Every server probe should receive this host; the start test checks it.
    s.FALocal = "http://127.0.0.1:8000";
    s.Backuppath = folder_;
    // Sizes in GB: with VMMemory 4 and VMStorage 64, the machine rebuild expects InitMachine(4096,
    // 64), which is 4 × 1024 MB of memory and 64 of disk.
    s.VMMemory = 4;
    s.VMStorage = 64;
    // A fixed old stamp, so tests can tell whether an action rewrote LastFALocal or left it alone.
    s.LastFALocal = "2020/01/02 03:04:05";
    // SaveSettings gives an error value that converts to false on success.
    ASSERT_FALSE(store::SaveSettings(env, s));
    {
      // The empty status is written while store::translock is held, which is how the status is
      // saved everywhere in this file.
      std::lock_guard lock(store::translock());
      store::saveStatus(env, store::Status{});
    }
    // Records under mu_ because an action may run on another thread (std::async in the concurrency
    // test); the hook runs after the lock is released, so it may block without holding mu_.
    probes_fns_.checkServer = [this](const std::string& host, const store::Settings&) {
      std::string word;
      {
        std::lock_guard lock(mu_);
        probes_.push_back({host, Progress(), env.activity.Processing.load()});
        word = probe_word_;
      }
      if (probe_hook_) probe_hook_();
      // A forced word wins over the fake's container state.
      if (!word.empty()) return word;
      // The local server answers once its container runs.
      return podman_.GetState().container == "running" ? std::string("ok") : std::string("err");
    };
    // Notes the progress message shown at each full status probe; tests expect exactly one such
    // probe, after a successful wait.
    probes_fns_.CheckStatus = [this] {
      std::lock_guard lock(mu_);
      full_probes_.push_back(Progress());
    };
    // Each case switches mode_ so the actions choose between native and machine steps.
    probes_fns_.podmanMode = [this] { return mode_; };
    NewActions();
  }

  // A fresh object under test: no automatic rebuild yet.
  void NewActions() { actions_ = std::make_unique<Actions>(env, probes_fns_); }

  // Undoes the fixed zone that the fourteen-day test sets, so later tests use the system zone
  // again.
  void TearDown() override { base::UseSystemZone(); }

  // The actions of the object under test, by the names the route table binds.
  base::HandlerResult PostStartVM(const base::Request& r) { return actions_->PostStartVM(r); }
  base::HandlerResult PostStopVM(const base::Request& r) { return actions_->PostStopVM(r); }
  base::HandlerResult PostBuildVM(const base::Request& r) { return actions_->PostBuildVM(r); }
  base::HandlerResult PostRestoreFALocal(const base::Request& r) {
    return actions_->PostRestoreFALocal(r);
  }
  // Dereferences actions_ when called, not when built, so the handler always reaches the object
  // held at that moment.
  base::Handler Handler(base::HandlerResult (Actions::*action)(const base::Request&)) {
    return [this, action](const base::Request& r) { return ((*actions_).*action)(r); };
  }

  // Reads the status file each time, so the result shows what the action actually persisted.
  std::string Progress() { return store::readStatus(env).value.ProgressMessage; }
  store::Settings Stored() { return store::ReadSettings(env); }
  // The rebuild runs a container and probes only when this latest.dump exists in the backup
  // folder.
  void WriteLatestDump() const { std::ofstream(folder_ + "/latest.dump") << "PGDMP"; }

  struct Probe {
    std::string host;
    std::string progress;
    // Value of env.activity.Processing during the probe; the rebuild test expects 1, meaning the
    // action holds the flag while it waits.
    long long processing;
  };

  StoreFixture store_;
  base::Env& env = store_.env;
  FakeClock& clock_ = store_.clock;
  Probes probes_fns_;  // the stand-ins for the status probe, recording what they see
  std::unique_ptr<Actions> actions_;
  TempDir backups_;
  std::string folder_;
  fake::FakePodman podman_;
  fake::ScopedCwd cwd_{store_.dir.path()};  // the executable's folder is the working directory
  // Guards probes_, full_probes_ and probe_word_, which the probe lambdas may touch from the
  // action's thread.
  std::mutex mu_;
  std::vector<Probe> probes_;
  std::vector<std::string> full_probes_;  // progress message seen by each full probe
  std::string probe_word_;                // forces the server probe's answer when set
  // Runs on every server probe, after that probe's answer has been read.
  std::function<void()> probe_hook_;
  monitor::PodmanMode mode_ = monitor::PodmanMode::kNative;
};

using monitor::PodmanMode;
using State = fake::FakePodman::State;

TEST_F(ActionsTest, StartRunsItsLinesInOrderThenWaitsForTheLocalServer) {
  struct Case {
    PodmanMode mode;
    State before;
    std::vector<Command> calls;
    std::string log;
  };
  // The native case expects only StartContainer; the machine case also expects a machine stop and
  // start before the container start.
  const Case cases[] = {
      {PodmanMode::kNative,
       {"none", true, "stopped", folder_, "native"},
       {podman::StartContainer()},
       "podman runs containers on this host: the podman machine steps are skipped"},
      {PodmanMode::kMachine,
       {"stopped", true, "stopped", folder_, "machine"},
       {podman::MachineStop(), podman::MachineStart(), podman::StartContainer()},
       "podman runs containers in a podman machine: the machine steps run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    mode_ = c.mode;
    podman_.SetState(c.before);
    podman_.ClearCalls();
    probes_.clear();
    full_probes_.clear();
    // Probes happen 5 seconds apart on the fake clock, so time spent shows how many probes there
    // were.
    const auto t0 = clock_.Now();

    auto r = PostStartVM(kPost);

    EXPECT_TRUE(IsEmptyOk(r)) << ErrorOf(r);
    EXPECT_EQ(podman_.Calls(), c.calls);
    EXPECT_EQ(podman_.GetState().container, "running");
    // The container is running right after StartContainer, so the first probe answers "ok" and no
    // other probe follows.
    ASSERT_EQ(probes_.size(), 1u);
    EXPECT_EQ(probes_[0].host, "http://127.0.0.1:8000");
    EXPECT_EQ(probes_[0].progress, kStartMessage);
    EXPECT_EQ(full_probes_, std::vector<std::string>{kStartMessage});
    // One 5-second probe wait plus the one-second wait before the message is cleared: 6 seconds.
    EXPECT_EQ(clock_.Now() - t0, std::chrono::seconds(5) + kClearWait);
    EXPECT_EQ(Progress(), "");
    EXPECT_TRUE(store_.log.Contains(c.log));
  }
}

TEST_F(ActionsTest, StartFailuresAreLoggedAndEndTheAction) {
  struct Case {
    const char* name;
    fake::FakePodman::State state;
    std::string failing;  // arguments made to fail, "" for none
    std::vector<Command> calls;
    std::string error;
  };
  // Error texts carry the command line and exit status but not the fake's stderr line "Error:
  // refused".
  const Case cases[] = {
      {"machine start fails",
       {"stopped", true, "stopped", folder_, "machine"},
       "machine start",
       {podman::MachineStop(), podman::MachineStart()},
       "cmd.Wait()  failed podman machine start Error:exit status 125"},
      {"no container to start, machine",
       {"stopped", true, "none", "", "machine"},
       "",
       {podman::MachineStop(), podman::MachineStart(), podman::StartContainer()},
       "cmd.Wait()  failed podman start dorvik Error:exit status 125"},
      {"no container to start, native",
       {"none", true, "none", "", "native"},
       "",
       {podman::StartContainer()},
       "cmd.Wait()  failed podman start dorvik Error:exit status 125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode_ = c.state.host == "machine" ? PodmanMode::kMachine : PodmanMode::kNative;
    podman_.SetState(c.state);
    podman_.ClearCalls();
    // Outcomes persist across calls, so each case drops the previous one's forced failure.
    podman_.ClearOutcomes();
    // Outcomes are keyed by the arguments that follow "podman".
    if (!c.failing.empty()) podman_.SetOutcome(c.failing, 125, "", "Error: refused\n");

    auto r = PostStartVM(kPost);

    EXPECT_EQ(ErrorOf(r), c.error);
    EXPECT_EQ(podman_.Calls(), c.calls);
    // The start action logs its failure as its last log message, unlike the rebuild.
    EXPECT_EQ(store_.log.Messages().back(), c.error);
    // A failed step ends the action before any server probe.
    EXPECT_TRUE(probes_.empty());
    EXPECT_EQ(Progress(), "");
  }
}

TEST_F(ActionsTest, WaitGivesUpAfterTwentyProbesWithoutAFullProbe) {
  podman_.SetState({"stopped", true, "stopped", folder_});
  // Every probe answers "err", whatever the container state.
  probe_word_ = "err";
  const auto t0 = clock_.Now();

  auto r = PostStartVM(kPost);

  // The error text is the wait's name followed by the last probe word.
  EXPECT_EQ(ErrorOf(r), "waitingForStartingVM err");
  EXPECT_EQ(probes_.size(), 20u);
  // 20 probes × 5 s = 100 s, plus the clear wait.
  EXPECT_EQ(clock_.Now() - t0, std::chrono::seconds(100) + kClearWait);
  EXPECT_TRUE(full_probes_.empty());
  EXPECT_EQ(Progress(), "");
}

TEST_F(ActionsTest, WaitSucceedsOnTheFirstOkAfterMisses) {
  int calls = 0;
  // The word is read before the hook runs, so probe 7 still answers "certerr"; probe 8 is the
  // first "ok", giving 8 probes and 8 × 5 = 40 s.
  probe_hook_ = [&] {
    if (++calls == 7) probe_word_ = "ok";
  };
  probe_word_ = "certerr";
  const auto t0 = clock_.Now();
  // Called directly, so there is no clear wait; false means the wait succeeded.
  EXPECT_FALSE(actions_->waitingForStartingVM());
  EXPECT_EQ(probes_.size(), 8u);
  EXPECT_EQ(clock_.Now() - t0, std::chrono::seconds(40));
  // One full status probe follows the first "ok".
  EXPECT_EQ(full_probes_.size(), 1u);
}

TEST_F(ActionsTest, StopRunsItsLinesIgnoringFailuresThenProbes) {
  struct Case {
    const char* name;
    State before, after;
  };
  // The "nothing there" cases make podman stop fail in the fake, yet the action still answers OK,
  // because stop failures are ignored.
  const Case cases[] = {
      {"machine, running",
       {"running", true, "running", folder_, "machine"},
       {"stopped", true, "stopped", folder_, "machine"}},
      {"machine, nothing there",
       {"none", false, "none", "", "machine"},
       {"none", false, "none", "", "machine"}},
      {"native, running",
       {"none", true, "running", folder_, "native"},
       {"none", true, "stopped", folder_, "native"}},
      {"native, nothing there", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode_ = c.before.host == "machine" ? PodmanMode::kMachine : PodmanMode::kNative;
    podman_.SetState(c.before);
    podman_.ClearCalls();
    full_probes_.clear();
    const auto t0 = clock_.Now();

    auto r = PostStopVM(kPost);

    EXPECT_TRUE(IsEmptyOk(r)) << ErrorOf(r);
    // In machine mode the machine is stopped after the container.
    const std::vector<Command> want =
        mode_ == PodmanMode::kMachine
            ? std::vector<Command>{podman::StopContainer(), podman::MachineStop()}
            : std::vector<Command>{podman::StopContainer()};
    EXPECT_EQ(podman_.Calls(), want);
    EXPECT_EQ(podman_.GetState(), c.after);
    // No server probe here: 3 seconds of waiting before the full probe, then the clear wait.
    EXPECT_EQ(clock_.Now() - t0, std::chrono::seconds(3) + kClearWait);
    EXPECT_EQ(full_probes_, std::vector<std::string>{kStopMessage});
    EXPECT_EQ(Progress(), "");
  }
}

TEST_F(ActionsTest, RebuildWithLatestDumpRecreatesEverythingAndRecordsTheMoment) {
  struct Case {
    PodmanMode mode;
    std::string host;
    std::vector<Command> calls;
    State after;
  };
  const std::string context = store_.dir.path();
  // In native mode the rebuild stops and removes the container, builds and runs; in machine mode
  // it removes the container and the machine, then re-creates and starts the machine before
  // building, without a separate container stop.
  const Case cases[] = {
      {PodmanMode::kNative,
       "native",
       {podman::StopContainer(), podman::RemoveContainer(), podman::BuildImage(context),
        podman::RunContainer(folder_)},
       {"running", true, "running", folder_, "native"}},
      {PodmanMode::kMachine,
       "machine",
       {podman::RemoveContainer(), podman::RemoveMachine(), podman::InitMachine(4096, 64),
        podman::MachineStart(), podman::BuildImage(context), podman::RunContainer(folder_)},
       {"running", true, "running", folder_, "machine"}},
  };
  WriteLatestDump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    mode_ = c.mode;
    // Each case starts again from a running setup on the given host.
    podman_.SetUpRunning(folder_, c.host);
    podman_.ClearCalls();
    probes_.clear();

    auto r = PostBuildVM(kPost);

    EXPECT_TRUE(IsEmptyOk(r)) << ErrorOf(r);
    EXPECT_EQ(podman_.Calls(), c.calls);
    EXPECT_EQ(podman_.GetState(), c.after);
    // The built recipe equals Dockerfile(), and it is removed from the executable's folder after a
    // successful build.
    EXPECT_EQ(podman_.BuiltDockerfile(), std::string(Dockerfile()));
    EXPECT_FALSE(store_.dir.Exists("Dockerfile"));
    ASSERT_EQ(probes_.size(), 1u);
    EXPECT_EQ(probes_[0].progress, kRebuildMessage);
    EXPECT_EQ(probes_[0].processing, 1);
    // The stamp is taken after the successful probe and before the one-second clear wait.
    EXPECT_EQ(Stored().LastFALocal, base::FormatDisplay(clock_.Now() - kClearWait));
    // Processing is 1 during the probe and is back to 0 once the action returns.
    EXPECT_EQ(env.activity.Processing.load(), 0);
    EXPECT_EQ(Progress(), "");
  }
}

TEST_F(ActionsTest, RebuildFromAnotherWorkingDirectoryBuildsTheRecipeBesideTheExecutable) {
  TempDir elsewhere;
  // Only the working directory moves; the build context stays the folder the fixture treats as the
  // executable's.
  fake::ScopedCwd cwd(elsewhere.path());

  auto r = PostBuildVM(kPost);

  EXPECT_TRUE(IsEmptyOk(r)) << ErrorOf(r);
  EXPECT_EQ(podman_.Calls().back(), podman::BuildImage(store_.dir.path()));
  EXPECT_EQ(podman_.BuiltDockerfile(), std::string(Dockerfile()));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Join("Dockerfile")));
}

TEST_F(ActionsTest, RebuildWithAMachineNeedsBothSizesBeforeAnythingRuns) {
  mode_ = PodmanMode::kMachine;
  podman_.SetUpRunning(folder_, "machine");
  // Either size at zero blocks a machine rebuild; the error text names both current values.
  const std::pair<long long, long long> sizes[] = {{0, 64}, {4, 0}, {0, 0}};
  for (const auto& [memory, storage] : sizes) {
    SCOPED_TRACE(std::to_string(memory) + " GB, " + std::to_string(storage) + " GB");
    // Copies: clang 14 cannot capture structured bindings.
    ASSERT_FALSE(
        store::UpdateSettings(env, [&, memory = memory, storage = storage](store::Settings& s) {
          // Memory and storage are written together so each case checks one pair.
          s.VMMemory = memory;
          s.VMStorage = storage;
        }));
    auto r = PostBuildVM(kPost);
    EXPECT_EQ(ErrorOf(r),
              "仮想環境メモリと仮想環境ストレージを各種設定で指定してください"
              "(podman machine の作成に必要です。現在 メモリ " +
                  std::to_string(memory) + "GB, ストレージ " + std::to_string(storage) + "GB)");
    // The check happens before any podman call and before Processing or the progress message is
    // set.
    EXPECT_TRUE(podman_.Calls().empty());
    EXPECT_EQ(env.activity.Processing.load(), 0);
    EXPECT_EQ(Progress(), "");
  }
  // Without a machine the sizes mean nothing and are not asked for.
  mode_ = PodmanMode::kNative;
  // The same zero sizes from the last case are still stored here.
  podman_.SetUpRunning(folder_, "native");
  EXPECT_TRUE(IsEmptyOk(PostBuildVM(kPost)));
}

TEST_F(ActionsTest, AnUnusableBackupFolderEndsRebuildAndApplyBeforeAnythingRuns) {
  std::ofstream(backups_.Join("a file")) << "x";
  struct Case {
    std::string path;
    std::string error;
  };
  // Rejected paths: empty, relative with or without "./", containing a colon, missing, and a plain
  // file.
  const Case cases[] = {
      {"",
       "バックアップパスが設定されていません。各種設定でバックアップのフォルダを指定してください"},
      {"backups", "バックアップパスは / から始まる絶対パスで指定してください: backups"},
      {"./dump folder", "バックアップパスは / から始まる絶対パスで指定してください: ./dump folder"},
      {folder_ + ":/etc", "バックアップパスに「:」は使えません: " + folder_ + ":/etc"},
      {backups_.Join("missing"),
       "バックアップパスのフォルダがありません: " + backups_.Join("missing")},
      {backups_.Join("a file"),
       "バックアップパスがフォルダではありません: " + backups_.Join("a file")},
  };
  podman_.SetUpRunning(folder_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // CheckBackupFolder alone yields the same error that both handlers answer.
    EXPECT_EQ(CheckBackupFolder(c.path).text(), c.error);
    ASSERT_FALSE(store::UpdateSettings(env, [&](store::Settings& s) { s.Backuppath = c.path; }));
    // The rebuild and the apply both refuse before touching podman, Processing or the progress
    // message.
    for (const base::Handler& h :
         {Handler(&Actions::PostBuildVM), Handler(&Actions::PostRestoreFALocal)}) {
      EXPECT_EQ(ErrorOf(h(kPost)), c.error);
      EXPECT_TRUE(podman_.Calls().empty());
      EXPECT_EQ(env.activity.Processing.load(), 0);
      EXPECT_EQ(Progress(), "");
    }
  }
  // The running container survived every refused call.
  EXPECT_EQ(podman_.GetState().container, "running");
  EXPECT_FALSE(CheckBackupFolder(folder_));  // a blank in the path is fine
}

TEST_F(ActionsTest, RebuildWithoutLatestDumpCreatesNoContainer) {
  mode_ = PodmanMode::kMachine;
  // The machine is absent and no latest.dump exists.
  podman_.SetState({"none", false, "none", "", "machine"});
  auto r = PostBuildVM(kPost);

  EXPECT_TRUE(IsEmptyOk(r)) << ErrorOf(r);
  // The missing container and machine make both removals fail in the fake, yet the rebuild goes
  // on; it stops after the build because there is no dump to run.
  EXPECT_EQ(podman_.Calls(),
            (std::vector<Command>{podman::RemoveContainer(), podman::RemoveMachine(),
                                  podman::InitMachine(4096, 64), podman::MachineStart(),
                                  podman::BuildImage(store_.dir.path())}));
  // The machine runs and the image exists, but no container was created.
  EXPECT_EQ(podman_.GetState(), (State{"running", true, "none", "", "machine"}));
  // Without a run and a probe the stamp is not rewritten.
  EXPECT_EQ(Stored().LastFALocal, "2020/01/02 03:04:05");
  EXPECT_TRUE(probes_.empty());
  EXPECT_FALSE(store_.dir.Exists("Dockerfile"));
}

TEST_F(ActionsTest, FailingBuildAnswersTheRunnersErrorAndLeavesTheRecipe) {
  WriteLatestDump();
  // The fake fails the build with exit 125; its stderr line does not appear in the answered error.
  podman_.SetOutcome("build " + store_.dir.path() + " -t dorvik-kestrum --platform linux/amd64",
                     125, "", "Error: building at STEP \"RUN\": exit status 100\n");
  // With umask 0 the mode check below sees the permission bits exactly as requested when the
  // recipe is written.
  mode_t old = ::umask(0);
  auto r = PostBuildVM(kPost);
  ::umask(old);

  EXPECT_EQ(ErrorOf(r), "cmd.Wait()  failed podman build " + store_.dir.path() +
                            " -t dorvik-kestrum --platform linux/amd64 Error:exit status 125");
  // A failed build leaves the recipe in the executable's folder.
  ASSERT_TRUE(store_.dir.Exists("Dockerfile"));
  EXPECT_EQ(store_.dir.Read("Dockerfile"), std::string(Dockerfile()));
  struct stat st {};
  ASSERT_EQ(::stat(store_.dir.Join("Dockerfile").c_str(), &st), 0);
  // The recipe is written with mode 0666.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(podman_.Calls().back(), podman::BuildImage(store_.dir.path()));
  EXPECT_FALSE(store_.log.Contains("cmd.Wait()"));  // the rebuild does not log its errors
  EXPECT_EQ(env.activity.Processing.load(), 0);
  EXPECT_EQ(Progress(), "");
}

TEST_F(ActionsTest, RebuildEndsAtTheFirstFailingRequiredStep) {
  struct Case {
    const char* failing;
    size_t calls;
  };
  // From nothing, init is call 3 (after the container rm and machine rm) and start is call 4; the
  // count shows nothing ran after the failing step.
  const Case cases[] = {{"machine init --cpus=1 --memory=4096 --disk-size=64", 3},
                        {"machine start", 4}};
  mode_ = PodmanMode::kMachine;
  for (const auto& [failing, calls] : cases) {
    SCOPED_TRACE(failing);
    podman_.SetState({"none", false, "none", "", "machine"});
    podman_.ClearCalls();
    podman_.ClearOutcomes();
    podman_.SetOutcome(failing, 125);
    auto r = PostBuildVM(kPost);
    EXPECT_EQ(ErrorOf(r),
              std::string("cmd.Wait()  failed podman ") + failing + " Error:exit status 125");
    EXPECT_EQ(podman_.Calls().size(), calls);
    EXPECT_FALSE(store_.dir.Exists("Dockerfile"));
    EXPECT_EQ(env.activity.Processing.load(), 0);
    EXPECT_EQ(Progress(), "");
  }
}

TEST_F(ActionsTest, RebuildWhileProcessingOnlyPrintsNowProcessing) {
  // Simulates another action already holding Processing.
  env.activity.Processing.store(1);
  const std::string status_before = store_.dir.Read("status.json");
  ::testing::internal::CaptureStdout();
  auto r = PostBuildVM(kPost);
  // A busy rebuild only prints this line and answers empty OK.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Now Processing...\n");
  EXPECT_TRUE(IsEmptyOk(r));
  EXPECT_TRUE(podman_.Calls().empty());
  // Status and Processing stay as they were, so the rebuild did not take over the running action's
  // state.
  EXPECT_EQ(store_.dir.Read("status.json"), status_before);
  EXPECT_EQ(env.activity.Processing.load(), 1);
}

TEST_F(ActionsTest, ApplyLatestBackupReplacesTheContainerAndRecordsTheMoment) {
  podman_.SetUpRunning(folder_);
  WriteLatestDump();

  auto r = PostRestoreFALocal(kPost);

  EXPECT_TRUE(IsEmptyOk(r)) << ErrorOf(r);
  auto calls = podman_.Calls();
  // The apply replaces the container without rebuilding the image.
  EXPECT_EQ(calls, (std::vector<Command>{podman::StopContainer(), podman::RemoveContainer(),
                                         podman::RunContainer(folder_)}));
  ASSERT_EQ(calls.size(), 3u);
  // Index 8 is the value after "-v"; the folder holds a blank but stays one element.
  EXPECT_EQ(calls[2][8], folder_ + ":/dumps");  // the folder with a blank is one argument
  EXPECT_EQ(podman_.GetState().volume, folder_);
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].progress, kRestoreMessage);
  EXPECT_EQ(Stored().LastFALocal, base::FormatDisplay(clock_.Now() - kClearWait));
  EXPECT_EQ(Progress(), "");
}

TEST_F(ActionsTest, ApplyLatestBackupAnswersTheFailureAndKeepsLastFALocal) {
  struct Case {
    const char* name;
    bool run_fails;
    size_t probes;
    std::string error;
  };
  // A failing run ends before any probe; a server that never answers uses all 20 probes.
  const Case cases[] = {{"container cannot be created", true, 0,
                         "cmd.Wait()  failed podman run -d --name dorvik -p 8000:8000 -v " +
                             folder_ + ":/dumps -t dorvik-kestrum Error:exit status 125"},
                        {"local server never answers", false, 20, "waitingForStartingVM err"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    podman_.SetUpRunning(folder_);
    podman_.ClearOutcomes();
    probes_.clear();
    // Cleared for the run-fails case so the "err" set by the other case does not carry over.
    probe_word_ = c.run_fails ? "" : "err";
    if (c.run_fails) {
      podman_.SetOutcome(
          "run -d --name dorvik -p 8000:8000 -v " + folder_ + ":/dumps -t dorvik-kestrum", 125);
    }

    auto r = PostRestoreFALocal(kPost);

    EXPECT_EQ(ErrorOf(r), c.error);
    EXPECT_EQ(probes_.size(), c.probes);
    // Neither failure rewrites the stamp.
    EXPECT_EQ(Stored().LastFALocal, "2020/01/02 03:04:05");
    EXPECT_TRUE(full_probes_.empty());
    EXPECT_EQ(Progress(), "");
  }
}

TEST_F(ActionsTest, LastFALocalIsWrittenOverSettingsSavedMeanwhile) {
  podman_.SetUpRunning(folder_);
  // Saves other settings while the apply is waiting on its probe.
  probe_hook_ = [this] {
    ASSERT_FALSE(
        store::UpdateSettings(env, [](store::Settings& s) { s.Host = "https://changed"; }));
  };
  auto r = PostRestoreFALocal(kPost);
  EXPECT_TRUE(IsEmptyOk(r));
  // The later stamp write keeps the Host saved in the meantime, so it updates the current settings
  // rather than writing back a copy read before the wait.
  EXPECT_EQ(Stored().Host, "https://changed");
  EXPECT_EQ(Stored().LastFALocal, base::FormatDisplay(clock_.Now() - kClearWait));
}

TEST_F(ActionsTest, EveryActionIsRefusedWhileAnotherMessageIsShown) {
  // A progress message left by some other task.
  ASSERT_FALSE(store::ProgressMessage(env, "バックアップを作成中"));
  const std::pair<const char*, base::Handler> handlers[] = {
      {"start", Handler(&Actions::PostStartVM)},
      {"stop", Handler(&Actions::PostStopVM)},
      {"rebuild", Handler(&Actions::PostBuildVM)},
      {"apply", Handler(&Actions::PostRestoreFALocal)}};
  for (const auto& [name, handler] : handlers) {
    SCOPED_TRACE(name);
    auto r = handler(kPost);
    // Every action answers the same refusal text and leaves the other task's message in place.
    EXPECT_EQ(ErrorOf(r), "すでに起動中です。");
    EXPECT_EQ(Progress(), "バックアップを作成中");
  }
  EXPECT_TRUE(podman_.Calls().empty());
  // No action set Processing while refusing.
  EXPECT_EQ(env.activity.Processing.load(), 0);
}

TEST_F(ActionsTest, SecondActionWhileOneRunsIsRefusedAndRunsNothing) {
  // Start from a stopped container, so the first probe answers "ok" and only one probe happens;
  // in_wait is therefore set only once.
  podman_.SetState({"stopped", true, "stopped", folder_});
  std::promise<void> in_wait, release;
  auto released = release.get_future().share();
  // Holds the first start inside its probe until release is set.
  probe_hook_ = [&] {
    in_wait.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [this] { return PostStartVM(kPost); });
  // From here on the first action holds Processing and shows its start message.
  in_wait.get_future().wait();
  const size_t calls = podman_.Calls().size();

  for (const base::Handler& h :
       {Handler(&Actions::PostBuildVM), Handler(&Actions::PostRestoreFALocal),
        Handler(&Actions::PostStopVM), Handler(&Actions::PostStartVM)}) {
    // Every action, including a second start, is refused with the busy text.
    EXPECT_EQ(ErrorOf(h(kPost)), "すでに起動中です。");
  }
  // The refused calls added no podman calls.
  EXPECT_EQ(podman_.Calls().size(), calls);
  EXPECT_EQ(Progress(), kStartMessage);

  release.set_value();
  // Once released, the first start finishes normally and clears its message.
  EXPECT_TRUE(IsEmptyOk(first.get()));
  EXPECT_EQ(Progress(), "");
}

TEST_F(ActionsTest, AFaultStillDropsProcessingAndClearsTheMessage) {
  // With settings.json missing, reading settings throws base::Fault.
  std::filesystem::remove(store_.dir.Join("settings.json"));
  for (const base::Handler& h :
       {Handler(&Actions::PostBuildVM), Handler(&Actions::PostRestoreFALocal)}) {
    // The fault still reaches the caller, yet Processing is dropped and the message cleared.
    EXPECT_THROW(h(kPost), base::Fault);
    EXPECT_EQ(env.activity.Processing.load(), 0);
    EXPECT_EQ(Progress(), "");
  }
  EXPECT_TRUE(podman_.Calls().empty());
}

TEST(MonitorProbesTest, BindsTheStatusProbe) {
  testing_support::TestEnv test;
  // The real bindings, not the fixture's lambdas.
  const Probes probes = MonitorProbes(test.env);
  ASSERT_TRUE(probes.checkServer);
  ASSERT_TRUE(probes.CheckStatus);
  ASSERT_TRUE(probes.podmanMode);
  // Nothing listens on port 1 of the loopback: the probe's word for a refused connection.
  store::Settings s;
  EXPECT_EQ(probes.checkServer("http://127.0.0.1:1", s), "err");
}

class AutoUpdateTest : public ActionsTest {
 protected:
  // Writes only LastFALocal, keeping the other settings saved by SetUp.
  void SetLastFALocal(const std::string& text) {
    ASSERT_FALSE(store::UpdateSettings(env, [&](store::Settings& s) { s.LastFALocal = text; }));
  }
  // Runs one automatic check; gives its standard output and whether it rebuilt.
  std::pair<std::string, bool> Check() {
    // Cleared so the check below sees only calls made by this run.
    podman_.ClearCalls();
    ::testing::internal::CaptureStdout();
    actions_->AutoFalocalUpdate();
    std::string out = ::testing::internal::GetCapturedStdout();
    bool rebuilt = false;
    // c[0] is the program and c[1] the subcommand; any build call counts as a rebuild.
    for (const auto& c : podman_.Calls()) rebuilt = rebuilt || c[1] == "build";
    return {out, rebuilt};
  }
  static constexpr auto kDay = std::chrono::hours(24);
};

TEST_F(AutoUpdateTest, RebuildsAtFourteenDaysReadingTheStampAsUtc) {
  // A zone west of UTC: read as local time, the exact 14-day stamp would look 5 h younger.
  base::SetFixedZone(-5 * 3600);
  // Reading the stamp as local time would shift it by 5 hours, so the exact 14-day case would fall
  // short.
  const auto now = clock_.Now();
  struct Case {
    const char* name;
    std::string last;
    bool rebuild;
  };
  // Empty prints Skip and does nothing; one second short of 14 days does not rebuild; exactly 14
  // days does; the other layout also rebuilds.
  const Case cases[] = {
      {"empty", "", false},
      {"a second short of 14 days", UtcDisplay(now - 14 * kDay + std::chrono::seconds(1)), false},
      {"exactly 14.0 days", UtcDisplay(now - 14 * kDay), true},
      {"another layout", "2023-11-01 09:00:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, so lastUpdate starts empty and an earlier case's rebuild does not
    // hold this one back.
    NewActions();
    SetLastFALocal(c.last);
    // The rebuild moves the fake clock, so the check's start time is captured first.
    const auto at = clock_.Now();
    auto [out, rebuilt] = Check();
    EXPECT_EQ(out, c.last.empty() ? "AutoFalocalUpdate Check...\nAutoFalocalUpdate Skip\n"
                                  : "AutoFalocalUpdate Check...\n");
    EXPECT_EQ(rebuilt, c.rebuild);
    // lastUpdate is set only when a rebuild is started, and to the time the check began.
    EXPECT_EQ(actions_->lastUpdate().has_value(), c.rebuild);
    if (c.rebuild) {
      EXPECT_EQ(*actions_->lastUpdate(), at);
    }
  }
  EXPECT_EQ(Progress(), "");
}

TEST_F(AutoUpdateTest, RebuildsAtMostOncePerDay) {
  // An unreadable stamp leads to a rebuild.
  SetLastFALocal("not a time");
  const auto t0 = clock_.Now();
  EXPECT_TRUE(Check().second);
  EXPECT_EQ(actions_->lastUpdate(), t0);

  // The rebuild advanced the clock, so the step is computed back to exactly one day after t0.
  clock_.Advance(t0 + kDay - clock_.Now());  // exactly 1.0 day since the automatic rebuild
  // Exactly one day since the last automatic rebuild is not yet enough.
  EXPECT_FALSE(Check().second);
  EXPECT_EQ(actions_->lastUpdate(), t0);

  // One second past a day allows the next rebuild, which records its own start time.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Check().second);
  EXPECT_EQ(actions_->lastUpdate(), t0 + kDay + std::chrono::seconds(1));
}

TEST_F(AutoUpdateTest, LastUpdateIsSetEvenWhenTheRebuildIsRefused) {
  SetLastFALocal("2000/01/01 00:00:00");
  // A message left by another task makes the rebuild refuse.
  ASSERT_FALSE(store::ProgressMessage(env, "バックアップを作成中"));
  auto [out, rebuilt] = Check();
  EXPECT_FALSE(rebuilt);
  EXPECT_TRUE(podman_.Calls().empty());
  // lastUpdate is still stamped, so the once-per-day limit counts this refused attempt.
  EXPECT_EQ(actions_->lastUpdate(), clock_.Now());
}

}  // namespace
}  // namespace vm
