// Constants and calendar helpers shared by the time package's sources.
// Private to the package: callers use time_pkg.h.
#ifndef CHEBY_TIME_TIME_CALENDAR_H_
#define CHEBY_TIME_TIME_CALENDAR_H_

namespace cheby_time {

constexpr double SECS_PER_DAY = 86400.0;
constexpr double JULIAN_DAY_1980 = 2444239.5;  // 1980-01-01 00:00:00
constexpr double SECS_PER_HOUR = 3600.0;
constexpr double SECS_PER_MINUTE = 60.0;
constexpr double DAYS_PER_YEAR = 365.25;  // Julian year of the formulas
constexpr int NUM_BASE = 10;

// Julian date in seconds of 1980-01-01 00:00:00: 211182292800.0.
constexpr double JUL_1980 = JULIAN_DAY_1980 * SECS_PER_DAY;

// Characters of a time string, without its NUL.
constexpr int TIME_STR_LEN = 21;

// beg_month[m][leap]: days of the year before month m (0 = January);
// column 0 for common years, column 1 for leap years.
extern const int beg_month[12][2];

// Gregorian rule: divisible by 4 and either by 400 or not by 100.
inline int is_leap(int year) {
  return year % 4 == 0 && (year % 400 == 0 || year % 100 != 0) ? 1 : 0;
}

// Writes the fields as YYYY.DDD:HH:MM:SS.mmm into str (TIME_STR_SIZE
// bytes). A field too wide for its place gives TIME_STR_UNREPRESENTABLE
// instead, never a longer or cut-off string.
void write_time_str(char *str, int year, int doy, int hour, int minute,
                    int second, int millisecond);

}  // namespace cheby_time

#endif  // CHEBY_TIME_TIME_CALENDAR_H_
