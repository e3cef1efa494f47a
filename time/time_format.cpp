// Formatting of Julian dates as time strings: millisecond rounding, the
// Julian-day-to-calendar conversion of Meeus and the day-of-year fields.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "time/time_calendar.h"
#include "time/time_pkg.h"

namespace {

using namespace cheby_time;

// Julian days within which every intermediate of the conversion fits an
// int with room to spare; the year test below does the real limiting.
// Year 0 begins near day 1721058 and year 10000 near day 5373484.
constexpr double MIN_FORMATTED_JD = 1000000.0;
constexpr double MAX_FORMATTED_JD = 6000000.0;

void write_unrepresentable(char *str) {
  memcpy(str, TIME_STR_UNREPRESENTABLE, TIME_STR_SIZE);
}

}  // namespace

namespace cheby_time {

void write_time_str(char *str, int year, int doy, int hour, int minute,
                    int second, int millisecond) {
  int n = snprintf(str, TIME_STR_SIZE, "%4.4d.%3.3d:%2.2d:%2.2d:%2.2d.%3.3d",
                   year, doy, hour, minute, second, millisecond);
  if (n != TIME_STR_LEN) write_unrepresentable(str);
}

}  // namespace cheby_time

extern "C" int time_jul_2_str(const double *jul, char *str) {
  if (!isfinite(*jul)) {
    write_unrepresentable(str);
    return 0;
  }

  // Round to the nearest millisecond.
  double i;
  double f = modf(*jul + 0.0005, &i);
  double g = trunc(f * 1000.0) / 1000.0;

  double jd = (i + g) / SECS_PER_DAY + 0.5;
  if (!(jd >= MIN_FORMATTED_JD && jd <= MAX_FORMATTED_JD)) {
    write_unrepresentable(str);
    return 0;
  }
  double z = trunc(jd);
  double frac = jd - z;

  // Gregorian calendar from Julian day 2299161 (1582-10-15) on.
  double a = z;
  if (z >= 2299161.0) {
    double alpha = trunc((z - 1867216.25) / 36524.25);
    a = z + 1.0 + alpha - trunc(alpha / 4.0);
  }
  double b = a + 1524.0;
  int c = static_cast<int>((b - 122.1) / DAYS_PER_YEAR);
  int dd = static_cast<int>(c * DAYS_PER_YEAR);
  int e = static_cast<int>((b - dd) / 30.6001);

  double day = b - dd - static_cast<int>(e * 30.6001) + frac;
  int month = e < 14 ? e - 1 : e - 13;
  int year = month > 2 ? c - 4716 : c - 4715;
  if (year < 0 || year > 9999) {
    write_unrepresentable(str);
    return 0;
  }

  int leap = is_leap(year);
  double d = day + beg_month[month - 1][leap];
  int doy = static_cast<int>(d);

  double s = (d - trunc(d)) * SECS_PER_DAY + 0.0005;
  int hour = static_cast<int>(s / SECS_PER_HOUR);
  s -= hour * SECS_PER_HOUR;
  int minute = static_cast<int>(s / SECS_PER_MINUTE);
  s -= minute * SECS_PER_MINUTE;
  int second = static_cast<int>(s);
  int millisecond = static_cast<int>((s - second) * 1000.0);

  // Every field fits its width for the years above; the bounded write
  // keeps the 22-byte promise even if that reasoning ever fails.
  write_time_str(str, year, doy, hour, minute, second, millisecond);
  return 0;
}
