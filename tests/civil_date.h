// An independent calendar for the tests: civil dates and day-of-year dates
// as seconds from 1980 and back, computed without the time package, so a
// misreading shared by the code under test and its expectations cannot
// agree by accident.
#ifndef CHEBY_TESTS_CIVIL_DATE_H_
#define CHEBY_TESTS_CIVIL_DATE_H_

#include <cstdint>

inline bool gregorian_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
inline int64_t year_length(int64_t y) { return gregorian_leap(y) ? 366 : 365; }

inline int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days from 1970-01-01 of a proleptic Gregorian civil date, by the
// era-based algorithm.
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

inline int64_t secs_from_civil(int64_t y, unsigned m, unsigned d, int h = 0, int mi = 0,
                               int s = 0) {
  return (days_from_civil(y, m, d) - days_from_civil(1980, 1, 1)) * 86400 + h * 3600 + mi * 60 + s;
}

// Year, day of year (1-based) and second of day of whole seconds from 1980,
// by walking whole years from 1980 (a second way, unlike the era formula).
struct day_of_year_date {
  int64_t year, day, second_of_day;
};
inline day_of_year_date day_of_year_from_secs(int64_t secs) {
  int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t year = 1980;
  while (days < 0) days += year_length(--year);
  while (days >= year_length(year)) days -= year_length(year++);
  return {year, days + 1, sod};
}

#endif  // CHEBY_TESTS_CIVIL_DATE_H_
