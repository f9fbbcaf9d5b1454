// The local first-aid environment end to end against the real podman: the real binary
// rebuilds the image from its own recipe (on a small base made of host files, with stubs for
// the package tools and a stub server program), starts the container with the backup folder
// mounted at /dumps, waits for the server on port 8000, and then stops, starts and rebuilds
// it again from another working directory. Figures of the rebuild are printed (bench/README).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "e2e/process.h"
#include "e2e/real_podman.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

constexpr const char* kDump = "PGDMP dump of the e2e clinic";

class PodmanE2eTest : public ::testing::Test {
 protected:
  PodmanE2eTest() {
    std::filesystem::create_directory(backups_.Join("back ups"));
    folder_ = backups_.Join("back ups");
    std::ofstream(folder_ + "/latest.dump") << kDump;
    base::Json settings = {{"falocal", "http://127.0.0.1:8000"},
                           {"backuppath", folder_},
                           {"fatype", "falocal"},
                           // With podman on this host the sizes mean nothing: left unset.
                           {"vmmemory", 0},
                           {"vmstorage", 0},
                           {"dorvikmode", "normal"}};
    app_.Write("settings.json", settings.dump() + "\n");
  }

  static base::Json Status() {
    auto a = e2e::Http("GET", "/status");
    base::Json j = base::Json::parse(a.body, nullptr, false);
    return j.is_object() ? j : base::Json::object();
  }
  // Runs an action and gives its answer, with the time it took.
  static std::pair<e2e::Answer, double> Action(const std::string& name) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = e2e::Http("POST", "/action/" + name, "", "", 10min);
    return {a, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }
  std::string ContainerList() const { return podman_.Run({"ps"}).out; }
  std::string ConsoleLogTail(const TempDir& dir) const {
    std::string log = dir.Read("console.log");
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  TempDir root_;
  TempDir app_;        // the executable's folder
  TempDir elsewhere_;  // another working directory
  TempDir backups_;
  std::string folder_;
  e2e::RealPodman podman_{root_.Join("podman")};
};

TEST_F(PodmanE2eTest, RebuildStartStopAndRebuildFromAnotherWorkingDirectory) {
  ASSERT_EQ(podman_.ImportStubBase(STUB_SERVER_BINARY), "");

  {
    e2e::Process dorvik(app_);
    ASSERT_TRUE(e2e::WaitForServer());

    // Rebuild: image from the embedded recipe, container with the backup folder, first start
    // restores latest.dump, the local server answers.
    auto [built, seconds] = Action("buildvm");
    ASSERT_EQ(built.status, 200) << built.body << "\n" << ConsoleLogTail(app_);
    EXPECT_EQ(built.body, "");
    std::printf("rebuild to the local server answering \"ok\": %.1f s\n", seconds);
    EXPECT_FALSE(app_.Exists("Dockerfile"));
    EXPECT_NE(app_.Read("console.log").find("Successfully tagged localhost/dorvik-kestrum:latest"),
              std::string::npos);
    EXPECT_NE(
        app_.Read("console.log")
            .find("podman runs containers on this host: the podman machine steps are skipped"),
        std::string::npos);

    auto mounts = podman_.Run(
        {"inspect", "--format", "{{range .Mounts}}{{.Source}}>{{.Destination}}{{end}}", "dorvik"});
    EXPECT_EQ(mounts.out, folder_ + ">/dumps\n");
    auto restored = podman_.Run({"exec", "dorvik", "cat", "/var/tmp/restored"});
    EXPECT_EQ(restored.out, kDump);

    auto local = e2e::Http("GET", "/dorvik/status?dorvikmode=normal", "", "", 10s, 8000);
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.body, "[]");
    base::Json status = Status();
    EXPECT_EQ(status.value("falocal_status", ""), "ok");
    EXPECT_EQ(status.value("vm_status", ""), "ok");
    EXPECT_EQ(status.value("podman_mode", ""), "native");
    EXPECT_NE(ContainerList().find("localhost/dorvik-kestrum:latest"), std::string::npos);
    base::Json settings = base::Json::parse(app_.Read("settings.json"));
    EXPECT_NE(settings.value("lastfalocal", ""), "");

    // Stop, then start: the same container, its data kept.
    auto [stopped, stop_seconds] = Action("stopvm");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(ContainerList().find("dorvik-kestrum"), std::string::npos);
    status = Status();
    EXPECT_EQ(status.value("vm_status", ""), "err");
    EXPECT_EQ(status.value("falocal_status", ""), "err");

    auto [started, start_seconds] = Action("startvm");
    EXPECT_EQ(started.status, 200) << started.body << "\n" << ConsoleLogTail(app_);
    std::printf("stop: %.1f s, start to \"ok\": %.1f s\n", stop_seconds, start_seconds);
    status = Status();
    EXPECT_EQ(status.value("falocal_status", ""), "ok");
    EXPECT_EQ(status.value("vm_status", ""), "ok");
    EXPECT_EQ(podman_.Run({"exec", "dorvik", "cat", "/var/tmp/restored"}).out, kDump);
  }

  // Started from another working directory (as an autostart entry or a terminal would):
  // the rebuild still finds its recipe beside the executable, and replaces the running
  // container.
  e2e::Process dorvik(app_, {}, 0, elsewhere_.path());
  ASSERT_TRUE(e2e::WaitForServer());
  auto [rebuilt, seconds] = Action("buildvm");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body << "\n" << ConsoleLogTail(app_);
  std::printf("second rebuild, from another working directory: %.1f s\n", seconds);
  EXPECT_FALSE(app_.Exists("Dockerfile"));
  EXPECT_FALSE(elsewhere_.Exists("Dockerfile"));
  base::Json status = Status();
  EXPECT_EQ(status.value("falocal_status", ""), "ok");
  EXPECT_EQ(status.value("vm_status", ""), "ok");
  auto names = podman_.Run({"ps", "--all", "--format", "{{.Names}}"});
  EXPECT_EQ(names.out, "dorvik\n");
}

}  // namespace
