#include "vm/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "events/events.h"
#include "fakes/podman/fake_commands.h"
#include "support/testing.h"

namespace vm {
namespace {

using testing_support::StoreFixture;
using testing_support::WaitFor;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::UseFakeCommands(); }

  LogSink Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      sent_.emplace_back(text);
    };
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::string ConsoleLog() const { return store_.dir.Read("console.log"); }
  std::vector<std::string> RunnerLogLines() const {
    std::vector<std::string> out;
    for (const auto& m : store_.log.Messages()) {
      if (m.find("is not found") == std::string::npos) out.push_back(m);
    }
    return out;
  }

  StoreFixture store_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

Command Sh(const std::string& script) { return {"sh", "-c", script}; }

TEST_F(RunnerTest, SuccessSendsStandardOutputThenStandardErrorInOneEvent) {
  struct Case {
    const char* name;
    Command command;
    std::string event;
  };
  const Case cases[] = {
      {"stderr only", Sh("printf 'only on stderr\\n' >&2"), "only on stderr\n"},
      {"stdout only", Sh("printf 'only on stdout'"), "only on stdout"},
      // Written in the order err, out, err: the event still puts standard output first.
      {"both, no separator", Sh("printf E1 >&2; printf O1; printf E2 >&2"), "O1E1E2"},
      {"nothing printed", Sh("true"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    const size_t before = ConsoleLog().size();
    EXPECT_FALSE(runCommand(c.command, Sink()));
    EXPECT_EQ(Sent(), std::vector<std::string>{c.event});
    // The same bytes reached console.log; how the two streams interleave there depends on
    // the readers (ordering is covered by its own test).
    std::string added = ConsoleLog().substr(before);
    EXPECT_TRUE(std::is_permutation(added.begin(), added.end(), c.event.begin(), c.event.end()))
        << added;
  }
  EXPECT_TRUE(RunnerLogLines().empty());
}

TEST_F(RunnerTest, DefaultSinkIsTheLogEvent) {
  auto sub = events::Subscribe();
  EXPECT_FALSE(runCommand(Sh("printf 'a<b>&c'")));
  std::string payload;
  ASSERT_EQ(sub->Wait(std::chrono::seconds(5), payload), events::Subscriber::Next::kPayload);
  EXPECT_EQ(payload, "{\"log\":\"a\\u003cb\\u003e\\u0026c\"}\n\n");
  events::Unsubscribe(sub);
}

TEST_F(RunnerTest, FailingCommandReturnsWaitErrorKeepsOutputInFileOnlyAndLogsNothing) {
  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  const Case cases[] = {
      {"exit 125", Sh("printf 'partial output'; printf ' and err' >&2; exit 125"),
       "cmd.Wait()  failed sh -c printf 'partial output'; printf ' and err' >&2; exit 125 "
       "Error:exit status 125"},
      {"killed by a signal", Sh("kill -KILL $$"),
       "cmd.Wait()  failed sh -c kill -KILL $$ "
       "Error:signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = runCommand(c.command, Sink());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_TRUE(Sent().empty());
  const std::string log = ConsoleLog();
  EXPECT_EQ(log.size(), std::string("partial output and err").size());
  EXPECT_NE(log.find("partial output"), std::string::npos);
  EXPECT_NE(log.find(" and err"), std::string::npos);
  EXPECT_TRUE(RunnerLogLines().empty());
}

TEST_F(RunnerTest, ProgramThatCannotStartLogsCmdStart) {
  store_.dir.Write("not-executable", "#!/bin/sh\n");
  ::chmod(store_.dir.Join("not-executable").c_str(), 0644);
  struct Case {
    const char* name;
    Command command;
    std::string error;
  };
  const Case cases[] = {
      {"unknown name",
       {"dorvik-no-such-program", "x"},
       "exec: \"dorvik-no-such-program\": executable file not found in $PATH"},
      {"empty program name", {"", "version"}, "exec: no command"},
      {"empty vector", {}, "exec: no command"},
      {"path without execute bit",
       {store_.dir.Join("not-executable")},
       "fork/exec " + store_.dir.Join("not-executable") + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = store_.log.Messages().size();
    base::Error err = runCommand(c.command, Sink());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    auto lines = store_.log.Messages();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back(), "cmd.Start " + c.error);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RunnerTest, EveryElementIsExactlyOneArgument) {
  // A value with a blank, an empty value and shell syntax all arrive untouched.
  EXPECT_FALSE(runCommand(
      {"sh", "-c", "printf '[%s]' \"$@\"", "sh", "/tmp/a folder/x", "", "$(touch pwned)", "a;b"},
      Sink()));
  EXPECT_EQ(Sent(), std::vector<std::string>{"[/tmp/a folder/x][][$(touch pwned)][a;b]"});
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RunnerTest, CommandLineJoinsWithSingleBlanks) {
  EXPECT_EQ(CommandLine({"podman", "machine", "start"}), "podman machine start");
  EXPECT_EQ(CommandLine({"a", "", "b c"}), "a  b c");
  EXPECT_EQ(CommandLine({}), "");
}

TEST_F(RunnerTest, StandardInputIsEmpty) {
  EXPECT_FALSE(runCommand(Sh("wc -c"), Sink()));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(std::atoi(Sent()[0].c_str()), 0);
}

TEST_F(RunnerTest, ConsoleLogIsAppendedAndCreatedWithMode0666BeforeUmask) {
  mode_t old = ::umask(0);
  EXPECT_FALSE(runCommand(Sh("printf first"), Sink()));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(store_.dir.Join("console.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_FALSE(runCommand(Sh("printf second"), Sink()));
  EXPECT_EQ(ConsoleLog(), "firstsecond");
}

TEST_F(RunnerTest, UnopenableConsoleLogStartsNothing) {
  std::filesystem::create_directory(store_.dir.Join("console.log"));
  const std::string marker = store_.dir.Join("started");
  base::Error err = runCommand({"touch", marker}, Sink());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + store_.dir.Join("console.log") + ": is a directory");
  EXPECT_EQ(store_.log.Messages().back(), "os.OpenFile: " + err.text());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RunnerTest, OutputReachesConsoleLogWhileTheCommandRunsInTheOrderRead) {
  // Each step waits until the previous one is in console.log, so the file must be written
  // while the command runs and must keep the order across the two streams.
  const std::string log = store_.dir.Join("console.log");
  const std::string wait = "until grep -q '%s' '" + log + "'; do sleep 0.01; done; ";
  char script[1024];
  std::snprintf(
      script, sizeof script,
      ("printf o1; " + wait + "printf e1 >&2; " + wait + "printf o2; " + wait + "printf e2 >&2")
          .c_str(),
      "o1", "o1e1", "o1e1o2");
  EXPECT_FALSE(runCommand(Sh(script), Sink()));
  EXPECT_EQ(ConsoleLog(), "o1e1o2e2");
  EXPECT_EQ(Sent(), std::vector<std::string>{"o1o2e1e2"});
}

TEST_F(RunnerTest, LargeOutputOnBothStreamsDoesNotBlockAndIsKeptWhole) {
  constexpr size_t kEach = 50u << 20;  // 50 MiB per stream
  std::atomic<bool> done{false};
  base::Error err;
  // A runner that drains one stream before the other deadlocks here; the deadline turns
  // that into a failure instead of a hung suite.
  std::thread t([&] {
    err = runCommand({"emit_streams", std::to_string(kEach), std::to_string(kEach)}, Sink());
    done = true;
  });
  if (!WaitFor([&] { return done.load(); }, std::chrono::seconds(120))) {
    ADD_FAILURE() << "runCommand blocked on 50 MiB per stream";
    std::_Exit(1);
  }
  t.join();
  ASSERT_FALSE(err) << err.text();

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == fake::ExpectedStream('a', kEach) + fake::ExpectedStream('A', kEach));
  sent.clear();

  // console.log holds both streams whole, each in its own order.
  std::ifstream in(store_.dir.Join("console.log"), std::ios::binary);
  size_t seen[2] = {0, 0};
  bool ordered = true;
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      char c = buf[size_t(i)];
      int s = (c >= 'A' && c <= 'Z') ? 1 : 0;
      ordered = ordered && c == char((s ? 'A' : 'a') + seen[s] % 26);
      ++seen[s];
    }
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(seen[0], kEach);
  EXPECT_EQ(seen[1], kEach);
}

TEST_F(RunnerTest, RunsOnDifferentTasksDoNotWaitForEachOther) {
  const std::string gate = store_.dir.Join("gate");
  std::atomic<bool> slow_done{false};
  base::Error slow_err;
  std::thread slow([&] {
    slow_err =
        runCommand(Sh("printf slow; until [ -e '" + gate + "' ]; do sleep 0.01; done"), Sink());
    slow_done = true;
  });
  // The quick run finishes while the slow one is still waiting for its gate.
  EXPECT_FALSE(runCommand({"emit_streams", "100000", "100000"}, Sink()));
  EXPECT_FALSE(slow_done.load());
  store_.dir.Write("gate", "");
  slow.join();
  EXPECT_FALSE(slow_err);
  auto log = ConsoleLog();
  EXPECT_EQ(log.size(), 200000u + 4u);
  EXPECT_NE(log.find("slow"), std::string::npos);
}

}  // namespace
}  // namespace vm
