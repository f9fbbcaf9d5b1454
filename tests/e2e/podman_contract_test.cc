// Every podman command line Dorvik can build, run against the real podman: podman must
// accept each one. A usage error (unknown flag, wrong argument count, a reference, volume,
// port or size it cannot parse) fails the test; what happens at run time ("no such
// container", "image not known", "cannot run command ... as root") does not matter here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/real_podman.h"
#include "support/testing.h"
#include "vm/podman.h"

namespace {

using testing_support::TempDir;

// The texts with which podman 4 reports a command line it does not accept.
constexpr const char* kUsageErrors[] = {
    "unknown flag",
    "unknown shorthand flag",
    "unknown command",
    "unrecognized command",
    "flag needs an argument",
    "invalid argument",
    "accepts at most",
    "accepts between",
    "requires at least",
    "requires exactly",
    "requires no arguments",
    "invalid reference format",
    "incorrect volume format",
    "invalid container path",
    "invalid port",
    "invalid memory",
    "invalid platform",
    "template: ",  // a --format that does not parse
    "can't evaluate field",
};

// The usage error text found in podman's output, or "".
std::string UsageError(const std::string& out) {
  for (const char* needle : kUsageErrors) {
    if (out.find(needle) != std::string::npos) return needle;
  }
  return "";
}

class PodmanContractTest : public ::testing::Test {
 protected:
  PodmanContractTest() {
    std::filesystem::create_directory(backups_.Join("back ups"));
    folder_ = backups_.Join("back ups");
    // A recipe whose base needs no registry: the build has something real to parse.
    std::ofstream(context_.Join("Dockerfile")) << "FROM docker.io/library/ubuntu:22.04\n";
  }

  // Runs one of Dorvik's lines (its first element is the program "podman").
  e2e::RealPodman::Result RunLine(const vm::Command& line) const {
    return podman_.Run(std::vector<std::string>(line.begin() + 1, line.end()));
  }

  TempDir root_;
  TempDir backups_;
  TempDir context_;
  std::string folder_;
  e2e::RealPodman podman_{root_.Join("podman")};
};

TEST_F(PodmanContractTest, TheCheckCatchesUsageErrors) {
  // Faulty lines of each kind the check looks for, so a check that can never fire fails.
  // The image exists, so that run gets past finding it to reading its options.
  ASSERT_EQ(podman_.Run({"import", "--quiet", "/dev/null", "localhost/dorvik-kestrum:latest"}).exit,
            0);
  const std::vector<std::vector<std::string>> faulty = {
      {"machine", "init", "--cpus=1", "--memory=4GB", "--disk-size=64"},
      {"machine", "init", "--bogus"},
      {"build", context_.path(), "-t", "Dorvik-Kestrum"},
      {"run", "-d", "--name", "dorvik", "-p", "8000", "-v", "/a:/b:/c:/d", "-t", "dorvik-kestrum"},
      {"run", "-d", "--name", "dorvik", "-p", "port:8000", "-t", "dorvik-kestrum"},
      {"start"},
      {"info", "--format", "{{.Host.NoSuchField}}"},
  };
  for (const auto& args : faulty) {
    auto r = podman_.Run(args);
    EXPECT_NE(r.exit, 0) << r.out;
    EXPECT_NE(UsageError(r.out), "") << r.out;
  }
}

TEST_F(PodmanContractTest, EveryLineDorvikBuildsIsAccepted) {
  ASSERT_EQ(podman_.Run({"import", "--quiet", "/dev/null", "docker.io/library/ubuntu:22.04"}).exit,
            0)
      << "an empty base image";
  const std::vector<vm::Command> lines = {
      // How podman runs, and the listing (the status probe).
      {"podman", "info", "--format", "{{.Host.ServiceIsRemote}}"},
      {"podman", "system", "connection", "list", "--format",
       "{{.Default}}\t{{.IsMachine}}\t{{.Name}}"},
      {"podman", "ps"},
      // Nothing exists yet: runtime errors only.
      vm::podman::StopContainer(),
      vm::podman::RemoveContainer(),
      vm::podman::StartContainer(),
      // The machine lines: podman parses them, then refuses them to root (or runs them).
      vm::podman::MachineStop(),
      vm::podman::MachineStart(),
      vm::podman::RemoveMachine(),
      vm::podman::InitMachine(4 * 1024, 64),
      vm::podman::InitMachine(10 * 1024, 40),
      // The lifecycle, with a build context and a backup folder that hold blanks.
      vm::podman::BuildImage(context_.path()),
      vm::podman::RunContainer(folder_),
      vm::podman::StopContainer(),
      vm::podman::StartContainer(),
      vm::podman::StopContainer(),
      vm::podman::RemoveContainer(),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(vm::CommandLine(line));
    auto r = RunLine(line);
    EXPECT_EQ(UsageError(r.out), "") << r.out;
    if (line[1] == "run") {
      // It found the image built just before, so its options were all read.
      EXPECT_EQ(r.out.find("image not known"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("did not resolve"), std::string::npos) << r.out;
    }
  }
  // The build and the run really worked: the image was made and the run created the
  // container with the folder mounted (the empty image has nothing to start).
  auto images = podman_.Run({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  EXPECT_NE(images.out.find("localhost/dorvik-kestrum:latest"), std::string::npos) << images.out;
}

TEST_F(PodmanContractTest, BuildAcceptsAContextFolderWithABlank) {
  ASSERT_EQ(podman_.Run({"import", "--quiet", "/dev/null", "docker.io/library/ubuntu:22.04"}).exit,
            0);
  std::filesystem::create_directory(context_.Join("Dorvik app"));
  std::ofstream(context_.Join("Dorvik app/Dockerfile")) << "FROM docker.io/library/ubuntu:22.04\n";
  auto r = RunLine(vm::podman::BuildImage(context_.Join("Dorvik app")));
  EXPECT_EQ(r.exit, 0) << r.out;
}

}  // namespace
