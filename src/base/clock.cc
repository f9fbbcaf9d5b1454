/*
 * Keeps the process-wide zone as one atomic offset, where INT32_MIN selects the system zone
 * through localtime_r and any other value is used as it stands. The formatters ask ZoneOffsetAt
 * for the offset at the instant, split the shifted time into civil fields with CivilAt and print
 * them; FormatRFC3339 uses the offset stored in the Time instead. The parsers read fixed-width
 * digit fields with ParseDigits and build the instant through FromCivil, which checks the fields
 * and the representable range. RealClock returns one static clock backed by system_clock and
 * sleep_for.
 */
#include "base/clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

namespace base {
namespace {

// Zone state: INT32_MIN means "the system's zone"; any other value is a fixed offset.
constexpr int kSystemZone = INT32_MIN;
// Atomic, so a switch stored by one thread is seen whole by formatters running in others.
std::atomic<int> g_fixed_offset{kSystemZone};

class SystemClockImpl final : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil CivilAt(SysTime t, int offset) {
  using namespace std::chrono;
  // Flooring keeps times before 1970 right: one second before the epoch at offset 0 gives
  // 1969-12-31 23:59:59.
  auto secs = floor<seconds>(t) + seconds(offset);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

// Reads exactly n ASCII digits from pos; a short string fails instead of reading past its end, and
// out is written only on success.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

void SetFixedZone(int offset_seconds) { g_fixed_offset.store(offset_seconds); }
void UseSystemZone() { g_fixed_offset.store(kSystemZone); }

int ZoneOffsetAt(SysTime t) {
  int fixed = g_fixed_offset.load();
  if (fixed != kSystemZone) return fixed;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // tm_gmtoff gives the offset in force at this instant, so daylight-saving changes are followed.
  localtime_r(&tt, &tm);
  return int(tm.tm_gmtoff);
}

Time InLocalZone(SysTime t) { return Time{t, ZoneOffsetAt(t), true}; }

std::string FormatDisplay(SysTime t) {
  Civil c = CivilAt(t, ZoneOffsetAt(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string FormatStamp(SysTime t) {
  Civil c = CivilAt(t, ZoneOffsetAt(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string FormatRFC3339(const Time& t) {
  // An unset Time prints the zero time whatever its at field holds.
  if (!t.set) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  Civil c = CivilAt(t.at, t.offset_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  // The part below one second: 1.5 s gives 500000000, printed ".500000000" and trimmed to ".5"; ns
  // > 0 guarantees the trim stops at a nonzero digit.
  auto ns = duration_cast<nanoseconds>(t.at - floor<seconds>(t.at)).count();
  if (ns > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += "Z";
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is split off first so the division works on a positive number: -34200 prints
    // "-09:30", and leftover seconds of an offset are dropped.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::optional<SysTime> FromCivil(int year, int month, int day, int hour, int minute, int second,
                                 int offset_seconds) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // ymd.ok rejects month 13 or February 30; second 60 is let through as a leap second and runs
  // into the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const sys_seconds t =
      sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset_seconds);
  // SysTime counts nanoseconds in 64 bits (about the years 1678 to 2262). The last second
  // at either end is left out too, so a fraction added to the result cannot overflow.
  constexpr seconds kLimit = duration_cast<seconds>(system_clock::duration::max());
  if (t.time_since_epoch() >= kLimit || t.time_since_epoch() <= -kLimit) return std::nullopt;
  return time_point_cast<system_clock::duration>(t);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The first 19 characters must be the fixed date-time layout, and at least one more is needed
  // for the zone.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, h) || s[13] != ':' || !ParseDigits(s, 14, 2, mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is truncated to
      // nanoseconds; ".25" is scaled below to 250000000.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset takes six characters: "+09:00" gives 32400 and "-05:30" gives -19800.
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // This maps the zero time back to an unset Time, matching what FormatRFC3339 prints for one.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac_ns == 0 && offset == 0) {
    return Time{};
  }
  auto base = FromCivil(y, mo, d, h, mi, se, offset);
  if (!base) return std::nullopt;
  Time t;
  // The fraction is added after FromCivil, whose one second of headroom keeps this sum in range.
  t.at = *base + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(frac_ns));
  t.offset_seconds = offset;
  t.set = true;
  return t;
}

std::optional<SysTime> ParseDisplay(std::string_view s, int offset_seconds) {
  int y, mo, d, h, mi, se;
  // The length must be exactly 19; the offset comes from the caller because this text carries
  // none.
  if (s.size() != 19 || !ParseDigits(s, 0, 4, y) || s[4] != '/' || !ParseDigits(s, 5, 2, mo) ||
      s[7] != '/' || !ParseDigits(s, 8, 2, d) || s[10] != ' ' || !ParseDigits(s, 11, 2, h) ||
      s[13] != ':' || !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se)) {
    return std::nullopt;
  }
  return FromCivil(y, mo, d, h, mi, se, offset_seconds);
}

Clock& RealClock() {
  // A function-local static, created once on the first call with thread-safe initialisation.
  static SystemClockImpl clock;
  return clock;
}

}  // namespace base
