/*
 * Checks text building. Join puts one blank between values and writes an absent Error as <nil>.
 * Format fills %v, %d and %s in order, writes %% as one percent sign, and leaves a placeholder as
 * it stands when no value is left for it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, JoinPutsOneBlankBetweenValuesAndShowsAbsentErrorsAsNil) {
  EXPECT_EQ(base::Join("saveStatus:", base::Error("disk full")), "saveStatus: disk full");
  EXPECT_EQ(base::Join("Remove:", base::Error()), "Remove: <nil>");
  EXPECT_EQ(base::Join("a", 1, "b"), "a 1 b");
  EXPECT_EQ(base::Join("x"), "x");
}

TEST(Format, PlaceholdersTakeValuesInOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {base::Format("%v======> %d: %v:%d", "boom", 0, "a.cc", 12), "boom======> 0: a.cc:12"},
      {base::Format("%v_%v.dump", "facloud", "20240501093000"), "facloud_20240501093000.dump"},
      {base::Format("100%% %s", "done"), "100% done"},
      {base::Format("no value %v"), "no value %v"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
