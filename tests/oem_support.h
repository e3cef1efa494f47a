// Shared by the tests that write OEM files: epochs in the day-of-year form.
#ifndef CHEBY_TESTS_OEM_SUPPORT_H_
#define CHEBY_TESTS_OEM_SUPPORT_H_

#include <string>

#include "time/time_pkg.h"

// secs (from 1980) as an OEM epoch YYYY-DDDThh:mm:ss.mmm.
inline std::string oem_epoch(double secs) {
  char text[TIME_STR_SIZE];
  time_dbl_2_str(&secs, text);
  std::string s = text;
  s[4] = '-';
  s[8] = 'T';
  return s;
}

#endif  // CHEBY_TESTS_OEM_SUPPORT_H_
