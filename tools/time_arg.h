// How the command-line tools tell a time string from a number of seconds:
// four digits alone, or followed by '.' or a space, are a (possibly
// partial) time string, so "1998" and "1998.045" name instants of 1998;
// "s:1998" is 1998 seconds.
#ifndef CHEBY_TOOLS_TIME_ARG_H_
#define CHEBY_TOOLS_TIME_ARG_H_

#include <math.h>
#include <stdlib.h>

namespace cheby_tools {

// Reads a whole finite decimal number; false for anything else.
inline bool read_number(const char *text, double *value) {
  if (*text == '\0') return false;
  char *end;
  double v = strtod(text, &end);
  if (*end != '\0' || !isfinite(v)) return false;
  *value = v;
  return true;
}

// A time string starts with its four-digit year, then ends or goes on
// with the "." of the day field (or a space, which ends it).
inline bool looks_like_time_string(const char *text) {
  for (int k = 0; k < 4; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  return text[4] == '\0' || text[4] == '.' || text[4] == ' ';
}

}  // namespace cheby_tools

#endif  // CHEBY_TOOLS_TIME_ARG_H_
