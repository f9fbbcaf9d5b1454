// The full status probe with three silent servers (each answers only after 2 s, so every
// server probe runs into its 500 ms limit), with the server probes one after another and
// at the same time; and, for comparison, with three servers that answer at once.
//
//   probe_bench [RUNS=5]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/env.h"
#include "kestrum/stdout_capture.h"
#include "kestrum/three_servers.h"
#include "monitor/monitor.h"
#include "support/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

double MedianSeconds(base::Env& env, int runs, monitor::ProbeOrder order) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    monitor::CheckStatusWith(env, order);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  testing_support::TempDir dir;
  base::Env env(base::RealClock(), base::RealFileSystem(), {dir.path(), ""});
  testing_support::LogCapture log;  // the probe's process-log lines stay out of the figures
  dir.Write("podman", "#!/bin/sh\nprintf '  dorvik-kestrum:latest\\n'\n");
  ::chmod(dir.Join("podman").c_str(), 0755);
  env.programs.podman = dir.Join("podman");

  fakes::ThreeServers servers;
  dir.Write("settings.json", fakes::SettingsFile(servers.Settings(dir.path())));

  double seq_fast, con_fast, seq_silent, con_silent;
  {
    fakes::StdoutCapture quiet;  // "client.Do ..." lines of the silent servers
    seq_fast = MedianSeconds(env, runs, monitor::ProbeOrder::kSequential);
    con_fast = MedianSeconds(env, runs, monitor::ProbeOrder::kConcurrent);
    for (auto* fake : {servers.host.get(), servers.facloud.get(), servers.falocal.get()}) {
      fake->SetStatus(200, "[]", std::chrono::seconds(2));
    }
    seq_silent = MedianSeconds(env, runs, monitor::ProbeOrder::kSequential);
    con_silent = MedianSeconds(env, runs, monitor::ProbeOrder::kConcurrent);
  }
  std::printf("full probe, median of %d runs (seconds)\n", runs);
  std::printf("  three answering servers: sequential %.3f  concurrent %.3f  ratio %.2f\n", seq_fast,
              con_fast, seq_fast / con_fast);
  std::printf("  three silent servers:    sequential %.3f  concurrent %.3f  ratio %.2f\n",
              seq_silent, con_silent, seq_silent / con_silent);
  return 0;
}
