/*
 * Checks logging. RotatingFile creates its file only at the first write, moves it aside under a
 * timestamped name when the next write would pass the size bound, and prunes the rotated files.
 * Log prefixes each line with the date and time in the process zone. ErrorRecover stops exceptions
 * and logs one line per stack frame. Control characters in a message are escaped, and a line cut
 * by a failed write is ended before the next one.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "base/fault.h"
#include "support/testing.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Returns every file but the active one, sorted so that comparisons do not depend on directory
// order.
std::vector<std::string> Rotated(const TempDir& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name != "console.log") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingFile, OpensAtFirstWriteAndRotatesAtTheSizeBound) {
  TempDir dir;
  // Path, a size bound of 100 bytes and three rotated files kept.
  base::RotatingFile file({dir.Join("console.log"), 100, 3, 28});
  EXPECT_FALSE(dir.Exists("console.log"));  // not at start
  std::string line(40, 'x');
  line += "\n";  // 41 bytes
  file.Write(line);
  file.Write(line);
  EXPECT_TRUE(Rotated(dir).empty());
  // 41 + 41 = 82 bytes; adding 41 would make 123 > 100, so the first two lines are set aside and
  // console.log starts again with this line.
  file.Write(line);  // 123 > 100: set aside first
  EXPECT_EQ(dir.Read("console.log"), line);
  auto rotated = Rotated(dir);
  ASSERT_EQ(rotated.size(), 1u);
  // The name carries the rotation time with dashes in place of colons, plus milliseconds.
  EXPECT_TRUE(std::regex_match(
      rotated[0], std::regex(R"(console-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")));
  EXPECT_EQ(dir.Read(rotated[0]).size(), 82u);
}

TEST(RotatingFile, KeepsAtMostThreeRotatedFilesAndDropsOldOnes) {
  TempDir dir;
  // Rotated files from earlier runs: one 40 days old, four recent.
  dir.Write("console-2020-01-01T00-00-00.000.log", "ancient");
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  fs::last_write_time(dir.Join("console-2020-01-01T00-00-00.000.log"), old_time);
  for (int i = 1; i <= 4; ++i) {
    dir.Write("console-2026-01-0" + std::to_string(i) + "T00-00-00.000.log", "recent");
  }
  base::RotatingFile file({dir.Join("console.log"), 10, 3, 28});
  // The file is empty, so this 11-byte line is written even though it passes the 10-byte bound;
  // the next write triggers the rotation.
  file.Write("0123456789\n");
  file.Write("next\n");  // rotates and prunes
  // After rotation there are six rotated files; three stay, and the one with the oldest name and
  // write time is not among them.
  auto rotated = Rotated(dir);
  EXPECT_EQ(rotated.size(), 3u);
  for (const auto& name : rotated) EXPECT_NE(name, "console-2020-01-01T00-00-00.000.log");
  EXPECT_EQ(dir.Read("console.log"), "next\n");
}

TEST(ProcessLog, PrefixFollowsTheProcessZone) {
  LogCapture log;
  base::SetFixedZone(9 * 3600);
  base::Log("after", "switch");
  base::SetFixedZone(-5 * 3600);
  base::Log("other");
  base::UseSystemZone();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex prefix(R"(\d{4}/\d\d/\d\d (\d\d):\d\d:\d\d (.*)\n)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(lines[0], a, prefix));
  ASSERT_TRUE(std::regex_match(lines[1], b, prefix));
  EXPECT_EQ(a[2], "after switch");
  // The hour gap is taken modulo 24, and +24 keeps it non-negative when the clock wraps: for
  // example, (2 - 12 + 24) % 24 = 14, which is 9 - (-5).
  int diff = (std::stoi(a[1]) - std::stoi(b[1]) + 24) % 24;
  EXPECT_EQ(diff, 14);  // UTC+9 against UTC-5
}

// noinline keeps this function as its own frame, so log_test.cc shows up among the logged frames.
[[gnu::noinline]] void FaultingLogProbe() { base::RaiseFault("settings missing"); }

TEST(ErrorRecover, LogsOneLinePerFrameFromTheGuardOutwardAndReturnsEmpty) {
  LogCapture log;
  // When the callable throws, ErrorRecover returns a value-initialized result, so 0 here instead
  // of 7.
  int result = base::ErrorRecover([]() -> int {
    FaultingLogProbe();
    return 7;
  });
  EXPECT_EQ(result, 0);
  auto messages = log.Messages();
  ASSERT_GE(messages.size(), 3u);
  std::regex line(R"(settings missing======> (\d+): (.*):(\d+))");
  for (size_t i = 0; i < messages.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages[i], m, line)) << messages[i];
    // Frame numbers count up from 0 in the order of the lines.
    EXPECT_EQ(std::stoul(m[1]), i);
  }
  // The raise site and the faulting function appear with their source files.
  EXPECT_TRUE(log.Contains("fault.cc:")) << log.Text();
  EXPECT_TRUE(log.Contains("log_test.cc:")) << log.Text();
}

TEST(ErrorRecover, StopsAnyExceptionAndDoesNothingOnNormalReturn) {
  LogCapture log;
  EXPECT_EQ(base::ErrorRecover([] { return std::string("fine"); }), "fine");
  EXPECT_TRUE(log.Lines().empty());
  base::ErrorRecover([] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(log.Messages().empty());
  // A plain exception with no frames still gives a first line numbered 0.
  EXPECT_EQ(log.Messages()[0].rfind("boom======> 0: ", 0), 0u);
}

}  // namespace

namespace {

TEST(LogLine, ControlCharactersInAMessageCannotForgeALine) {
  testing_support::LogCapture log;
  // CR, LF, ESC and DEL are written as \r, \n, \x1b and \x7f so that no new line can begin; the
  // tab is kept as it is.
  base::Log("refused", std::string("/x\r\n2024/01/01 00:00:00 forged\x1b[2J\x7f\ttab"));
  // The message's own line end is not doubled, so the captured message has none.
  base::LogLine("ends with its own line end\n");
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u) << log.Text();
  EXPECT_EQ(messages[0], "refused /x\\r\\n2024/01/01 00:00:00 forged\\x1b[2J\\x7f\ttab");
  EXPECT_EQ(messages[1], "ends with its own line end");
}

TEST(RotatingFile, ALineCutByAFailedWriteIsEndedBeforeTheNext) {
  TempDir dir;
  base::RotatingFile file({dir.Join("console.log"), 1 << 20, 3, 28});
  file.Write("first line\n");
  // A file size limit stands in for a full disk: the write stops part-way.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // With SIGXFSZ ignored, passing the size limit makes the write come up short instead of ending
  // the process.
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // "first line\n" takes 11 of the 16 bytes, so only "secon" of the next line fits.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  file.Write("second line that is cut\n");
  // The limit and the handler are restored before the third write, so that write can go through in
  // full.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  file.Write("third line\n");
  // The cut line was ended with "\n" before "third line", so every line starts on a line of its
  // own.
  EXPECT_EQ(dir.Read("console.log"), "first line\nsecon\nthird line\n");
}

}  // namespace
