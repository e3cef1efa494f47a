// Shared by the tests that write OEM files: epochs in the day-of-year form,
// from the independent calendar rather than the time package.
#ifndef CHEBY_TESTS_OEM_SUPPORT_H_
#define CHEBY_TESTS_OEM_SUPPORT_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/civil_date.h"

// secs (from 1980) as an OEM epoch YYYY-DDDThh:mm:ss.mmm, rounded to the
// millisecond.
inline std::string oem_epoch(double secs) {
  const int64_t ms_total = static_cast<int64_t>(std::llround(secs * 1000.0));
  const int64_t whole = floor_div(ms_total, 1000);
  const int ms = static_cast<int>(ms_total - whole * 1000);
  const day_of_year_date d = day_of_year_from_secs(whole);
  const int64_t sod = d.second_of_day;
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%03lldT%02lld:%02lld:%02lld.%03d", (long long)d.year,
                (long long)d.day, (long long)(sod / 3600), (long long)(sod / 60 % 60),
                (long long)(sod % 60), ms);
  return text;
}

#endif  // CHEBY_TESTS_OEM_SUPPORT_H_
