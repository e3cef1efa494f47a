// cheby-time: converts instants between time strings, seconds from 1980
// and Julian dates, printing one line per value:
//   <time string> <seconds from 1980> <Julian date in days>
// Values that cannot be read are reported on standard error, one line
// each; the others are still printed, and the exit status is then 1.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cheby_version.h"
#include "time/time_pkg.h"
#include "tools/time_arg.h"

namespace {

const char kUsage[] =
    "usage: cheby-time VALUE...\n"
    "       cheby-time --help | --version\n"
    "  VALUE is one of\n"
    "    YYYY.DDD:HH:MM:SS.mmm  a time string, possibly partial (1998, 1998.045)\n"
    "    s:SECONDS or SECONDS   seconds from 1980-01-01 00:00:00 UTC\n"
    "    jd:DAYS                a Julian date in days\n"
    "    now                    the current time\n"
    "  Four digits alone or followed by '.' or a space read as a time string;\n"
    "  write s:1998 for 1998 seconds.\n"
    "  Prints: time string, seconds from 1980, Julian date in days.\n";

using cheby_tools::looks_like_time_string;
using cheby_tools::read_number;

// Turns one value into a Julian date in seconds, or prints why it cannot.
bool read_value(const char *value, double *jul) {
  double number;
  if (strcmp(value, "now") == 0) {
    if (time_current_jul(jul) == 0) return true;
    fprintf(stderr, "cheby-time: now: the system clock's time is outside %s..%s\n",
            MIN_TIME_STR, MAX_TIME_STR);
    return false;
  }
  if (strncmp(value, "jd:", 3) == 0) {
    if (read_number(value + 3, &number)) {
      *jul = number * 86400.0;
      return true;
    }
    fprintf(stderr, "cheby-time: %s: not a Julian date in days\n", value);
    return false;
  }
  if (strncmp(value, "s:", 2) == 0) {
    if (read_number(value + 2, &number)) {
      time_dbl_2_jul(&number, jul);
      return true;
    }
    fprintf(stderr, "cheby-time: %s: not a number of seconds\n", value);
    return false;
  }
  if (looks_like_time_string(value)) {
    if (time_str_2_jul(value, jul) == 0) return true;
    fprintf(stderr,
            "cheby-time: %s: not a time string YYYY.DDD:HH:MM:SS.mmm from %s to %s\n",
            value, MIN_TIME_STR, MAX_TIME_STR);
    return false;
  }
  if (read_number(value, &number)) {
    time_dbl_2_jul(&number, jul);
    return true;
  }
  fprintf(stderr,
          "cheby-time: %s: not a time string, seconds (s:N) or Julian date (jd:N)\n",
          value);
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  for (int k = 1; k < argc; ++k) {
    if (strcmp(argv[k], "-h") == 0 || strcmp(argv[k], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[k], "--version") == 0) {
      printf("cheby-time %s\n", CHEBY_VERSION);
      return 0;
    }
  }
  // A dash followed by anything but a digit or '.' is an option, and none
  // but the two above exists; "-1" and "-.5" are seconds.
  for (int k = 1; k < argc; ++k) {
    if (argv[k][0] == '-' && argv[k][1] != '\0' && strchr("0123456789.", argv[k][1]) == NULL) {
      fprintf(stderr, "cheby-time: unknown option %s\n", argv[k]);
      fputs(kUsage, stderr);
      return 2;
    }
  }

  int status = 0;
  for (int k = 1; k < argc; ++k) {
    double jul;
    if (!read_value(argv[k], &jul)) {
      status = 1;
      continue;
    }
    char str[TIME_STR_SIZE];
    double secs;
    time_jul_2_str(&jul, str);
    time_jul_2_dbl(&jul, &secs);
    printf("%s %.3f %.8f\n", str, secs, jul / 86400.0);
  }
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "cheby-time: cannot write to standard output\n");
    return 1;
  }
  return status;
}
