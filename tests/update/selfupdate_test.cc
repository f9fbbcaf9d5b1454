// The self-update facility: what it installs, how it moves files, how it rolls back.
#include "update/selfupdate.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/testing.h"

namespace {

using testing_support::FileNames;
using testing_support::SelfExecutableBytes;
using testing_support::TempDir;
using testing_support::TestEnv;

// Each call copies up to size bytes from the current offset and advances it, so successive calls
// walk through the string and return 0 once it is used up. The offset lives in a shared_ptr
// because the lambda's call operator is const, and every copy of the reader shares one position.
update::Reader ReaderOf(const std::string& bytes) {
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes, offset](char* buffer, std::size_t size, std::string&) -> long long {
    std::size_t n = std::min(size, bytes.size() - *offset);
    std::memcpy(buffer, bytes.data() + *offset, n);
    *offset += n;
    return static_cast<long long>(n);
  };
}

class SelfUpdateTest : public ::testing::Test, public TestEnv {
 protected:
  std::string target = dir.Join("dorvikkestrum");
  // The test program plus a suffix: still an executable for this machine, yet different from the
  // installed bytes.
  std::string fresh = SelfExecutableBytes() + "new build";

  SelfUpdateTest() {
    dir.Write("dorvikkestrum", SelfExecutableBytes());
    env.paths.executable = target;
  }
};

TEST_F(SelfUpdateTest, ReplacesTheTargetWithAnExecutableAndLeavesNothingBehind) {
  ASSERT_FALSE(update::Apply(env, ReaderOf(fresh)));
  EXPECT_EQ(dir.Read("dorvikkestrum"), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back. With a umask of
  // 022 the expected mode is 0755 & ~022 = 0755; with 077 it is 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  // No .new or .old file may remain beside the target after success.
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"dorvikkestrum"});
}

TEST_F(SelfUpdateTest, ALeftoverOldFileOfAnEarlierAttemptIsReplaced) {
  dir.Write(".dorvikkestrum.old", "left over");
  ASSERT_FALSE(update::Apply(env, ReaderOf(fresh)));
  EXPECT_EQ(dir.Read("dorvikkestrum"), fresh);
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"dorvikkestrum"});
}

TEST_F(SelfUpdateTest, RollsBackWhenTheNewFileCannotBeMovedIn) {
  // Only the move of the new file into place fails. The target has already been moved aside, so
  // the rollback must move it back, which this test expects to succeed.
  files.FailRenames([](const std::string& from, const std::string&) {
    return from.ends_with(".new") ? EACCES : 0;
  });
  base::Error err = update::Apply(env, ReaderOf(fresh));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("rename " + dir.Join(".dorvikkestrum.new") + " " + target +
                            ": permission denied"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(dir.Read("dorvikkestrum"), SelfExecutableBytes());
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"dorvikkestrum"});
}

TEST_F(SelfUpdateTest, ReportsBothFailuresWhenMovingBackFailsToo) {
  // Renames from .old fail too, so the rollback cannot restore the target and the old bytes stay
  // under .dorvikkestrum.old.
  files.FailRenames([](const std::string& from, const std::string&) {
    return from.ends_with(".new") || from.ends_with(".old") ? EIO : 0;
  });
  base::Error err = update::Apply(env, ReaderOf(fresh));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(".dorvikkestrum.new"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("moving the old executable back failed too"), std::string::npos);
  // The old program is kept aside for a person to restore.
  EXPECT_EQ(dir.Read(".dorvikkestrum.old"), SelfExecutableBytes());
}

TEST_F(SelfUpdateTest, AFailedMoveAsideLeavesTheTargetAndNoNewFile) {
  // Every rename fails with EBUSY, so Apply stops at the first one, and the file it wrote must not
  // be left behind.
  files.FailRenames([](const std::string&, const std::string&) { return EBUSY; });
  EXPECT_TRUE(update::Apply(env, ReaderOf(fresh)));
  EXPECT_EQ(dir.Read("dorvikkestrum"), SelfExecutableBytes());
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"dorvikkestrum"});
}

TEST_F(SelfUpdateTest, AReadErrorInstallsNothing) {
  update::Reader failing = [](char*, std::size_t, std::string& why) -> long long {
    why = "connection reset";
    return -1;
  };
  base::Error err = update::Apply(env, failing);
  ASSERT_TRUE(err);
  // The reader's why text is the whole error text, with nothing added.
  EXPECT_EQ(err.text(), "connection reset");
  EXPECT_EQ(dir.Read("dorvikkestrum"), SelfExecutableBytes());
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"dorvikkestrum"});
}

// Copies of this program with one thing changed, and what the check says of each.
TEST_F(SelfUpdateTest, InstallsOnlyCompleteExecutablesForThisMachine) {
  const std::string self = SelfExecutableBytes();
  ElfW(Ehdr) eh;
  std::memcpy(&eh, self.data(), sizeof eh);

  std::string other_machine = self;
  // Whichever of AArch64 and x86-64 the test program is built for, the copied header gets the
  // other one.
  const ElfW(Half) arm = eh.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  std::memcpy(other_machine.data() + offsetof(ElfW(Ehdr), e_machine), &arm, sizeof arm);

  std::string other_class = self;
  // The ELF class is flipped against this build's pointer width: 32-bit for a 64-bit build and the
  // reverse.
  other_class[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;

  // The same file without its interpreter is a shared library, not a program.
  std::string library = self;
  for (int i = 0; i < eh.e_phnum; ++i) {
    // Program header i starts at e_phoff + i * sizeof(Phdr). Renaming the PT_INTERP entry to
    // PT_NOTE leaves the file's size and layout unchanged.
    auto* ph = reinterpret_cast<ElfW(Phdr)*>(library.data() + eh.e_phoff + i * sizeof(ElfW(Phdr)));
    if (ph->p_type == PT_INTERP) ph->p_type = PT_NOTE;
  }
  std::string relocatable = self;
  const ElfW(Half) rel = ET_REL;
  std::memcpy(relocatable.data() + offsetof(ElfW(Ehdr), e_type), &rel, sizeof rel);

  const struct {
    const char* name;
    std::string bytes;
    const char* why;  // nullptr: installed
  } cases[] = {
      {"this program", self + "tail", nullptr},
      {"the first half", self.substr(0, self.size() / 2), "truncated ELF file"},
      {"all but the last byte", self.substr(0, self.size() - 1), "truncated ELF file"},
      {"a script", "#!/bin/sh\necho hacked\n", "no ELF magic"},
      {"an HTML error page", "<html>502 Bad Gateway</html>", "no ELF magic"},
      {"nothing", "", "too short"},
      {"another machine", other_machine, "another architecture"},
      {"another class", other_class, "another architecture"},
      {"a shared library", library, "not an executable"},
      {"an object file", relocatable, "not an executable"},
  };
  // Dropping the interpreter yields a shared library only when the type is ET_DYN, so the cases
  // hold only for a position-independent test program.
  if (eh.e_type != ET_DYN) GTEST_SKIP() << "the test program is not position-independent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is rewritten each round because a case that installs replaces it.
    dir.Write("dorvikkestrum", self);
    base::Error err = update::Apply(env, ReaderOf(c.bytes));
    if (!c.why) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(dir.Read("dorvikkestrum"), c.bytes);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.why), std::string::npos) << err.text();
      EXPECT_EQ(dir.Read("dorvikkestrum"), self);
    }
    // Installed or refused, the folder ends with the target alone.
    EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"dorvikkestrum"});
  }
}

}  // namespace
