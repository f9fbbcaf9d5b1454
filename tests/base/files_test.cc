/*
 * Checks the file helpers. ReplaceFile writes whole contents through a file system interface:
 * RealFileSystem for the disk, and FaultyFileSystem where a rename must fail. On failure the old
 * contents stay and no temporary file is left. The mode applies to a new file, keeps an existing
 * file's mode unless kReplace is passed, and sits beside RenameNoReplace and FileSink.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file_stream.h"
#include "support/testing.h"

namespace {

using testing_support::FaultyFileSystem;
using testing_support::TempDir;

// Returns only the permission bits; if stat fails, st stays zeroed and the result is 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReplaceFile, CreatesWithModeAndKeepsModeOfExistingFile) {
  TempDir dir;
  // A zero umask stops the process mask from narrowing 0600, so the check sees exactly what
  // ReplaceFile asked for; the old mask is restored below.
  mode_t old = umask(0);
  ASSERT_FALSE(base::ReplaceFile(base::RealFileSystem(), dir.Join("a.json"), "one\n", 0600));
  EXPECT_EQ(ModeOf(dir.Join("a.json")), 0600u);
  // The file is widened to 0640 so the next call, which asks for 0600, shows that an existing file
  // keeps its own mode.
  chmod(dir.Join("a.json").c_str(), 0640);
  ASSERT_FALSE(base::ReplaceFile(base::RealFileSystem(), dir.Join("a.json"), "two\n", 0600));
  umask(old);
  EXPECT_EQ(ModeOf(dir.Join("a.json")), 0640u);
  EXPECT_EQ(dir.Read("a.json"), "two\n");
}

TEST(ReplaceFile, FailureBeforeRenameLeavesOldContentAndNoTempFile) {
  TempDir dir;
  ASSERT_FALSE(base::ReplaceFile(base::RealFileSystem(), dir.Join("s.json"), "old\n", 0600));
  FaultyFileSystem crashing;
  // Every rename fails with EIO, so the write stops just before the new contents would take the
  // old file's place.
  crashing.FailRenames([](const std::string&, const std::string&) { return EIO; });
  base::Error err = base::ReplaceFile(crashing, dir.Join("s.json"), "new\n", 0600);
  EXPECT_TRUE(err);
  // The error text names the target path and the text for EIO.
  EXPECT_NE(err.text().find(" " + dir.Join("s.json") + ": input/output error"), std::string::npos)
      << err.text();
  EXPECT_EQ(dir.Read("s.json"), "old\n");
  // Only s.json may remain; a second entry would be the temporary file left behind.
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

namespace {

TEST(ReplaceFile, ReplacingTheModeFixesAFileThatWasTooOpen) {
  TempDir dir;
  dir.Write("s.json", "old\n");
  ::chmod(dir.Join("s.json").c_str(), 0644);
  // With kReplace, the requested 0600 is applied to the existing 0644 file, unlike the default
  // used at the earlier call.
  ASSERT_FALSE(base::ReplaceFile(base::RealFileSystem(), dir.Join("s.json"), "new\n", 0600,
                                 base::ExistingMode::kReplace));
  EXPECT_EQ(ModeOf(dir.Join("s.json")), 0600u);
  EXPECT_EQ(dir.Read("s.json"), "new\n");
}

TEST(RenameNoReplace, NeverReplacesAnExistingFile) {
  TempDir dir;
  dir.Write("a", "a");
  dir.Write("b", "b");
  // The target b exists, so the rename is refused and both files keep their contents.
  base::Error err = base::RenameNoReplace(dir.Join("a"), dir.Join("b"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("file exists"), std::string::npos) << err.text();
  EXPECT_EQ(dir.Read("a"), "a");
  EXPECT_EQ(dir.Read("b"), "b");
  // With no file at c, the rename goes ahead and a no longer exists.
  EXPECT_FALSE(base::RenameNoReplace(dir.Join("a"), dir.Join("c")));
  EXPECT_EQ(dir.Read("c"), "a");
  EXPECT_FALSE(dir.Exists("a"));
}

TEST(FileSink, CreatesAndReopensWithExactlyTheGivenMode) {
  TempDir dir;
  dir.Write("stale.tmp", "left over");
  ::chmod(dir.Join("stale.tmp").c_str(), 0666);
  // One name is new and one holds leftover text at 0666; both must end as 0600 and hold only the
  // new bytes, so Open truncates.
  for (const char* name : {"fresh.tmp", "stale.tmp"}) {
    base::FileSink sink;
    ASSERT_FALSE(sink.Open(dir.Join(name), 0600)) << name;
    EXPECT_TRUE(sink.Write("dump"));
    EXPECT_FALSE(sink.Finish());
    EXPECT_EQ(ModeOf(dir.Join(name)), 0600u) << name;
    EXPECT_EQ(dir.Read(name), "dump");
  }
}

}  // namespace
