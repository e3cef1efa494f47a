// Reading of time strings: template completion, range and separator
// checks, field reads and the civil-date-to-Julian-day formula.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "time/time_calendar.h"
#include "time/time_pkg.h"

namespace {

using namespace cheby_time;

// The seconds field must read "06.789" the same in every program, so it is
// read in the C locale rather than in whatever LC_NUMERIC the program set.
locale_t c_numeric_locale() {
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
  return loc;
}

// Reads a base-10 integer at s as strtol does; false when no character
// was consumed.
bool read_int(const char *s, int *value) {
  char *end;
  long v = strtol(s, &end, NUM_BASE);
  if (end == s) return false;
  *value = static_cast<int>(v);  // fields hold at most 4 characters
  return true;
}

bool read_seconds(const char *s, double *value) {
  char *end;
  locale_t loc = c_numeric_locale();
  double v = loc != (locale_t)0 ? strtod_l(s, &end, loc) : strtod(s, &end);
  if (end == s) return false;
  *value = v;
  return true;
}

}  // namespace

extern "C" int time_str_2_jul(const char *str, double *jul) {
  if (str == nullptr) return 1;

  char buf[TIME_STR_SIZE];
  memcpy(buf, DEFAULT_TIME_STR, TIME_STR_SIZE);
  for (int k = 0; k < TIME_STR_LEN && str[k] != '\0' && str[k] != ' '; ++k) {
    buf[k] = str[k];
  }

  if (strcmp(buf, MIN_TIME_STR) < 0 || strcmp(buf, MAX_TIME_STR) > 0) return 1;
  if (buf[4] != '.' || buf[8] != ':' || buf[11] != ':' || buf[14] != ':' ||
      buf[17] != '.') {
    return 1;
  }

  // The seconds field keeps its "." so that it reads with the milliseconds.
  buf[4] = buf[8] = buf[11] = buf[14] = '\0';
  int year, day, hour, minute;
  double seconds;
  if (!read_int(buf, &year) || !read_int(buf + 5, &day) ||
      !read_int(buf + 9, &hour) || !read_int(buf + 12, &minute) ||
      !read_seconds(buf + 15, &seconds)) {
    return 1;
  }
  if (!(year > 1910 && year < 2049) || !(day > 0 && day < 367) ||
      !(hour >= 0 && hour < 25) || !(minute >= 0 && minute < 60) ||
      !(seconds >= 0.0 && seconds <= 60.0)) {
    return 1;
  }

  int leap = is_leap(year);
  int month = 12;
  for (int m = 1; m <= 11; ++m) {
    if (day <= beg_month[m][leap]) {
      month = m;
      break;
    }
  }
  int day_of_month = day - beg_month[month - 1][leap];

  // Meeus: January and February count as months 13 and 14 of the year
  // before, so the leap day falls at the end of the counted year.
  if (month < 3) {
    year -= 1;
    month += 12;
  }
  int a = static_cast<int>(year / 100.0);
  int i = static_cast<int>((year + 4716) * DAYS_PER_YEAR) +
          static_cast<int>((month + 1) * 30.6001) + day_of_month +
          (static_cast<int>(a / 4.0) - a) + 2;
  double jd = i - 1524.5;

  double result = ((jd * SECS_PER_DAY + hour * SECS_PER_HOUR) +
                   minute * SECS_PER_MINUTE) +
                  seconds;

  // The byte-wise check lets through strings whose fields are not plain
  // digits ("1911.4-1", "2048.+99") and name days outside the accepted
  // range; those would not fit the int seconds the range promises.
  double secs = result - JUL_1980;
  if (secs < -2147483648.0 || secs > 2147483647.0) return 1;

  *jul = result;
  return 0;
}
