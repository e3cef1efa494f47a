// The package's global strings and calendar table, the arithmetic
// conversions between seconds from 1980 and Julian dates, the string
// conversions composed from them, and the reading of the system clock.
#include "time/time_pkg.h"

#include <string.h>
#include <time.h>

#include "time/time_calendar.h"

using namespace cheby_time;

extern "C" {

const char DEFAULT_TIME_STR[] = "0000.001:00:00:00.000";
const char MIN_TIME_STR[] = "1911.347:20:45:52.000";
const char MAX_TIME_STR[] = "2048.019:03:14:07.000";
const char TIME_STR_UNREPRESENTABLE[] = "****.***:**:**:**.***";

}  // extern "C"

namespace cheby_time {

const int beg_month[12][2] = {
    {0, 0},     {31, 31},   {59, 60},   {90, 91},   {120, 121}, {151, 152},
    {181, 182}, {212, 213}, {243, 244}, {273, 274}, {304, 305}, {334, 335},
};

}  // namespace cheby_time

extern "C" int time_dbl_2_jul(const double *secs, double *jul) {
  *jul = *secs + JUL_1980;
  return 0;
}

extern "C" int time_int_2_jul(const int *secs, double *jul) {
  *jul = static_cast<double>(*secs) + JUL_1980;
  return 0;
}

extern "C" int time_jul_2_dbl(const double *jul, double *secs) {
  *secs = *jul - JUL_1980;
  return 0;
}

extern "C" int time_jul_2_int(const double *jul, int *secs) {
  double s = *jul - JUL_1980;
  // Converting a double outside the int range is undefined; every value
  // strictly between these bounds truncates to a representable int.
  if (!(s > -2147483649.0 && s < 2147483648.0)) return 1;
  *secs = static_cast<int>(s);
  return 0;
}

extern "C" int time_str_2_dbl(const char *str, double *secs) {
  double jul;
  if (time_str_2_jul(str, &jul) != 0) return 1;
  return time_jul_2_dbl(&jul, secs);
}

extern "C" int time_str_2_int(const char *str, int *secs) {
  double s;
  if (time_str_2_dbl(str, &s) != 0) return 1;
  // The parser keeps accepted times within the int range.
  *secs = static_cast<int>(s);
  return 0;
}

extern "C" int time_dbl_2_str(const double *secs, char *str) {
  double jul;
  time_dbl_2_jul(secs, &jul);
  return time_jul_2_str(&jul, str);
}

extern "C" int time_int_2_str(const int *secs, char *str) {
  double s = static_cast<double>(*secs);
  time_dbl_2_str(&s, str);
  if (strcmp(str, TIME_STR_UNREPRESENTABLE) != 0) memcpy(str + 18, "000", 3);
  return 0;
}

extern "C" int time_current_str(char *str) {
  time_t now = time(nullptr);
  struct tm utc;
  // gmtime_r, not gmtime: the server answers requests on several threads
  // and gmtime hands its result through one static buffer.
  if (now == static_cast<time_t>(-1) || gmtime_r(&now, &utc) == nullptr ||
      utc.tm_year > 9999 - 1900 || utc.tm_year < -1900) {
    memcpy(str, TIME_STR_UNREPRESENTABLE, TIME_STR_SIZE);
    return 0;
  }
  int second = utc.tm_sec > 59 ? 59 : utc.tm_sec;
  write_time_str(str, utc.tm_year + 1900, utc.tm_yday + 1, utc.tm_hour,
                 utc.tm_min, second, 0);
  return 0;
}

extern "C" int time_current_jul(double *jul) {
  char str[TIME_STR_SIZE];
  time_current_str(str);
  return time_str_2_jul(str, jul);
}

extern "C" int time_current_dbl(double *secs) {
  double jul;
  if (time_current_jul(&jul) != 0) return 1;
  return time_jul_2_dbl(&jul, secs);
}

extern "C" int time_current_int(int *secs) {
  double s;
  if (time_current_dbl(&s) != 0) return 1;
  *secs = static_cast<int>(s);
  return 0;
}
