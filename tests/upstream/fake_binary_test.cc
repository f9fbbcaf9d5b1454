// The fake Kestrum server as a program, the way end-to-end tests start it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/json.h"
#include "kestrum/test_certs.h"
#include "support/testing.h"
#include "upstream/client.h"

// Handed to posix_spawn so that the child inherits this test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Reads the program's first line of output, waiting at most `deadline`.
std::string FirstLine(int fd, std::chrono::milliseconds deadline) {
  // Polls in 20 ms steps so the deadline is rechecked between reads. It stops at end of file or on
  // a read error, and returns everything read if no newline came.
  std::string got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got.substr(0, got.find('\n'));
}

TEST(FakeKestrumBinary, ServesTlsRecordsRequestsAndAnswersAsTold) {
  testing_support::TempDir dir;
  const std::string certs = dir.Join("certs"), record = dir.Join("requests.jsonl");
  // The certificates written under --tls are the ones the client loads below. --answer makes GET
  // /dorvik/status return 401 with that body.
  std::vector<std::string> args = {FAKE_KESTRUM_BINARY,
                                   "--tls",
                                   certs,
                                   "--record",
                                   record,
                                   "--answer",
                                   R"(GET /dorvik/status 401 [{"kanricd":"1"}])"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the child, and dup2 gives the child a stdout without that
  // flag. The parent closes its write end, so the read end sees end of file once the child exits.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  const std::string line = FirstLine(out[0], 20s);
  // The first output line names the HTTPS address the server chose.
  ASSERT_TRUE(line.starts_with("listening https://127.0.0.1:")) << line;
  const std::string url = line.substr(std::string("listening ").size());

  store::Settings s;
  s.SelfCa = certs + "/ca.pem";
  s.SelfCert = certs + "/self.p12";
  s.SelfCertpass = fakes::TestCerts::kPassword;
  auto [client, err] = upstream::setupClient(url, s);
  ASSERT_FALSE(err) << err.text();
  auto [request, rerr] = upstream::NewRequest("GET", url + "/dorvik/status?dorvikmode=normal");
  // The record's "user" field comes from these credentials.
  request.auth = upstream::Account{"u", "p"};
  auto [answer, derr] = upstream::Do(client, request);
  ASSERT_FALSE(derr) << derr.text();
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"([{"kanricd":"1"}])");

  // SIGTERM must lead to a normal exit with status 0. The record file is read only after the exit,
  // so that it is complete.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(out[0]);

  std::istringstream lines(dir.Read("requests.jsonl"));
  std::string first;
  ASSERT_TRUE(std::getline(lines, first));
  base::Json r = base::Json::parse(first);
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/dorvik/status");
  EXPECT_EQ(r["query"], "dorvikmode=normal");
  EXPECT_EQ(r["user"], "u");
  // The name from the client certificate in self.p12.
  EXPECT_EQ(r["client_cn"], "dorvik-self");
}

}  // namespace
