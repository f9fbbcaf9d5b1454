// The command runner against the same command with its output sent to /dev/null.
//
//   runner_bench [MB_PER_STREAM=100] [REPEATS=5] [SMALL_RUNS=200]
//
// 1. Throughput: emit_streams writes MB_PER_STREAM MiB on each stream. Timed through
//    runCommand (console.log in a temp folder; the output handed to a no-op sink, or sent as
//    real `log` events through the event hub to two open consoles: subscribers drained by
//    threads of their own, as the event-stream handlers do) and through posix_spawn with
//    both streams on /dev/null. Median wall time of REPEATS runs each.
// 2. Per-call overhead: SMALL_RUNS runs of `true` each way.
// 3. Peak RSS (measured first): in a forked child process each, one runCommand of
//    MB_PER_STREAM MiB per stream (VmRSS before, VmHWM after), with a no-op sink and with
//    the log events to two consoles; also the largest event payload and whether a console
//    fell behind by the queue bound.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "events/events.h"
#include "fakes/podman/fake_commands.h"
#include "support/open_consoles.h"
#include "support/testing.h"
#include "vm/runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The baseline: the same program, both streams on /dev/null, nothing read.
void RunToDevNull(const vm::Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  int status;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
}

double Time(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return Seconds(Clock::now() - t0);
}

// A line of /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long CurrentRssKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Runs one big command in a forked child: the child's RSS before and its peak after (KiB),
// the largest event payload and whether a console overflowed.
struct Peak {
  long before = 0, peak = 0, largest = 0, overflowed = 0;
};
Peak PeakRss(base::Env& env, const vm::Command& command, bool real_event) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts here
    Peak p;
    p.before = CurrentRssKiB("VmRSS");
    base::Error err;
    if (real_event) {
      testing_support::OpenConsoles<2> consoles;
      err = vm::runCommand(env, command);
      p.peak = CurrentRssKiB("VmHWM");
      consoles.Close();
      p.largest = long(consoles.largest());
      p.overflowed = consoles.overflowed();
    } else {
      err = vm::runCommand(env, command, [](std::string_view) {});
      p.peak = CurrentRssKiB("VmHWM");
    }
    if (err) p.peak = -1;
    if (write(fds[1], &p, sizeof p) != sizeof p) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Peak p;
  if (read(fds[0], &p, sizeof p) != sizeof p) std::abort();
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 100;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  const int small_runs = argc > 3 ? std::atoi(argv[3]) : 200;
  fake::UseFakeCommands();
  testing_support::TempDir dir;
  base::Env env(base::RealClock(), base::RealFileSystem(), {dir.path(), ""});
  testing_support::LogCapture quiet;  // "console.log is not found" once

  const std::string bytes = std::to_string(mb << 20);
  const vm::Command big = {"emit_streams", bytes, bytes};
  const vm::Command tiny = {"true"};
  auto fresh_log = [&] { std::remove(dir.Join("console.log").c_str()); };

  const double total_mib = 2.0 * double(mb);
  // First, while this process is still small: a forked child shares its pages.
  for (bool real_event : {false, true}) {
    fresh_log();
    Peak p = PeakRss(env, big, real_event);
    std::printf(
        "peak RSS, %.0f MiB of output, %s: %.1f MiB before the run, %.1f MiB peak "
        "(+%.1f MiB)",
        total_mib, real_event ? "log events, two consoles" : "no-op sink", double(p.before) / 1024,
        double(p.peak) / 1024, double(p.peak - p.before) / 1024);
    if (real_event) {
      std::printf(", largest payload %ld bytes, a console overflowed: %s", p.largest,
                  p.overflowed ? "yes" : "no");
    }
    std::printf("\n");
  }

  std::vector<double> runner_event, runner_sink, devnull;
  for (int i = 0; i < repeats; ++i) {
    fresh_log();
    {
      testing_support::OpenConsoles<2> consoles;
      runner_event.push_back(Time([&] {
        if (vm::runCommand(env, big)) std::abort();
      }));
    }
    fresh_log();
    runner_sink.push_back(Time([&] {
      if (vm::runCommand(env, big, [](std::string_view) {})) std::abort();
    }));
    devnull.push_back(Time([&] { RunToDevNull(big); }));
  }
  std::printf("output: %ld MiB per stream (%.0f MiB), median of %d runs\n", mb, total_mib, repeats);
  std::printf("  /dev/null baseline           %8.3f s  %8.0f MiB/s\n", Median(devnull),
              total_mib / Median(devnull));
  std::printf("  runCommand, no-op sink       %8.3f s  %8.0f MiB/s  (+%.3f s)\n",
              Median(runner_sink), total_mib / Median(runner_sink),
              Median(runner_sink) - Median(devnull));
  std::printf("  runCommand, log events, 2 consoles %3.3f s  %8.0f MiB/s  (+%.3f s)\n",
              Median(runner_event), total_mib / Median(runner_event),
              Median(runner_event) - Median(devnull));

  fresh_log();
  double t_runner = Time([&] {
    for (int i = 0; i < small_runs; ++i) {
      if (vm::runCommand(env, tiny)) std::abort();
    }
  });
  double t_devnull = Time([&] {
    for (int i = 0; i < small_runs; ++i) RunToDevNull(tiny);
  });
  std::printf("per call of `true` (%d runs): runCommand %.3f ms, /dev/null %.3f ms\n", small_runs,
              1e3 * t_runner / small_runs, 1e3 * t_devnull / small_runs);

  return 0;
}
