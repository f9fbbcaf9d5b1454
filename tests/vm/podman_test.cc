#include "vm/podman.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/podman/fake_commands.h"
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
      {podman::BuildImage(), "podman build . -t dorvik-kestrum --platform linux/amd64"},
      {podman::RunContainer("/srv/dumps"),
       "podman run -d --name dorvik -p 8000:8000 -v /srv/dumps:/dumps -t dorvik-kestrum"},
  };
  for (const auto& [command, line] : cases) {
    EXPECT_EQ(CommandLine(command), line);
    // No element is empty or carries a blank of its own: the text splits back exactly.
    for (const auto& arg : command) {
      EXPECT_TRUE(!arg.empty() && arg.find(' ') == std::string::npos) << line;
    }
  }
}

TEST(PodmanLinesTest, BackupFolderIsOneArgumentWhateverItHolds) {
  const std::string folder = "/home/clinic/My Backups/--rm -v /:/host";
  Command run = podman::RunContainer(folder);
  ASSERT_EQ(run.size(), 11u);
  EXPECT_EQ(run[7], "-v");
  EXPECT_EQ(run[8], folder + ":/dumps");
}

class PodmanFakeTest : public ::testing::Test {
 protected:
  StoreFixture store_;
  fake::FakePodman podman_;
  std::vector<std::string> sent_;
  LogSink sink_ = [this](std::string_view t) { sent_.emplace_back(t); };
};

TEST_F(PodmanFakeTest, LinesRunThroughTheRunnerDriveTheWholeLifecycle) {
  TempDir backups;
  std::filesystem::create_directory(backups.Join("a folder"));
  const std::string folder = backups.Join("a folder");
  store_.dir.Write("Dockerfile", "FROM ubuntu:22.04\n");
  fake::ScopedCwd cwd(store_.dir.path());

  const Command steps[] = {
      podman::InitMachine(2048, 20), podman::MachineStart(),  podman::BuildImage(),
      podman::RunContainer(folder),  podman::StopContainer(), podman::StartContainer(),
      podman::MachineStop(),         podman::MachineStart(),  podman::StopContainer(),
      podman::RemoveContainer(),     podman::RemoveMachine()};
  const State after[] = {{"stopped", false, "none", ""},       {"running", false, "none", ""},
                         {"running", true, "none", ""},        {"running", true, "running", folder},
                         {"running", true, "stopped", folder}, {"running", true, "running", folder},
                         {"stopped", true, "stopped", folder}, {"running", true, "stopped", folder},
                         {"running", true, "stopped", folder}, {"running", true, "none", ""},
                         {"none", false, "none", ""}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(CommandLine(steps[i]));
    base::Error err = runCommand(steps[i], sink_);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(podman_.GetState(), after[i]);
  }
  // The folder with a blank reached podman as one argument.
  auto calls = podman_.Calls();
  ASSERT_EQ(calls.size(), std::size(steps));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], steps[i]);
  EXPECT_EQ(calls[3][8], folder + ":/dumps");
  EXPECT_EQ(podman_.BuiltDockerfile(), "FROM ubuntu:22.04\n");
}

TEST_F(PodmanFakeTest, RefusalsFailWithTheRunnersErrorAndChangeNothing) {
  struct Case {
    const char* name;
    State before;
    Command command;
    std::string error_status;
  };
  TempDir backups;
  const Case cases[] = {
      {"start without a machine", {}, podman::MachineStart(), "exit status 125"},
      {"init over an existing machine",
       {"stopped", false, "none", ""},
       podman::InitMachine(1024, 10),
       "exit status 125"},
      {"container while the machine is stopped",
       {"stopped", true, "stopped", backups.path()},
       podman::StartContainer(),
       "exit status 125"},
      {"build without a recipe in the working directory",
       {"running", false, "none", ""},
       podman::BuildImage(),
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    podman_.SetState(c.before);
    base::Error err = runCommand(c.command, sink_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(),
              "cmd.Wait()  failed " + CommandLine(c.command) + " Error:" + c.error_status);
    EXPECT_EQ(podman_.GetState(), c.before);
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_NE(store_.dir.Read("console.log").find("Error: "), std::string::npos);
}

TEST_F(PodmanFakeTest, ConfiguredOutcomesPlayTheirStreamsAndStatus) {
  podman_.SetState({"stopped", false, "none", ""});
  podman_.SetOutcome("machine start", 0, "out text\n", "err text\n");
  EXPECT_FALSE(runCommand(podman::MachineStart(), sink_));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].starts_with("out text\n"));
  EXPECT_TRUE(sent_[0].ends_with("err text\n"));
  EXPECT_EQ(podman_.GetState().machine, "running");

  podman_.SetOutcome("machine stop", 7, "", "no way\n");
  base::Error err = runCommand(podman::MachineStop(), sink_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cmd.Wait()  failed podman machine stop Error:exit status 7");
  EXPECT_EQ(podman_.GetState().machine, "running");
}

TEST_F(PodmanFakeTest, ListingShowsTheImageOnlyWhileTheContainerRuns) {
  TempDir backups;
  podman_.SetUpRunning(backups.path());
  EXPECT_FALSE(runCommand({"podman", "ps"}, sink_));
  podman_.SetState({"running", true, "stopped", backups.path()});
  EXPECT_FALSE(runCommand({"podman", "ps"}, sink_));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_NE(sent_[0].find("dorvik-kestrum:latest"), std::string::npos);
  EXPECT_EQ(sent_[1].find("dorvik-kestrum:latest"), std::string::npos);
}

}  // namespace
}  // namespace vm
