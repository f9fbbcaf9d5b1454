/*
 * Tests the podman command builders and, through the runner, the fake podman they drive. The first
 * group checks each builder's exact argument list, that a folder always stays one argument, and
 * each command's time limit. The rest runs commands with runCommand against the fake and compares
 * its State after each step: machine, image present, container, volume, and host kind. They also
 * cover how a native host refuses machine commands, how refusals leave the state unchanged, how
 * configured outcomes play their output, how the podman mode is detected, and the container
 * listing check.
 */
#include "vm/podman.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/podman/fake_commands.h"
#include "monitor/monitor.h"
#include "support/testing.h"
#include "vm/runner.h"

namespace vm {
namespace {

using testing_support::StoreFixture;
using testing_support::TempDir;
using State = fake::FakePodman::State;

TEST(PodmanLinesTest, EachLineIsTheExactCommand) {
  const std::pair<Command, std::string> cases[] = {
      {podman::MachineStop(), "podman machine stop"},
      {podman::MachineStart(), "podman machine start"},
      {podman::StartContainer(), "podman start dorvik"},
      {podman::StopContainer(), "podman stop dorvik"},
      {podman::RemoveContainer(), "podman rm dorvik"},
      {podman::RemoveMachine(), "podman machine rm podman-machine-default --force"},
      {podman::InitMachine(4 * 1024, 64),
       "podman machine init --cpus=1 --memory=4096 --disk-size=64"},
      {podman::BuildImage("/opt/dorvik"),
       "podman build /opt/dorvik -t dorvik-kestrum --platform linux/amd64"},
      {podman::RunContainer("/srv/dumps"),
       "podman run -d --name dorvik -p 8000:8000 -v /srv/dumps:/dumps -t dorvik-kestrum"},
  };
  for (const auto& [command, line] : cases) {
    // CommandLine joins the elements with blanks after "podman".
    EXPECT_EQ(CommandLine(command), line);
    // No element is empty or carries a blank of its own: the text splits back exactly.
    for (const auto& arg : command)
      EXPECT_TRUE(!arg.empty() && arg.find(' ') == std::string::npos) << line;
  }
}

TEST(PodmanLinesTest, FoldersAreOneArgumentWhateverTheyHold) {
  // A path holding blanks and option-like text.
  const std::string folder = "/home/clinic/My Backups/--rm -v /";
  Command run = podman::RunContainer(folder);
  // RunContainer has 11 elements with the mount value at index 8; BuildImage has 7 with the
  // context at index 2.
  ASSERT_EQ(run.size(), 11u);
  EXPECT_EQ(run[7], "-v");
  EXPECT_EQ(run[8], folder + ":/dumps");
  Command build = podman::BuildImage("/home/clinic/Dorvik app");
  ASSERT_EQ(build.size(), 7u);
  EXPECT_EQ(build[2], "/home/clinic/Dorvik app");
}

TEST(PodmanLinesTest, EveryLineHasItsTimeLimit) {
  using std::chrono::minutes;
  // Container start, stop and rm get 2 minutes; run and the machine start, stop and rm get 5;
  // build and init get 60.
  const std::pair<Command, std::chrono::milliseconds> cases[] = {
      {podman::StartContainer(), minutes(2)},
      {podman::StopContainer(), minutes(2)},
      {podman::RemoveContainer(), minutes(2)},
      {podman::RunContainer("/srv/dumps"), minutes(5)},
      {podman::BuildImage("/opt/dorvik"), minutes(60)},
      {podman::MachineStart(), minutes(5)},
      {podman::MachineStop(), minutes(5)},
      {podman::RemoveMachine(), minutes(5)},
      {podman::InitMachine(4096, 64), minutes(60)},
  };
  for (const auto& [line, limit] : cases)
    EXPECT_EQ(podman::LimitOf(line), limit) << CommandLine(line);
  // The container listing used by the monitor has its own 10-second limit.
  EXPECT_EQ(monitor::kListingLimit, std::chrono::seconds(10));
}

class PodmanFakeTest : public ::testing::Test {
 protected:
  StoreFixture store_;
  base::Env& env = store_.env;
  fake::FakePodman podman_;
  std::vector<std::string> sent_;
  // Collects every piece of output the runner passes on, from stdout and stderr alike.
  LogSink sink_ = [this](std::string_view t) { sent_.emplace_back(t); };
};

TEST_F(PodmanFakeTest, LinesRunThroughTheRunnerDriveTheWholeLifecycle) {
  TempDir backups;
  std::filesystem::create_directory(backups.Join("a folder"));
  const std::string folder = backups.Join("a folder");
  // The fake reads the recipe from the build context, as BuiltDockerfile shows below.
  store_.dir.Write("Dockerfile", "FROM ubuntu:22.04\n");
  fake::ScopedCwd cwd(store_.dir.path());

  podman_.SetState({"none", false, "none", "", "machine"});

  const Command steps[] = {
      podman::InitMachine(2048, 20), podman::MachineStart(),  podman::BuildImage(store_.dir.path()),
      podman::RunContainer(folder),  podman::StopContainer(), podman::StartContainer(),
      podman::MachineStop(),         podman::MachineStart(),  podman::StopContainer(),
      podman::RemoveContainer(),     podman::RemoveMachine()};
  const std::string m = "machine";
  // after[i] is the state once steps[i] has run: init leaves a stopped machine, a machine stop
  // also stops the container, a machine start does not restart it, stopping an already stopped
  // container succeeds, and rm clears the container and its volume.
  const State after[] = {
      {"stopped", false, "none", "", m},       {"running", false, "none", "", m},
      {"running", true, "none", "", m},        {"running", true, "running", folder, m},
      {"running", true, "stopped", folder, m}, {"running", true, "running", folder, m},
      {"stopped", true, "stopped", folder, m}, {"running", true, "stopped", folder, m},
      {"running", true, "stopped", folder, m}, {"running", true, "none", "", m},
      {"none", false, "none", "", m}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(CommandLine(steps[i]));
    base::Error err = runCommand(env, steps[i], sink_);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(podman_.GetState(), after[i]);
  }
  // The folder with a blank reached podman as one argument.
  auto calls = podman_.Calls();
  ASSERT_EQ(calls.size(), std::size(steps));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], steps[i]);
  // Index 3 is the run step, and index 8 is its mount value.
  EXPECT_EQ(calls[3][8], folder + ":/dumps");
  EXPECT_EQ(podman_.BuiltDockerfile(), "FROM ubuntu:22.04\n");
}

