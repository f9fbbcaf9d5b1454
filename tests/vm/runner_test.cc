/*
 * Runs real child processes through runCommand and checks the three places its results go: the
 * events given to a log sink, the console.log file in the store directory and the store's log
 * messages. The fixture collects events under a mutex because several tests run commands on more
 * than one thread. The tests cover how the two output streams merge, the error text and events for
 * failed and unstartable commands, argument passing, console.log creation, time limits that kill a
 * whole process group, cutting output into events of at most kLogEventBytes without splitting a
 * UTF-8 character, very large output, memory use and runs on separate threads.
 */
#include "vm/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "events/events.h"
#include "fakes/podman/fake_commands.h"
#include "support/open_consoles.h"
#include "support/testing.h"
#include "support/time_scale.h"

namespace vm {
namespace {

using testing_support::StoreFixture;
using testing_support::WaitFor;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::UseFakeCommands(); }

  // Each call of the returned sink appends its text to sent_ under mu_.
  LogSink Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      sent_.emplace_back(text);
    };
  }
  std::vector<std::string> Sent() {
    // Returns a copy so callers can iterate without holding the lock.
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Everything the events carried, in the order sent.
  std::string Joined() {
    std::string all;
    for (const auto& t : Sent()) all += t;
    return all;
  }
  std::string ConsoleLog() const { return store_.dir.Read("console.log"); }
  // Store log messages other than those containing "is not found", so tests can require that a run
  // logged nothing else.
  std::vector<std::string> RunnerLogLines() const {
    std::vector<std::string> out;
    for (const auto& m : store_.log.Messages()) {
      if (m.find("is not found") == std::string::npos) out.push_back(m);
    }
    return out;
  }

  StoreFixture store_;
  // Declared after store_, so it binds to an env that has already been constructed.
  base::Env& env = store_.env;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

Command Sh(const std::string& script) { return {"sh", "-c", script}; }

TEST_F(RunnerTest, SuccessSendsTheOutputOfBothStreamsAsConsoleLogGetsIt) {
  struct Case {
    const char* name;
    Command command;
    std::string text;  // both streams' bytes, in some interleaving
  };
  const Case cases[] = {
      {"stderr only", Sh("printf 'only on stderr\\n' >&2"), "only on stderr\n"},
      {"stdout only", Sh("printf 'only on stdout'"), "only on stdout"},
      {"both, no separator", Sh("printf E1 >&2; printf O1; printf E2 >&2"), "E1O1E2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    // console.log keeps growing across cases, so only the bytes appended by this case are
    // compared.
    const size_t before = ConsoleLog().size();
    EXPECT_FALSE(runCommand(env, c.command, Sink()));
    // The events carry exactly what reached console.log, in the same order; how the two
    // streams interleave depends on when each was read.
    const std::string added = ConsoleLog().substr(before);
    EXPECT_EQ(Joined(), added);
    // Only the set of bytes is fixed: "E1O1E2" may just as well arrive as "O1E1E2" because each
    // stream is read on its own.
    EXPECT_TRUE(std::is_permutation(added.begin(), added.end(), c.text.begin(), c.text.end()))
        << added;
    // A command with output never produces an empty event.
    for (const auto& t : Sent()) EXPECT_FALSE(t.empty());
  }
  EXPECT_TRUE(RunnerLogLines().empty());
}

TEST_F(RunnerTest, QuietSuccessSendsOneEmptyEvent) {
  EXPECT_FALSE(runCommand(env, Sh("true"), Sink()));
  // A command that prints nothing still produces exactly one event, an empty string.
  EXPECT_EQ(Sent(), std::vector<std::string>{""});
}

TEST_F(RunnerTest, DefaultSinkIsTheLogEvent) {
  auto sub = events::Subscribe();
  EXPECT_FALSE(runCommand(env, Sh("printf 'a<b>&c'")));
  std::string payload;
  ASSERT_EQ(sub->Wait(std::chrono::seconds(5), payload), events::Subscriber::Next::kPayload);
  EXPECT_EQ(payload, "{\"log\":\"a\\u003cb\\u003e\\u0026c\"}\n\n");
  events::Unsubscribe(sub);
}

TEST_F(RunnerTest, FailingCommandSendsItsOutputAndErrorAndLogsNothing) {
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
  std::string events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ConsoleLog().size();
    sent_.clear();
    base::Error err = runCommand(env, c.command, Sink());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    // The output as it came, then the error on a line of its own, which stays out of
    // console.log.
    ASSERT_FALSE(Sent().empty());
    // The error text has two blanks after "cmd.Wait()", then the command line and "Error:" with
    // the exit status or signal; the last event is that text plus a newline.
    EXPECT_EQ(Sent().back(), c.error + "\n");
    EXPECT_EQ(Joined(), ConsoleLog().substr(before) + c.error + "\n");
  }
  const std::string log = ConsoleLog();
  // Over both cases console.log holds just the 22 bytes of the first case, since the killed shell
  // printed nothing and error lines are never written there.
  EXPECT_EQ(log.size(), std::string("partial output and err").size());
  EXPECT_NE(log.find("partial output"), std::string::npos);
  EXPECT_NE(log.find(" and err"), std::string::npos);
  EXPECT_TRUE(RunnerLogLines().empty());
}

TEST_F(RunnerTest, ProgramThatCannotStartLogsCmdStart) {
  // A script without the execute bit, which therefore cannot be started.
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
    base::Error err = runCommand(env, c.command, Sink());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    auto lines = store_.log.Messages();
    // Each start failure adds a store log line of "cmd.Start " followed by the error.
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back(), "cmd.Start " + c.error);
    EXPECT_EQ(Sent().back(), c.error + "\n");
  }
  // Exactly one event per case: the error line, with no output events before it.
  EXPECT_EQ(Sent().size(), std::size(cases));
}

