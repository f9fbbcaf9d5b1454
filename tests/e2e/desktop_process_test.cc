// The real binary keeps a history of a bad day: a mode switch, a failed and a successful
// action and a production loss are journaled beside the executable and served newest first
// by GET /history. `--version` prints the project's version.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "e2e/process.h"
#include "kestrum/fake_kestrum.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

std::string Settings(const std::string& host, const std::string& backup, const std::string& mode) {
  return base::WriteJson(base::Json{{"host", host},
                                    {"backuppath", backup},
                                    {"fatype", "facloud"},
                                    {"facloud", "http://127.0.0.1:1"},
                                    {"falocal", ""},
                                    {"dorvikmode", mode}});
}

std::string Summary(const base::Json& e) {
  std::string s = e["kind"].get<std::string>();
  for (const char* key : {"action", "server", "outcome", "from", "to"}) {
    if (e.contains(key)) s += " " + e[key].get<std::string>();
  }
  return s;
}

TEST(DesktopProcess, HistoryOfABadDayNewestFirst) {
  TempDir dir;
  auto production = fakes::FakeKestrum::Plain();
  production->SetStatus(200, "[]");
  dir.Write("settings.json", Settings(production->URL(), dir.path(), "normal") + "\n");
  e2e::Process app(dir);
  ASSERT_TRUE(e2e::WaitForServer());

  ASSERT_EQ(e2e::Http("GET", "/status").status, 200);
  const std::string json = "Content-Type: application/json\r\n";
  ASSERT_EQ(
      e2e::Http("POST", "/settings", Settings(production->URL(), dir.path(), "emergency"), json)
          .status,
      200);
  // The cloud first-aid server cannot be reached: the load fails and answers why.
  ASSERT_EQ(e2e::Http("POST", "/action/restorefacloud").status, 500);
  ASSERT_EQ(
      e2e::Http("POST", "/action/updatesyskanri", R"({"target":"","syskanris":[]})", json).status,
      200);
  production->SetStatus(503, "[]");
  ASSERT_EQ(e2e::Http("GET", "/status").status, 200);

  const e2e::Answer answer = e2e::Http("GET", "/history?limit=4");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const base::Json entries = base::Json::parse(answer.body)["entries"];
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(Summary(e));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "server production ok err",
                     "action updatesyskanri ok",
                     "action restorefacloud failed",
                     "mode normal emergency",
                 }));
  EXPECT_NE(entries[2].value("reason", ""), "");

  // The same entries, oldest first, one whole line each, beside the executable.
  std::ifstream file(dir.Join("history.jsonl"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(Summary(base::Json::parse(line)));
  EXPECT_EQ(lines, std::vector<std::string>(got.rbegin(), got.rend()));
  EXPECT_EQ(e2e::Http("GET", "/history?limit=0").status, 400);
}

TEST(DesktopProcess, VersionIsPrintedWithoutStarting) {
  FILE* p = ::popen((std::string(DORVIK_BINARY) + " --version").c_str(), "r");
  ASSERT_TRUE(p);
  char line[128] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p));
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(line), std::string("dorvikkestrum ") + DORVIK_VERSION + "\n");
}

}  // namespace
