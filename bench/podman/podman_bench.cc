// The local first-aid environment on the real podman (as root, in a network namespace of its
// own, storage in a temp folder; the test set-up of tests/e2e/real_podman.h).
//
//   podman_bench [REBUILDS=3] [CHECKS=20]
//
// 1. Rebuild: vm::Actions::PostBuildVM in-process with the real probes and clock, from the
//    stub base image (host files, stub package tools, stub server), with latest.dump in the
//    backup folder. Timed from the rebuild's start to (a) the local server's first answer on port
//    8000, polled every 50 ms on the side, and (b) the action's end: its own wait probes
//    every 5 s. REBUILDS runs; the first builds every layer, later ones find them cached and
//    stop the running container first.
// 2. The status probe's container check (monitor::checkVM: "podman ps", 10 s limit) with
//    the container running, and the question how podman runs (monitor::DetectPodmanMode),
//    CHECKS runs each, median and slowest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "e2e/process.h"
#include "e2e/real_podman.h"
#include "monitor/monitor.h"
#include "support/own_network.h"
#include "support/testing.h"
#include "vm/actions.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Spread {
  double median, slowest;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

template <typename F>
std::vector<double> TimeEach(int runs, F f) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    out.push_back(Seconds(Clock::now() - t0));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rebuilds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int checks = argc > 2 ? std::atoi(argv[2]) : 20;
  if (!e2e::PodmanInstalled()) {
    std::fprintf(stderr, "podman is not installed\n");
    return 1;
  }
  if (std::string err = testing_support::EnterOwnNetwork(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  testing_support::TempDir root, app, backups;
  testing_support::LogCapture log;  // the process log stays in memory
  e2e::RealPodman podman(root.Join("podman"));
  if (std::string err = podman.ImportStubBase(STUB_SERVER_BINARY); !err.empty()) {
    std::fprintf(stderr, "stub base: %s\n", err.c_str());
    return 1;
  }
  std::filesystem::create_directory(backups.Join("back ups"));
  std::ofstream(backups.Join("back ups/latest.dump")) << "PGDMP bench";
  base::Env env(base::RealClock(), base::RealFileSystem(), {app.path(), ""});
  vm::Actions actions(env, vm::MonitorProbes(env));
  base::Json settings = {{"falocal", "http://127.0.0.1:8000"},
                         {"backuppath", backups.Join("back ups")},
                         {"vmmemory", 0},
                         {"vmstorage", 0}};
  app.Write("settings.json", settings.dump() + "\n");

  std::vector<double> to_answer, to_end;
  for (int i = 0; i < rebuilds; ++i) {
    std::atomic<bool> done{false};
    std::atomic<double> answered{-1};
    const auto t0 = Clock::now();
    std::thread poller([&] {
      // The container of the run before answers until the rebuild removes it: only an answer
      // after the server was seen down counts.
      bool seen_down = false;
      while (!done.load()) {
        const bool up =
            e2e::Http("GET", "/dorvik/status", "", "", std::chrono::seconds(2), 8000).status == 200;
        if (up && seen_down) {
          answered = Seconds(Clock::now() - t0);
          return;
        }
        seen_down = seen_down || !up;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    base::Request request;
    request.method = "POST";
    auto result = actions.PostBuildVM(request);
    const double took = Seconds(Clock::now() - t0);
    done = true;
    poller.join();
    if (std::holds_alternative<base::Error>(result)) {
      std::fprintf(stderr, "rebuild failed: %s\n", std::get<base::Error>(result).text().c_str());
      return 1;
    }
    std::printf("rebuild %d: local server answers after %.2f s, action ends after %.2f s\n", i + 1,
                answered.load(), took);
    to_answer.push_back(answered.load());
    to_end.push_back(took);
  }
  Spread a = Of(to_answer), e = Of(to_end);
  std::printf(
      "rebuild, %d runs: first answer median %.2f s (slowest %.2f s); action median %.2f s "
      "(slowest %.2f s)\n",
      rebuilds, a.median, a.slowest, e.median, e.slowest);

  std::string word;
  Spread list = Of(TimeEach(checks, [&] { word = monitor::checkVM(env); }));
  std::printf(
      "container check (podman ps), container running, %d runs: median %.3f s, slowest "
      "%.3f s, word \"%s\"\n",
      checks, list.median, list.slowest, word.c_str());
  monitor::PodmanMode mode{};
  Spread detect = Of(TimeEach(checks, [&] { mode = monitor::DetectPodmanMode(env); }));
  std::printf("how podman runs (podman info), %d runs: median %.3f s, slowest %.3f s, \"%s\"\n",
              checks, detect.median, detect.slowest, monitor::PodmanModeWord(mode).c_str());
  return 0;
}