TEST_F(RunnerTest, EveryElementIsExactlyOneArgument) {
  // A value with a blank, an empty value and shell syntax all arrive untouched.
  EXPECT_FALSE(runCommand(
      env,
      {"sh", "-c", "printf '[%s]' \"$@\"", "sh", "/tmp/a folder/x", "", "$(touch pwned)", "a;b"},
      Sink()));
  EXPECT_EQ(Joined(), "[/tmp/a folder/x][][$(touch pwned)][a;b]");
  // The $(...) value was passed as plain text and never run as a command substitution.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RunnerTest, CommandLineJoinsWithSingleBlanks) {
  EXPECT_EQ(CommandLine({"podman", "machine", "start"}), "podman machine start");
  // An empty element still gets its separator, giving two blanks in a row.
  EXPECT_EQ(CommandLine({"a", "", "b c"}), "a  b c");
  EXPECT_EQ(CommandLine({}), "");
}

TEST_F(RunnerTest, StandardInputIsEmpty) {
  EXPECT_FALSE(runCommand(env, Sh("wc -c"), Sink()));
  // wc prints 0, showing the command's standard input is empty; atoi skips any leading blanks in
  // its output.
  EXPECT_EQ(std::atoi(Joined().c_str()), 0);
}

TEST_F(RunnerTest, ConsoleLogIsAppendedAndCreatedWithMode0666BeforeUmask) {
  // With umask 0 the file mode shows exactly the mode requested when console.log is created; the
  // old mask is restored at once.
  mode_t old = ::umask(0);
  EXPECT_FALSE(runCommand(env, Sh("printf first"), Sink()));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(store_.dir.Join("console.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // The second run appends to the file instead of truncating it.
  EXPECT_FALSE(runCommand(env, Sh("printf second"), Sink()));
  EXPECT_EQ(ConsoleLog(), "firstsecond");
}

TEST_F(RunnerTest, UnopenableConsoleLogStartsNothing) {
  // A directory in place of console.log makes opening it fail.
  std::filesystem::create_directory(store_.dir.Join("console.log"));
  const std::string marker = store_.dir.Join("started");
  base::Error err = runCommand(env, {"touch", marker}, Sink());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + store_.dir.Join("console.log") + ": is a directory");
  EXPECT_EQ(store_.log.Messages().back(), "os.OpenFile: " + err.text());
  // The marker is absent, so the command never started once opening failed.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(Sent(), std::vector<std::string>{err.text() + "\n"});
}

TEST_F(RunnerTest, OutputReachesConsoleLogWhileTheCommandRunsInTheOrderRead) {
  // Each step waits until the previous one is in console.log, so the file must be written
  // while the command runs and must keep the order across the two streams.
  const std::string log = store_.dir.Join("console.log");
  // A shell loop that waits until console.log contains the text given for %s.
  const std::string wait = "until grep -q '%s' '" + log + "'; do sleep 0.01; done; ";
  char script[1024];
  // The three patterns are the log contents expected after each earlier write, e.g. after "printf
  // e1" the script waits for "o1e1", so no write happens until the previous one is in the file and
  // the order across both streams is fixed.
  std::snprintf(
      script, sizeof script,
      ("printf o1; " + wait + "printf e1 >&2; " + wait + "printf o2; " + wait + "printf e2 >&2")
          .c_str(),
      "o1", "o1e1", "o1e1o2");
  EXPECT_FALSE(runCommand(env, Sh(script), Sink()));
  EXPECT_EQ(ConsoleLog(), "o1e1o2e2");
  // Because each write waits for the one before it, the output arrives as exactly four events.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"o1", "e1", "o2", "e2"}));
}

TEST_F(RunnerTest, EventsArriveWhileTheCommandRuns) {
  // The command goes on only once the sink has seen its first line.
  const std::string gate = store_.dir.Join("seen");
  // The sink creates the gate file once it sees "first"; the script waits up to 1000 × 0.01 s = 10
  // s for it and prints "second" only if it appeared, which shows events are delivered while the
  // command is still running.
  LogSink sink = [&](std::string_view text) {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(text);
    }
    if (text.find("first") != std::string_view::npos) store_.dir.Write("seen", "");
  };
  base::Error err = runCommand(env,
                               Sh("echo first; i=0; until [ -e '" + gate +
                                  "' ] || [ $i -ge 1000 ]; do sleep 0.01; "
                                  "i=$((i+1)); done; [ -e '" +
                                  gate + "' ] && echo second"),
                               sink);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(Joined(), "first\nsecond\n");
}

