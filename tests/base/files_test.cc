#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace {

using testing_support::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReplaceFile, CreatesWithModeAndKeepsModeOfExistingFile) {
  TempDir dir;
  mode_t old = umask(0);
  ASSERT_FALSE(base::ReplaceFile(dir.Join("a.json"), "one\n", 0600));
  EXPECT_EQ(ModeOf(dir.Join("a.json")), 0600u);
  chmod(dir.Join("a.json").c_str(), 0640);
  ASSERT_FALSE(base::ReplaceFile(dir.Join("a.json"), "two\n", 0600));
  umask(old);
  EXPECT_EQ(ModeOf(dir.Join("a.json")), 0640u);
  EXPECT_EQ(dir.Read("a.json"), "two\n");
}

TEST(ReplaceFile, FailureBeforeRenameLeavesOldContentAndNoTempFile) {
  TempDir dir;
  ASSERT_FALSE(base::ReplaceFile(dir.Join("s.json"), "old\n", 0600));
  base::SetBeforeRenameHookForTest([](const std::string&) { return base::Error("crash"); });
  base::Error err = base::ReplaceFile(dir.Join("s.json"), "new\n", 0600);
  base::SetBeforeRenameHookForTest(nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(dir.Read("s.json"), "old\n");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ReadFile, MissingFileNamesThePath) {
  TempDir dir;
  auto [text, err] = base::ReadFile(dir.Join("nope.json"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + dir.Join("nope.json") + ": no such file or directory");
}

}  // namespace
