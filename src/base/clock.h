// Time: the process-wide local zone, the formats built on it, and an injectable clock.
//
// The zone starts as the system's and can be switched once a dump download fixes it at
// UTC+9 (SetFixedZone). Every local-time text in the process (log prefix, display stamps,
// dump stamps, RFC 3339 times) comes from here, so a switch shows everywhere at once.
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// A file time from stat (st_mtim and friends) as a SysTime.
inline SysTime ToSysTime(const struct timespec& ts) {
  const auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(since_epoch));
}

// A point in time together with the UTC offset it is shown in. A default Time is "never
// set" and prints as 0001-01-01T00:00:00Z.
struct Time {
  SysTime at{};
  int offset_seconds = 0;
  bool set = false;

  bool operator==(const Time&) const = default;
};

// Switches the process-wide zone to a fixed offset east of UTC, in seconds (UTC+9 = 32400).
void SetFixedZone(int offset_seconds);
// Back to the system's zone (tests only; the running process never goes back).
void UseSystemZone();
// The offset of the process-wide zone at the given instant, in seconds east of UTC.
int ZoneOffsetAt(SysTime t);

// t in the process-wide zone.
Time InLocalZone(SysTime t);

// "YYYY/MM/DD hh:mm:ss" in the process-wide zone: log prefix and display stamps.
std::string FormatDisplay(SysTime t);
// "YYYYMMDDhhmmss" in the process-wide zone: dump stamps.
std::string FormatStamp(SysTime t);
// RFC 3339 with the fraction (up to nine digits, trailing zeros dropped) and the offset;
// an unset Time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 (fraction optional, "Z" or ±hh:mm). "0001-01-01T00:00:00Z" gives an unset
// Time. Returns nullopt when the text is not RFC 3339.
std::optional<Time> ParseRFC3339(std::string_view text);
// "YYYY/MM/DD hh:mm:ss" read as a wall-clock time at the given offset east of UTC.
std::optional<SysTime> ParseDisplay(std::string_view text, int offset_seconds);
// Civil fields at a fixed offset: the building block of the formats above.
std::optional<SysTime> FromCivil(int year, int month, int day, int hour, int minute, int second,
                                 int offset_seconds);

// The source of "now" and of waiting, injected into timers and loops so tests can run
// hours of schedule in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The real clock: system_clock and this_thread::sleep_for. The program's modules take their
// clock from base::Env; this one is for what runs outside it (the history's time stamps).
Clock& RealClock();

}  // namespace base