TEST_F(RunnerTest, CharactersCutByAChunkBoundaryArriveWhole) {
  // 64 KiB less one of ASCII, then three-byte characters: the first straddles the read size.
  const std::string script = "head -c " + std::to_string(kLogEventBytes - 1) +
                             " /dev/zero | tr '\\0' x; "
                             "for i in 1 2 3 4 5 6 7 8; do printf '\\343\\201\\202'; done";
  EXPECT_FALSE(runCommand(env, Sh(script), Sink()));
  const auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  std::string all;
  for (const auto& t : sent) {
    EXPECT_LE(t.size(), kLogEventBytes);
    // No event ends inside a character: a lead byte 0xE3 is always followed by its two.
    for (size_t i = 0; i < t.size(); ++i) {
      // Each 0xE3 lead byte must have its two following bytes in the same event.
      if (static_cast<unsigned char>(t[i]) == 0xE3) {
        EXPECT_LE(i + 3, t.size());
      }
    }
    all += t;
  }
  EXPECT_EQ(all, ConsoleLog());
  EXPECT_TRUE(
      all.ends_with("あああああああ"
                    "あ"));
}

TEST_F(RunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  const std::string pidfile = store_.dir.Join("helper.pid");
  const auto t0 = std::chrono::steady_clock::now();
  // The helper in the background shares the command's group and its output pipe.
  base::Error err = runCommand(
      env, Sh("printf 'before the limit\\n'; sleep 30 & echo $! > '" + pidfile + "'; wait"), Sink(),
      std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("cmd.Wait()  failed sh -c printf"));
  EXPECT_TRUE(err.text().ends_with(" Error:killed after the time limit of 0.3s")) << err.text();
  // Returning well before the 30 s sleep ends shows the run did not wait for the helper that still
  // holds the output pipe.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(Sent().front(), "before the limit\n");
  EXPECT_EQ(Sent().back(), err.text() + "\n");
  EXPECT_EQ(ConsoleLog(), "before the limit\n");
  ASSERT_FALSE(store_.log.Messages().empty());
  EXPECT_TRUE(store_.log.Messages().back().starts_with("runCommand time limit: sh -c printf"));
  EXPECT_TRUE(store_.log.Messages().back().ends_with(" killed after 0.3s"));
  // The helper went with the group: gone, or a zombie waiting for its new parent.
  const int helper = std::atoi(store_.dir.Read("helper.pid").c_str());
  ASSERT_GT(helper, 0);
  // Polls the third field of /proc/PID/stat; a missing file or state Z means the helper was killed
  // with the group.
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  }));
}

TEST_F(RunnerTest, AWriterOutsideTheGroupCannotHoldTheCallerPastTheLimit) {
  // setsid takes the helper out of the command's group, still holding the output pipe.
  const auto t0 = std::chrono::steady_clock::now();
  base::Error err = runCommand(env, Sh("setsid sleep 8 & printf started"), Sink(),
                               std::chrono::milliseconds(300));
  // Returning well before the 8 s sleep ends shows the run stops reading at the limit instead of
  // waiting for end of file on a pipe held outside the group.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().ends_with("Error:killed after the time limit of 0.3s")) << err.text();
  EXPECT_EQ(ConsoleLog(), "started");
}

TEST_F(RunnerTest, ACommandWithinItsLimitIsNotDisturbed) {
  // A 30 s limit leaves a 0.2 s command untouched.
  EXPECT_FALSE(runCommand(env, Sh("sleep 0.2; printf done"), Sink(), std::chrono::seconds(30)));
  EXPECT_EQ(Joined(), "done");
}

