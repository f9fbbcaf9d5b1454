/*
 * Tests the history journal: each entry is appended as one JSON line that starts with time and
 * kind, is read back newest first by Newest and GET /history, and is handed to an observer as it
 * is written. The journal and the observer are process-wide, so each HistoryTest opens a fresh
 * journal in a temporary folder in SetUp, and TearDown clears the observer and closes the journal
 * with Open(""). Other tests cover the two-file size bound, cutting a torn tail on open, a SIGKILL
 * during appends, an unwritable file, limit parsing and the per-thread noted outcome.
 */
#include "history/history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/testing.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// std::getline drops each '\n', so a file that ends in a newline gives no empty last element,
// while a torn last line still comes back as a line of its own.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty limit adds no query parameter at all, so the handler's default applies; with five
// entries that default returns all five.
base::Request Get(const std::string& limit = "") {
  base::Request req;
  req.method = "GET";
  req.path = "/history";
  if (!limit.empty()) req.query.emplace("limit", limit);
  return req;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Open's result is falsy when it succeeds, which is why success is asserted with ASSERT_FALSE.
  void SetUp() override { ASSERT_FALSE(history::Open(path_)); }
  // Clears the observer first, since observers in the tests capture locals of a finished test;
  // Open("") then closes the journal, and its result is ignored.
  void TearDown() override {
    history::SetObserver(nullptr);
    static_cast<void>(history::Open(""));
  }
  // dir_ is declared before path_ and so is built first, which the initializer of path_ needs.
  TempDir dir_;
  std::string path_ = dir_.Join("history.jsonl");
};

// Four entries go in oldest to newest and come back reversed. RecordAction with an empty
// base::Error is recorded as outcome "ok" with no reason field, and Newest(2) caps the count at
// two.
TEST_F(HistoryTest, EntriesAreWholeJsonLinesAndComeBackNewestFirst) {
  history::Record("mode", {{"from", "normal"}, {"to", "emergency"}});
  history::RecordAction("startvm", history::Outcome::kFailed,
                        base::Error("waitingForStartingVM err"));
  history::RecordAction("stopvm", base::Error());
  history::RecordAction("buildvm", history::Outcome::kRefused, base::Error("すでに起動中です。"));

  const auto lines = Lines(path_);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    const auto entry = base::Json::parse(line);
    EXPECT_TRUE(entry.contains("time")) << line;
    // rfind with position 0 only matches at the start, so this is a starts-with check.
    EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << "time and kind lead: " << line;
  }
  const auto newest = history::Newest(10);
  ASSERT_EQ(newest.size(), 4u);
  EXPECT_EQ(newest[0]["action"], "buildvm");
  EXPECT_EQ(newest[0]["outcome"], "refused");
  EXPECT_EQ(newest[1]["outcome"], "ok");
  EXPECT_FALSE(newest[1].contains("reason"));
  EXPECT_EQ(newest[2]["reason"], "waitingForStartingVM err");
  EXPECT_EQ(newest[3]["kind"], "mode");
  EXPECT_EQ(newest[3]["to"], "emergency");
  EXPECT_EQ(history::Newest(2).size(), 2u);
}

// The caller's "kind" and "time" lose to the journal's own values, and a 5000-byte reason is cut
// to at most kMaxTextBytes plus three bytes.
TEST_F(HistoryTest, CallerFieldsCannotReplaceTimeOrKindAndLongTextsAreCut) {
  history::Record("sync",
                  {{"kind", "forged"}, {"time", "never"}, {"reason", std::string(5000, 'x')}});
  const auto entry = history::Newest(1).at(0);
  EXPECT_EQ(entry["kind"], "sync");
  EXPECT_NE(entry["time"], "never");
  EXPECT_LE(entry["reason"].get<std::string>().size(), history::kMaxTextBytes + 3);
}

TEST_F(HistoryTest, ObserverSeesEachEntryAsWritten) {
  std::vector<base::Json> seen;
  history::SetObserver([&seen](const base::Json& e) { seen.push_back(e); });
  history::Record("update", {{"outcome", "installed"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], history::Newest(1).at(0));
}

// Reopens with a 4096-byte bound. After 200 records, both the live file and ".1" are within the
// bound and there is no ".2". The values of n must fall by one from 199 with no gap, so Newest
// reads across the rotation without losing or repeating entries.
TEST_F(HistoryTest, IsBoundedToTwoFilesAndReadsAcrossTheRotation) {
  ASSERT_FALSE(history::Open(path_, 4096));
  for (int i = 0; i < 200; ++i) history::Record("server", {{"n", i}});
  EXPECT_LE(std::filesystem::file_size(path_), 4096u);
  EXPECT_LE(std::filesystem::file_size(path_ + ".1"), 4096u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".2"));
  const auto newest = history::Newest(history::kMaxLimit);
  ASSERT_GT(newest.size(), 40u);
  for (std::size_t i = 0; i < newest.size(); ++i) EXPECT_EQ(newest[i]["n"], 199 - int(i));
}

