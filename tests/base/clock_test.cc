/*
 * Checks conversion between civil fields and instants and back to text. FromCivil builds an
 * instant from date, time and an offset in seconds, and returns empty when the clock cannot hold
 * the result. SetFixedZone and UseSystemZone set a process-wide zone that FormatDisplay and
 * FormatStamp follow. FormatRFC3339 and ParseRFC3339 keep the fraction and the offset, and the
 * zero Time stands for year one, read back as unset. The fixture puts the system zone back, so a
 * fixed zone never leaks into later tests.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

class ZoneTest : public ::testing::Test {
 protected:
  // The zone is process state, so without this reset the +09:00 zone set below would shift every
  // later test's output.
  ~ZoneTest() override { base::UseSystemZone(); }
};

TEST_F(ZoneTest, FixedZoneShiftsDisplayAndStampFormats) {
  // The last argument is the offset in seconds; 0 means the fields are read as UTC.
  auto t = *base::FromCivil(2024, 5, 1, 0, 30, 0, 0);  // 00:30 UTC
  base::SetFixedZone(0);
  EXPECT_EQ(base::FormatDisplay(t), "2024/05/01 00:30:00");
  // 9 * 3600 = 32400 s, so 00:30 UTC is shown as 09:30; the stamp is the same fields without
  // separators.
  base::SetFixedZone(9 * 3600);
  EXPECT_EQ(base::FormatDisplay(t), "2024/05/01 09:30:00");
  EXPECT_EQ(base::FormatStamp(t), "20240501093000");
}

TEST_F(ZoneTest, Rfc3339KeepsTheFractionAndOffsetAndRoundTrips) {
  base::SetFixedZone(9 * 3600);
  // 09:30 at +09:00 is 00:30 UTC; the 123 ms must survive as the three-digit fraction below.
  auto t = *base::FromCivil(2024, 5, 1, 9, 30, 0, 9 * 3600) + milliseconds(123);
  base::Time local = base::InLocalZone(t);
  EXPECT_EQ(base::FormatRFC3339(local), "2024-05-01T09:30:00.123+09:00");
  auto parsed = base::ParseRFC3339("2024-05-01T09:30:00.123+09:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, local);
  // All nine fractional digits are kept, and a zero offset is written as Z rather than +00:00.
  EXPECT_EQ(base::FormatRFC3339(*base::ParseRFC3339("2024-05-01T00:30:00.000000001Z")),
            "2024-05-01T00:30:00.000000001Z");
}

TEST(Rfc3339, ZeroTimeIsUnsetAndBadTextIsRejected) {
  EXPECT_EQ(base::FormatRFC3339(base::Time{}), "0001-01-01T00:00:00Z");
  auto zero = base::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->set);
  // Each text is refused: empty, date only, no offset, month 13, a dot with no digits, and
  // trailing text after the offset.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T09:30:00", "2024-13-01T00:00:00Z",
                          "2024-05-01T09:30:00.+09:00", "2024-05-01T09:30:00Zjunk"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

TEST(DisplayTime, ParsesAtTheGivenOffset) {
  auto t = base::ParseDisplay("2024/05/01 09:30:00", 9 * 3600);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, *base::FromCivil(2024, 5, 1, 0, 30, 0, 0));
  EXPECT_FALSE(base::ParseDisplay("2024-05-01 09:30:00", 0));
  EXPECT_FALSE(base::ParseDisplay("", 0));
}

TEST(CivilTime, InstantsTheClockCannotHoldAreRefusedNotWrapped) {
  const struct {
    const char* name;
    int year, month, day, offset;
    bool held;
  } cases[] = {
      {"1970", 1970, 1, 1, 0, true},
      {"last whole year", 2261, 12, 31, 0, true},
      {"first whole year", 1678, 1, 1, 0, true},
      {"beyond the end", 2262, 12, 31, 0, false},
      {"far beyond the end", 7004, 7, 20, 0, false},
      {"largest four-digit year", 9999, 12, 31, -14 * 3600, false},
      {"before the start", 1677, 1, 1, 0, false},
      {"year one", 1, 1, 1, 0, false},
  };
  // Whole years 1678 to 2261 are held; dates in 2262, 1677 or further out are refused instead of
  // wrapping to another year.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = base::FromCivil(c.year, c.month, c.day, 12, 0, 0, c.offset);
    ASSERT_EQ(t.has_value(), c.held);
    if (t) {
      // A held instant must fall on the same civil date, proving that no wrap took place.
      EXPECT_EQ(year_month_day(floor<days>(*t)), year(c.year) / c.month / c.day);
    }
  }
  EXPECT_FALSE(base::ParseDisplay("7004/07/20 04:07:07", 0));
  EXPECT_FALSE(base::ParseRFC3339("9999-12-31T23:59:59.999999999Z"));
  // Unlike the Z form above, which reads as unset, year one at +09:00 is a real instant before the
  // range, so it is refused.
  EXPECT_FALSE(base::ParseRFC3339("0001-01-01T00:00:00+09:00"));
  ASSERT_TRUE(base::ParseRFC3339("2261-12-31T23:59:59.999999999Z"));
}

}  // namespace