TEST_F(PodmanFakeTest, ANativeHostRunsContainersWithoutAMachineAndRefusesMachineCommands) {
  TempDir backups;
  store_.dir.Write("Dockerfile", "FROM ubuntu:22.04\n");
  const Command steps[] = {podman::BuildImage(store_.dir.path()),
                           podman::RunContainer(backups.path()),
                           podman::StopContainer(),
                           podman::StartContainer(),
                           podman::StopContainer(),
                           podman::RemoveContainer()};
  // In native mode the machine field stays "none" throughout.
  const State after[] = {{"none", true, "none", ""},
                         {"none", true, "running", backups.path()},
                         {"none", true, "stopped", backups.path()},
                         {"none", true, "running", backups.path()},
                         {"none", true, "stopped", backups.path()},
                         {"none", true, "none", ""}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(CommandLine(steps[i]));
    base::Error err = runCommand(env, steps[i], sink_);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(podman_.GetState(), after[i]);
  }
  // As for root on Linux: every machine command is refused, and nothing changes.
  podman_.SetUpRunning(backups.path());
  for (const Command& c : {podman::MachineStop(), podman::MachineStart(), podman::RemoveMachine(),
                           podman::InitMachine(1024, 10)}) {
    SCOPED_TRACE(CommandLine(c));
    base::Error err = runCommand(env, c, sink_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "cmd.Wait()  failed " + CommandLine(c) + " Error:exit status 125");
    EXPECT_EQ(podman_.GetState(), (State{"running", true, "running", backups.path()}));
  }
  // The fake's stderr line lands in the store folder's console.log.
  EXPECT_NE(store_.dir.Read("console.log")
                .find("Error: cannot run command \"podman machine stop\" as root"),
            std::string::npos);
}

TEST_F(PodmanFakeTest, RunTakesARelativeSourceForAVolumeNameAsPodmanDoes) {
  podman_.SetState({"none", true, "none", ""});
  // The fake accepts a relative source as a volume name, so only the actions' own folder check
  // rejects it.
  EXPECT_FALSE(runCommand(env, podman::RunContainer("backups"), sink_));
  EXPECT_EQ(podman_.GetState().volume, "backups");
}

