// The image cannot be built here (no image registry), so the recipe's structure is checked
// by parsing it, and the scripts it writes are generated and the start-up logic run for real.
#include "vm/recipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "base/json.h"
#include "support/testing.h"
#include "vm/runner.h"

namespace vm {
namespace {

using testing_support::StoreFixture;

// Replaces every occurrence of from with to, resuming the search just past the inserted text so
// that text already inserted is never searched again; e.g. putting "/d/tmp/" for "/tmp/" in
// "/tmp/a /tmp/b" gives "/d/tmp/a /d/tmp/b".
std::string ReplaceAll(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One logical line of the recipe: its first word and whatever follows the blanks after it.
struct Instruction {
  std::string keyword;  // upper case
  std::string args;     // continuation lines joined
};

// Parses the Dockerfile form: "#" lines are comments, a line ending in "\" continues on the
// next one (the backslash and line end are dropped, as the builder does).
std::vector<Instruction> Parse(std::string_view text) {
  // Blank lines and "#" lines are skipped even between continued lines, so a comment inside a
  // continued RUN neither ends it nor joins its text.
  std::vector<Instruction> out;
  std::istringstream in{std::string(text)};
  std::string line, pending;
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // The backslash must be the very last character; a blank after it ends the instruction on that
    // line.
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    pending += line;
    // Only a blank separates the keyword; a line with no blank after its first word becomes a
    // keyword with empty args.
    auto start = pending.find_first_not_of(" \t");
    auto space = pending.find(' ', start);
    // With space == npos the substr length is huge, so the keyword takes the rest of the joined
    // line.
    Instruction ins{pending.substr(start, space - start), ""};
    if (space != std::string::npos)
      ins.args = pending.substr(pending.find_first_not_of(' ', space));
    out.push_back(ins);
    pending.clear();
  }
  // A final line ending in a backslash leaves text in pending; this is reported as a failure, but
  // the instructions parsed so far are still returned.
  EXPECT_TRUE(pending.empty()) << "recipe ends inside a continued line";
  return out;
}

// NAME=value pairs of an ARG or ENV instruction (values without blanks or quotes here).
std::map<std::string, std::string> Pairs(const std::string& args) {
  // Words are split on any whitespace and cut at their first "="; a word with no "=" maps to an
  // empty value, and a later name overwrites an earlier one, e.g. "A=1 B C=x=y" gives A "1", B "",
  // C "x=y".
  std::map<std::string, std::string> out;
  std::istringstream in(args);
  for (std::string word; in >> word;) {
    auto eq = word.find('=');
    out[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
  }
  return out;
}

class RecipeTest : public ::testing::Test {
 protected:
  std::vector<Instruction> recipe_ = Parse(Dockerfile());

  // Merges runs of the same keyword into one entry, so FROM, ARG, ARG, ENV becomes FROM, ARG, ENV,
  // while a keyword that comes back after another one appears twice and shows the order is broken.
  std::vector<std::string> Keywords() const {
    std::vector<std::string> out;
    for (const auto& i : recipe_) {
      if (out.empty() || out.back() != i.keyword) out.push_back(i.keyword);
    }
    return out;
  }
  std::map<std::string, std::string> Args() const {
    std::map<std::string, std::string> out;
    for (const auto& i : recipe_) {
      // std::map::merge leaves a name that is already present untouched, so the first ARG that
      // defines a name wins.
      if (i.keyword == "ARG") out.merge(Pairs(i.args));
    }
    return out;
  }
  // Returns the first RUN whose joined args contain needle, or nullptr when none does.
  const Instruction* FindRun(const std::string& needle) const {
    for (const auto& i : recipe_) {
      if (i.keyword == "RUN" && i.args.find(needle) != std::string::npos) return &i;
    }
    return nullptr;
  }
};

TEST_F(RecipeTest, EmbeddedBytesAreTheTextFile) {
  EXPECT_TRUE(Dockerfile().starts_with("# Image of the local first-aid Kestrum server"));
  EXPECT_TRUE(Dockerfile().ends_with("\"/tmp/entrypoint.sh & exec /bin/bash\"]\n"));
  // A NUL would mean the embedded text is not the plain recipe file.
  EXPECT_EQ(Dockerfile().find('\0'), std::string_view::npos);
}

TEST_F(RecipeTest, InstructionsComeInTheBuildOrder) {
  // Base image, the package values, environment, port, packages, server package, its own
  // installer, tools, the scripts, entry point.
  EXPECT_EQ(Keywords(),
            (std::vector<std::string>{"FROM", "ARG", "ENV", "EXPOSE", "RUN", "ENTRYPOINT"}));
  // Checked before recipe_[0] is read below.
  ASSERT_FALSE(recipe_.empty());
  EXPECT_EQ(recipe_[0].args, "ubuntu:22.04");
  int runs = 0;
  // The comparison yields a bool, adding one for each RUN.
  for (const auto& i : recipe_) runs += i.keyword == "RUN";
  EXPECT_EQ(runs, 5);
}

TEST_F(RecipeTest, ServerPackageValuesAreNamedBuildArgumentsWithValues) {
  auto args = Args();
  for (const char* name :
       {"KESTRUM_KEY_URL", "KESTRUM_LIST_URL", "KESTRUM_PACKAGE", "KESTRUM_INSTALL",
        "KESTRUM_SETUP", "KESTRUM_HOME", "KESTRUM_PROGRAM", "KESTRUM_MODULES", "KESTRUM_DB_USER",
        "KESTRUM_DB_PASS", "KESTRUM_DB_NAME"}) {
    // Checked before operator[] on the next line, which would otherwise insert an empty value and
    // hide the missing name.
    ASSERT_TRUE(args.count(name)) << name;
    EXPECT_FALSE(args[name].empty()) << name;
  }
  // Every ${...} in the recipe names one of them.
  // A reference is "${" NAME "}" with NAME of letters and underscores.
  const std::string text(Dockerfile());
  int refs = 0;
  for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
    const size_t end =
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_", at + 2);
    // Skips "${" with no name, with the name running to the end of the text, or with the name not
    // closed by "}", so forms such as "${1}" or "${A:-x}" are not counted.
    if (end == at + 2 || end == std::string::npos || text[end] != '}') continue;
    const std::string name = text.substr(at + 2, end - at - 2);
    EXPECT_TRUE(args.count(name)) << name;
    ++refs;
  }
  // Ensures the loop saw at least one reference and did not pass on nothing.
  EXPECT_GT(refs, 0);
}

TEST_F(RecipeTest, EnvironmentAndPort) {
  std::map<std::string, std::string> env;
  for (const auto& i : recipe_) {
    if (i.keyword == "ENV") env.merge(Pairs(i.args));
  }
  const std::map<std::string, std::string> expected = {
      {"DEBIAN_FRONTEND", "noninteractive"},
      {"LANG", "C.UTF-8"},
      {"LANGUAGE", "ja_JP"},
      {"TZ", "Asia/Tokyo"},
      {"HTTP_PORT", "8000"},
      {"HTTP_HOST", "http://localhost"},
      {"DBPORT", "5432"},
      {"DBHOST", "127.0.0.1"},
      {"DBUSER", "${KESTRUM_DB_USER}"},
      {"DBPASS", "${KESTRUM_DB_PASS}"},
      {"DBNAME", "${KESTRUM_DB_NAME}"},
      {"STORAGE_PATH", "/var/tmp"},
      {"COB_LIBRARY_PATH", "${KESTRUM_MODULES}"},
  };
  // Whole-map equality also rejects any extra variable; the ${...} values match literally because
  // the parser never expands them.
  EXPECT_EQ(env, expected);
  std::vector<std::string> exposed;
  for (const auto& i : recipe_) {
    if (i.keyword == "EXPOSE") exposed.push_back(i.args);
  }
  EXPECT_EQ(exposed, std::vector<std::string>{"8000"});
}

TEST_F(RecipeTest, PackagesServerPackageAndTools) {
  // The base-package RUN is found by a package that only it installs.
  const Instruction* base = FindRun("syslinux-common");
  ASSERT_TRUE(base);
  EXPECT_NE(base->args.find("apt-get update && apt-get -y upgrade"), std::string::npos);
  EXPECT_NE(base->args.find("apt-get install -y gnupg unzip wget syslinux-common"),
            std::string::npos);

  const Instruction* server = FindRun("${KESTRUM_PACKAGE}");
  ASSERT_TRUE(server);
  for (const char* step :
       {"-O /etc/apt/trusted.gpg.d/kestrum.gpg \"${KESTRUM_KEY_URL}\"",
        "-O /etc/apt/sources.list.d/kestrum.list \"${KESTRUM_LIST_URL}\"",
        "apt-get update && apt-get -y dist-upgrade", "apt-get install -y \"${KESTRUM_PACKAGE}\""}) {
    EXPECT_NE(server->args.find(step), std::string::npos) << step;
  }
  EXPECT_TRUE(FindRun("\"${KESTRUM_INSTALL}\""));
  EXPECT_TRUE(FindRun("apt-get install -y sudo vim"));
}

TEST_F(RecipeTest, EntryPointRunsTheStartScriptInTheBackgroundAndAShell) {
  ASSERT_EQ(recipe_.back().keyword, "ENTRYPOINT");
  // Parsing both sides as JSON makes the comparison independent of spacing in the exec form.
  base::Json exec = base::Json::parse(recipe_.back().args);
  EXPECT_EQ(exec, base::Json::parse(R"(["/bin/bash","-c","/tmp/entrypoint.sh & exec /bin/bash"])"));
}

// Generates the three scripts with the recipe's own RUN step (redirected from /tmp and /check
// into a temp folder), then runs the start script twice for real.
TEST_F(RecipeTest, ScriptsRestoreOnlyOnTheFirstStart) {
  StoreFixture store;
  base::Env& env = store.env;
  const std::string dir = store.dir.path();
  const Instruction* scripts = FindRun("/tmp/entrypoint.sh");
  ASSERT_TRUE(scripts);
  // Every "/tmp/" in the RUN step is pointed at the temp folder, so the scripts are written there
  // instead.
  std::string step = ReplaceAll(scripts->args, "/tmp/", dir + "/");
  // The leading blank limits this to a "/check" that starts a word, leaving paths already moved
  // into the temp folder untouched.
  step = ReplaceAll(step, " /check", " " + dir + "/check");
  std::string script;
  // Each build argument is defined as a single-quoted shell variable ahead of the step, so its
  // ${NAME} references expand as they would during the build.
  for (const auto& [name, value] : Args()) script += name + "='" + value + "'\n";
  script += step;
  // A false result from runCommand means the command succeeded.
  ASSERT_FALSE(runCommand(env, {"sh", "-c", script}, [](std::string_view) {}));

  for (const char* name : {"entrypoint.sh", "first.sh", "second.sh"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    // The entry point runs these scripts directly, so the user execute bit must be set.
    EXPECT_TRUE(st.st_mode & S_IXUSR) << name;
  }
  const std::string first = store.dir.Read("first.sh");
  const std::string start_db =
      "sudo -u postgres /usr/lib/postgresql/14/bin/postgres -D /etc/postgresql/14/main/ &\n"
      "sleep 10\n";
  const std::string start_server =
      "cd /opt/kestrum\n"
      "DORVIK_MODE=1 HTML_INDEX=html/login.html ./kestrum-server\n";
  EXPECT_EQ(first,
            "#!/bin/bash\n" + start_db +
                "/opt/kestrum/bin/kestrum-setup --noinstall\n"
                "PGPASSWORD=\"$DBPASS\" pg_restore -h \"$DBHOST\" -p \"$DBPORT\" -U \"$DBUSER\" "
                "-d \"$DBNAME\" --no-privileges --no-owner /dumps/latest.dump\n" +
                start_server);
  // The second start script is the first one without the setup and restore steps.
  EXPECT_EQ(store.dir.Read("second.sh"), "#!/bin/bash\n" + start_db + start_server);

  // Stand-ins for the two start scripts record which one ran.
  store.dir.Write("first.sh", "#!/bin/sh\necho first >> " + dir + "/ran\n");
  store.dir.Write("second.sh", "#!/bin/sh\necho second >> " + dir + "/ran\n");
  // Three starts: the first one creates the check marker, and the two that follow find it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(runCommand(env, {dir + "/entrypoint.sh"}, [](std::string_view) {}));
  }
  EXPECT_TRUE(store.dir.Exists("check"));
  // Only the first start ran first.sh; every later one ran second.sh.
  EXPECT_EQ(store.dir.Read("ran"), "first\nsecond\nsecond\n");
}

}  // namespace
}  // namespace vm
