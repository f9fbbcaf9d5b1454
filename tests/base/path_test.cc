/*
 * Checks lexical path handling. CleanPath removes "." parts and repeated slashes and resolves ".."
 * against the part before it. At the root, ".." is dropped; in a relative path it is kept. A name
 * that only starts with dots is left alone, and an empty path becomes ".". JoinPaths joins
 * non-empty parts and leaves text such as a query untouched.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using base::CleanPath;
using base::JoinPaths;

TEST(CleanPathTest, ResolvesLikeALexicalPathCleaner) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},           {"//", "/"},           {"/a/./b/", "/a/b"},
      {"/../a", "/a"},   {"/a/../../b", "/b"}, {"a/../../b", "../b"}, {"a/..", "."},
      {"./a//b", "a/b"}, {"/a/b/..", "/a"},    {"../..", "../.."},    {"/x/..y/z", "/x/..y/z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // Joining only empty parts gives an empty string, not ".".
  EXPECT_EQ(JoinPaths({"", ""}), "");
  EXPECT_EQ(JoinPaths({"", "x?a=1"}), "x?a=1");
  EXPECT_EQ(JoinPaths({"/", "x"}), "/x");
}

}  // namespace