TEST_F(RunnerTest, LargeOutputOnBothStreamsDoesNotBlockAndIsKeptWhole) {
  constexpr size_t kEach = 50u << 20;  // 50 MiB per stream
  std::atomic<bool> done{false};
  base::Error err;
  // A runner that drains one stream before the other deadlocks here; the deadline turns
  // that into a failure instead of a hung suite.
  std::thread t([&] {
    err = runCommand(env, {"emit_streams", std::to_string(kEach), std::to_string(kEach)}, Sink());
    done = true;
  });
  if (!WaitFor([&] { return done.load(); }, std::chrono::seconds(120))) {
    ADD_FAILURE() << "runCommand blocked on 50 MiB per stream";
    // A blocked thread can be neither joined nor destroyed, since destroying a joinable
    // std::thread terminates the program, so the process ends at once.
    std::_Exit(1);
  }
  t.join();
  ASSERT_FALSE(err) << err.text();

  // The events are console.log cut in pieces of at most 64 KiB.
  size_t largest = 0, total = 0;
  for (const auto& t : Sent()) {
    largest = std::max(largest, t.size());
    total += t.size();
  }
  EXPECT_LE(largest, kLogEventBytes);
  EXPECT_EQ(total, 2 * kEach);
  // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print 100 MiB.
  EXPECT_TRUE(Joined() == ConsoleLog());
  // Frees the copied events before the file is read back.
  sent_.clear();

  // console.log holds both streams whole, each in its own order.
  std::ifstream in(store_.dir.Join("console.log"), std::ios::binary);
  size_t seen[2] = {0, 0};
  bool ordered = true;
  std::string buf(1 << 20, '\0');
  // The check on gcount also handles the final, shorter read.
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      char c = buf[size_t(i)];
      // Upper-case bytes count as the second stream and all others as the first; the nth byte of
      // each stream must be letter n mod 26, e.g. the 27th lower-case byte (seen 26) must be 'a'.
      int s = (c >= 'A' && c <= 'Z') ? 1 : 0;
      ordered = ordered && c == char((s ? 'A' : 'a') + seen[s] % 26);
      ++seen[s];
    }
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(seen[0], kEach);
  EXPECT_EQ(seen[1], kEach);
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long ProcStatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // atol parses the number after "key:", skipping the blanks before it and stopping at " kB".
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

TEST_F(RunnerTest, MemoryStaysFlatWithConsolesOpenWhateverTheOutputSize) {
  constexpr size_t kEach = 100u << 20;  // 200 MiB of output in all
  // In a child process of its own, so that its peak is its own.
  int fds[2];
  // The pipe carries the child's measurements back to the test.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from here
    testing_support::OpenConsoles<2> consoles;
    const long before = ProcStatusKiB("VmRSS");
    base::Error err = runCommand(
        env, {"emit_streams", std::to_string(kEach), std::to_string(kEach)}, std::nullopt);
    const long peak = ProcStatusKiB("VmHWM");
    consoles.Close();
    // Five values: failure flag, peak growth in KiB, largest event payload, fewest event bytes any
    // console received, and whether a console overflowed.
    long out[5] = {err ? 1 : 0, peak - before, long(consoles.largest()),
                   long(consoles.least_bytes()), consoles.overflowed()};
    // _Exit skips test-framework teardown in the forked child; code 2 marks a short write.
    if (::write(fds[1], out, sizeof out) != sizeof out) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  long out[5] = {};
  const bool got = ::read(fds[0], out, sizeof out) == sizeof out;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(out[0], 0) << "runCommand failed";
  if (!testing_support::kSanitized) {
    // The 16 MiB limit on peak growth applies only to builds without sanitizers.
    EXPECT_LE(out[1], 16 * 1024) << "peak above the start, KiB";
  }
  EXPECT_LE(size_t(out[2]), events::kQueueLimitBytes) << "largest event payload";
  EXPECT_GE(size_t(out[3]), 2 * kEach) << "bytes of events each console received";
  EXPECT_EQ(out[4], 0) << "a console fell behind by the queue bound";
  // console.log keeps the whole output.
  EXPECT_EQ(std::filesystem::file_size(store_.dir.Join("console.log")), 2 * kEach);
}

TEST_F(RunnerTest, RunsOnDifferentTasksDoNotWaitForEachOther) {
  const std::string gate = store_.dir.Join("gate");
  std::atomic<bool> slow_done{false};
  base::Error slow_err;
  std::thread slow([&] {
    slow_err = runCommand(env, Sh("printf slow; until [ -e '" + gate + "' ]; do sleep 0.01; done"),
                          Sink());
    slow_done = true;
  });
  // The quick run finishes while the slow one is still waiting for its gate.
  EXPECT_FALSE(runCommand(env, {"emit_streams", "100000", "100000"}, Sink()));
  EXPECT_FALSE(slow_done.load());
  store_.dir.Write("gate", "");
  slow.join();
  EXPECT_FALSE(slow_err);
  auto log = ConsoleLog();
  // Both runs append to the same console.log: 200000 bytes from the quick run plus the 4 of
  // "slow".
  EXPECT_EQ(log.size(), 200000u + 4u);
  EXPECT_NE(log.find("slow"), std::string::npos);
}

}  // namespace
}  // namespace vm
