// What a caught fault costs the process: its stack lines must not keep memory.
#include "base/fault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "support/time_scale.h"

namespace {

// Counts lines and keeps none, so the log itself holds no memory.
class CountingLog final : public base::LogOutput {
 public:
  explicit CountingLog(int* lines) : lines_(lines) {}
  void Write(std::string_view) override { ++*lines_; }

 private:
  int* lines_;
};

// Private memory of this process (clean and dirty pages mapped by it alone), in KiB.
long PrivateKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = 0, total = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> key >> value >> unit;
    if (key == "Private_Clean:" || key == "Private_Dirty:") total += value;
  }
  return total;
}

[[gnu::noinline]] void FaultingProbe() { base::RaiseFault("settings missing"); }

void OneFault() {
  base::ErrorRecover([] { FaultingProbe(); });
}

TEST(FaultMemory, AHundredFaultsLeavePrivateMemoryWithinTwoMiB) {
  int lines = 0;
  base::SetLogOutput(std::make_unique<CountingLog>(&lines));
  const long before = PrivateKiB();
  ASSERT_GT(before, 0);
  // Half on one task, half each on a task of its own, as HTTP requests run.
  for (int i = 0; i < 50; ++i) OneFault();
  for (int i = 0; i < 50; ++i) std::thread(OneFault).join();
  const long after = PrivateKiB();
  base::SetLogOutput(nullptr);
  EXPECT_GE(lines, 100 * 3);  // every fault was resolved and logged
  if (!testing_support::kSanitized) {
    EXPECT_LE(after - before, 2 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  }
}

TEST(FaultMemory, ResolvedFramesStillNameTheRaiseSite) {
  try {
    FaultingProbe();
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    bool raise_site = false, test_file = false;
    for (const base::Frame& frame : f.frames()) {
      raise_site |= frame.file.ends_with("fault.cc") && frame.line > 0;
      test_file |= frame.file.ends_with("fault_test.cc") && frame.line > 0;
    }
    EXPECT_TRUE(raise_site);
    EXPECT_TRUE(test_file);
  }
}

// What a descriptor of `pid` refers to ("pipe:[1234]", a path ...); "" when gone.
std::string Target(const std::string& fd_path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fd_path, ec);
  return ec ? std::string() : target.string();
}

// The children of this process, as listed by the kernel for each of its threads.
std::vector<std::string> Children() {
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) pids.push_back(pid);
  }
  return pids;
}

TEST(FaultMemory, TheResolvingChildHoldsNoneOfThisProcesssDescriptors) {
  if (!std::filesystem::exists("/proc/self/task/" + std::to_string(::gettid()) + "/children")) {
    GTEST_SKIP() << "the kernel does not list children";
  }
  int lines = 0;
  base::SetLogOutput(std::make_unique<CountingLog>(&lines));
  // Stands for the listening socket and the clients' connections.
  int sentinel[2];
  ASSERT_EQ(::pipe(sentinel), 0);
  const std::string mine = Target("/proc/self/fd/" + std::to_string(sentinel[0]));
  ASSERT_FALSE(mine.empty());

  std::atomic<bool> done{false};
  std::atomic<bool> seen{false};
  std::thread faults([&] {
    for (int i = 0; i < 20 && !seen; ++i) OneFault();
    done = true;
  });
  // Right after the fork the child still holds everything until it closes it; a child that
  // holds the sentinel 50 ms after it was first seen keeps it while it works.
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen;
  bool leaked = false;
  while (!done) {
    for (const std::string& pid : Children()) {
      const auto now = std::chrono::steady_clock::now();
      const auto since = now - first_seen.try_emplace(pid, now).first->second;
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
        if (since > std::chrono::milliseconds(50)) seen = true;
        leaked |= since > std::chrono::milliseconds(50) && Target(fd.path().string()) == mine;
      }
    }
  }
  faults.join();
  base::SetLogOutput(nullptr);
  ::close(sentinel[0]);
  ::close(sentinel[1]);
  EXPECT_TRUE(seen) << "no resolving child was seen";
  EXPECT_FALSE(leaked);
}

}  // namespace
