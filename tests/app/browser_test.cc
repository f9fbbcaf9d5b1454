/*
 * Tests app::openbrowser by putting either a fake xdg-open script or an empty directory first on
 * PATH. The fake writes its argument count and arguments to a file beside itself. A missing opener
 * must only be logged.
 */
#include "app/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/testing.h"

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::WaitFor;

// Puts `dir` alone on the search path for the test's lifetime.
class ScopedPath {
 public:
  // Swaps PATH for the test's lifetime. If PATH was unset, old_ holds "", so the destructor leaves
  // PATH set but empty rather than unset.
  explicit ScopedPath(const std::string& dir)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(OpenBrowser, RunsXdgOpenWithTheUrlAsItsOnlyArgument) {
  TempDir bin;
  // The script prints "$#" and then each argument, each followed by '|'. One argument u therefore
  // gives "1|u|".
  bin.Write("xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/called\"\n");
  chmod(bin.Join("xdg-open").c_str(), 0755);
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  app::openbrowser("http://127.0.0.1:8800/dorvik");
  // The file is polled for rather than read at once, so the check does not depend on the opener
  // having finished when openbrowser returns.
  ASSERT_TRUE(WaitFor([&] { return bin.Exists("called") && !bin.Read("called").empty(); }));
  EXPECT_EQ(bin.Read("called"), "1|http://127.0.0.1:8800/dorvik|");
}

TEST(OpenBrowser, AMissingOpenerIsLoggedAndNothingElseHappens) {
  LogCapture log;
  TempDir empty;
  // Only the empty directory is searched, so no xdg-open can be found, not even a system one.
  ScopedPath path(empty.path());
  app::openbrowser("http://127.0.0.1:8800/dorvik");
  EXPECT_TRUE(log.Contains("exec: \"xdg-open\": No such file or directory")) << log.Text();
}

}  // namespace