// Closes the journal so each case can overwrite the file directly before reopening it.
TEST_F(HistoryTest, OpeningCutsATornTailAndKeepsWholeLines) {
  static_cast<void>(history::Open(""));
  const struct {
    const char* name;
    std::string content;
    std::size_t whole;
  } cases[] = {
      {"torn last line", "{\"time\":\"t\",\"kind\":\"a\"}\n{\"time\":\"t\",\"ki", 1},
      {"only a torn line", "{\"time\":\"t\",\"k", 0},
      {"zeros after a power cut",
       std::string("{\"time\":\"t\",\"kind\":\"a\"}\n") + std::string(64, '\0'), 1},
      {"whole lines", "{\"time\":\"t\",\"kind\":\"a\"}\n{\"time\":\"t\",\"kind\":\"b\"}\n", 2},
  };
  // For each case, reopening must keep exactly `whole` entries, and the next Record must add a
  // whole line, so the file then has whole + 1 lines. Appending onto an uncut tail would merge
  // with it and leave a different line count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    ASSERT_FALSE(history::Open(path_));
    EXPECT_EQ(history::Newest(10).size(), c.whole);
    history::Record("after", {});
    const auto lines = Lines(path_);
    ASSERT_EQ(lines.size(), c.whole + 1);
    EXPECT_EQ(base::Json::parse(lines.back())["kind"], "after");
  }
}

// Each round forks a child that appends until it is killed, so the kill lands in the middle of a
// write. The child never leaves its loop and so never returns into gtest. The size threshold grows
// with the round (20000 bytes, then 40000, and so on up to 100000) because the file keeps the
// earlier rounds' lines.
TEST_F(HistoryTest, AKillDuringAppendsLeavesOnlyWholeLines) {
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) history::Record("server", {{"n", i}, {"pad", std::string(300, 'p')}});
    }
    testing_support::WaitFor(
        [&] { return std::filesystem::file_size(path_) > 20000u * (round + 1); });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(history::Open(path_));  // as the next start does
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(text.str().back(), '\n');
    for (const auto& line : Lines(path_)) {
      // Parsing with exceptions off gives a discarded value instead of throwing, so a bad line
      // fails the assertion and shows its first 80 bytes.
      base::Json entry = base::Json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << line.substr(0, 80);
    }
  }
}

// With no journal open, Record still reaches the observer and Newest finds nothing.
TEST_F(HistoryTest, WithoutAJournalEntriesReachOnlyTheObserver) {
  static_cast<void>(history::Open(""));
  int seen = 0;
  history::SetObserver([&seen](const base::Json&) { ++seen; });
  history::Record("mode", {});
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(history::Newest(10).empty());
}

// Opening /dev/full succeeds, but every write fails with no space left. Both records still reach
// the observer, and only one log line starts with "history:", so the failure is logged once and
// not once per record.
TEST_F(HistoryTest, AnUnwritableJournalIsLoggedOnceAndNeverStopsTheCaller) {
  LogCapture log;
  ASSERT_FALSE(history::Open("/dev/full"));  // every write fails: no space left
  int seen = 0;
  history::SetObserver([&seen](const base::Json&) { ++seen; });
  history::Record("a", {});
  history::Record("b", {});
  EXPECT_EQ(seen, 2);
  int lines = 0;
  for (const auto& m : log.Messages()) lines += m.rfind("history:", 0) == 0;
  EXPECT_EQ(lines, 1);
}

// With limit 3 of five entries, the answer holds n = 4, 3, 2. std::get throws if GetHistory
// returned the other alternative, which fails the test.
TEST_F(HistoryTest, GetHistoryAnswersNewestFirstWithinTheLimit) {
  for (int i = 0; i < 5; ++i) history::Record("server", {{"n", i}});
  auto answer = std::get<base::Response>(history::GetHistory(Get("3")));
  ASSERT_TRUE(answer.json);
  const auto& entries = (*answer.json)["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["n"], 4);
  EXPECT_EQ(entries[2]["n"], 2);
  auto all = std::get<base::Response>(history::GetHistory(Get()));
  EXPECT_EQ((*all.json)["entries"].size(), 5u);
}

// "1001" and "99999" are over the top of the range and "0" and "-1" under it. "1.5" is no whole
// number, and " 3" shows that whitespace is not trimmed. Each refusal is a 400 with a JSON string
// body, while "1000", the top of the range, is accepted.
TEST_F(HistoryTest, GetHistoryRefusesALimitThatIsNoWholeNumberInRange) {
  for (const char* limit : {"0", "-1", "abc", "1001", "99999", "1.5", " 3"}) {
    SCOPED_TRACE(limit);
    auto answer = std::get<base::Response>(history::GetHistory(Get(limit)));
    EXPECT_EQ(answer.status, 400);
    ASSERT_TRUE(answer.json);
    EXPECT_TRUE(answer.json->is_string());
  }
  EXPECT_EQ(std::get<base::Response>(history::GetHistory(Get("1000"))).status, 200);
}

// The bool is set to whether a note was there. The first Take clears any note left on this thread,
// the other thread finds none of this thread's note, and the note can be taken only once.
TEST(NotedOutcome, IsTakenOnceOnTheNotingTask) {
  bool noted = true;
  static_cast<void>(history::TakeNotedOutcome(noted));
  history::NoteOutcome(base::Error("copy: broken"));
  std::thread([] {
    bool other = true;
    static_cast<void>(history::TakeNotedOutcome(other));
    EXPECT_FALSE(other) << "another task's note";
  }).join();
  EXPECT_EQ(history::TakeNotedOutcome(noted).text(), "copy: broken");
  EXPECT_TRUE(noted);
  static_cast<void>(history::TakeNotedOutcome(noted));
  EXPECT_FALSE(noted);
}

}  // namespace