TEST(PodmanModeTest, DetectsNativeAndMachineHostsFromTheFake) {
  StoreFixture store;
  base::Env& env = store.env;
  fake::FakePodman podman;
  struct Case {
    const char* name;
    State state;
    monitor::PodmanMode mode;
  };
  // A machine counts only when one exists, running or stopped; with none, the mode is native.
  const Case cases[] = {
      {"native", {}, monitor::PodmanMode::kNative},
      {"machine running",
       {"running", true, "running", "", "machine"},
       monitor::PodmanMode::kMachine},
      // The service is unreachable; the default connection still names the machine.
      {"machine stopped",
       {"stopped", true, "stopped", "", "machine"},
       monitor::PodmanMode::kMachine},
      // Nothing to connect to and no machine: the machine steps cannot help.
      {"no machine yet", {"none", false, "none", "", "machine"}, monitor::PodmanMode::kNative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    podman.SetState(c.state);
    EXPECT_EQ(monitor::DetectPodmanMode(env), c.mode);
    // KnownPodmanMode gives back the mode found by the last detection.
    EXPECT_EQ(monitor::KnownPodmanMode(), c.mode);
  }
  // A program that cannot be started gives kUnknown.
  env.programs.podman = "dorvik-no-such-podman";
  EXPECT_EQ(monitor::DetectPodmanMode(env), monitor::PodmanMode::kUnknown);
  EXPECT_EQ(monitor::PodmanModeWord(monitor::PodmanMode::kNative), "native");
  EXPECT_EQ(monitor::PodmanModeWord(monitor::PodmanMode::kMachine), "machine");
  EXPECT_EQ(monitor::PodmanModeWord(monitor::PodmanMode::kUnknown), "");
}

TEST_F(PodmanFakeTest, RefusalsFailWithTheRunnersErrorAndChangeNothing) {
  struct Case {
    const char* name;
    State before;
    Command command;
    std::string error_status;
  };
  TempDir backups;
  const std::string m = "machine";
  // Most refusals exit 125; rm of a running container exits 2 and rm of a missing one exits 1.
  const Case cases[] = {
      {"start without a machine",
       {"none", false, "none", "", m},
       podman::MachineStart(),
       "exit status 125"},
      {"init over an existing machine",
       {"stopped", false, "none", "", m},
       podman::InitMachine(1024, 10),
       "exit status 125"},
      {"container while the machine is stopped",
       {"stopped", true, "stopped", backups.path(), m},
       podman::StartContainer(),
       "exit status 125"},
      {"build without a recipe in the context folder",
       {"running", false, "none", ""},
       podman::BuildImage(backups.path()),
       "exit status 125"},
      {"run without the image",
       {"running", false, "none", ""},
       podman::RunContainer(backups.path()),
       "exit status 125"},
      {"run over an existing container",
       {"running", true, "stopped", backups.path()},
       podman::RunContainer(backups.path()),
       "exit status 125"},
      {"run with a missing backup folder",
       {"running", true, "none", ""},
       podman::RunContainer(backups.Join("missing")),
       "exit status 125"},
      {"rm of a running container",
       {"running", true, "running", backups.path()},
       podman::RemoveContainer(),
       "exit status 2"},
      {"rm of a missing container", {}, podman::RemoveContainer(), "exit status 1"},
      {"stop of a missing container", {}, podman::StopContainer(), "exit status 125"},
      {"start of a missing container", {}, podman::StartContainer(), "exit status 125"},
      {"a source with a second colon",
       {"none", true, "none", ""},
       podman::RunContainer(backups.path() + ":/x"),
       "exit status 125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    podman_.SetState(c.before);
    base::Error err = runCommand(env, c.command, sink_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(),
              "cmd.Wait()  failed " + CommandLine(c.command) + " Error:" + c.error_status);
    // No refusal changed the fake's state.
    EXPECT_EQ(podman_.GetState(), c.before);
  }
  // The refusals also wrote their stderr to console.log.
  EXPECT_NE(store_.dir.Read("console.log").find("Error: "), std::string::npos);
}

TEST_F(PodmanFakeTest, ConfiguredOutcomesPlayTheirStreamsAndStatus) {
  podman_.SetState({"stopped", false, "none", "", "machine"});
  // A configured outcome with status 0 plays both streams and still applies the normal state
  // change.
  podman_.SetOutcome("machine start", 0, "out text\n", "err text\n");
  EXPECT_FALSE(runCommand(env, podman::MachineStart(), sink_));
  std::string all;
  for (const auto& t : sent_) all += t;
  EXPECT_NE(all.find("out text\n"), std::string::npos);
  EXPECT_NE(all.find("err text\n"), std::string::npos);
  EXPECT_EQ(podman_.GetState().machine, "running");

  // A nonzero configured status fails the command, keeps the state, and carries that status into
  // the error.
  podman_.SetOutcome("machine stop", 7, "", "no way\n");
  base::Error err = runCommand(env, podman::MachineStop(), sink_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cmd.Wait()  failed podman machine stop Error:exit status 7");
  EXPECT_EQ(podman_.GetState().machine, "running");
}

TEST_F(PodmanFakeTest, ListingShowsTheImageOnlyWhileTheContainerRuns) {
  TempDir backups;
  podman_.SetUpRunning(backups.path());
  // checkVM answers "ok" only while the container runs; a stopped container gives "err" even with
  // the machine running.
  EXPECT_EQ(monitor::checkVM(env), "ok");
  podman_.SetState({"running", true, "stopped", backups.path()});
  EXPECT_EQ(monitor::checkVM(env), "err");
}

}  // namespace
}  // namespace vm
