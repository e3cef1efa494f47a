// Tests of the time package: reading and formatting time strings, the
// arithmetic conversions, the bounds of formatting, and a round trip over
// the whole accepted range checked against a calendar computed here by
// other means.
#include "time/time_pkg.h"
#include "tests/civil_date.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

// The Julian value, in seconds, of 1980.001:00:00:00: the conversion tests below expect every
// Julian result to be this value plus the seconds since 1980.
constexpr double kJul1980 = 211182292800.0;

// ---- Independent calendar -------------------------------------------------
// tests/civil_date.h walks whole years from 1980 instead of using any
// Julian-day formula or month table, so a misreading shared by the parser
// and the formatter cannot agree with it by accident.

// Time string of a whole number of seconds from 1980 plus milliseconds.
std::string expected_string(int64_t secs, int ms = 0) {
  // The expected string comes from the calendar in civil_date.h, not from the package under test;
  // second_of_day is split into hours, minutes and seconds here.
  const day_of_year_date d = day_of_year_from_secs(secs);
  const int64_t sod = d.second_of_day;
  char buf[64];
  // For example, a second_of_day of 3723 prints as 01:02:03, and ms is always printed as three
  // digits.
  snprintf(buf, sizeof buf, "%04lld.%03lld:%02lld:%02lld:%02lld.%03d", (long long)d.year,
           (long long)d.day, (long long)(sod / 3600), (long long)(sod / 60 % 60),
           (long long)(sod % 60), ms);
  return buf;
}

// Each of the three helpers records a failure when the formatter returns nonzero, but still
// returns whatever the buffer holds, so the caller's comparison reports the string itself.
std::string format_dbl(double secs) {
  char buf[TIME_STR_SIZE];
  EXPECT_EQ(0, time_dbl_2_str(&secs, buf));
  return buf;
}

std::string format_int(int secs) {
  char buf[TIME_STR_SIZE];
  EXPECT_EQ(0, time_int_2_str(&secs, buf));
  return buf;
}

std::string format_jul(double jul) {
  char buf[TIME_STR_SIZE];
  EXPECT_EQ(0, time_jul_2_str(&jul, buf));
  return buf;
}

// ---- Reading ---------------------------------------------------------------

TEST(TimeRead, AcceptedStringsGiveTheirSeconds) {
  struct Case {
    const char *name;
    const char *str;
    int64_t secs;
  };
  // Reading normalises overflowing fields: day 366 of a common year, hour 24 and second 60 roll
  // into the next unit. Partial strings are completed from the start, and a space ends the input.
  // Milliseconds are truncated, so 03:14:06.999 gives INT_MAX - 1.
  const Case cases[] = {
      {"epoch full", "1980.001:00:00:00.000", 0},
      {"epoch year only", "1980", 0},
      {"1 February 1980", "1980.032", 2678400},
      {"min string", MIN_TIME_STR, INT_MIN},
      {"max string", MAX_TIME_STR, INT_MAX},
      {"29 February 2000", "2000.060", secs_from_civil(2000, 2, 29)},
      {"1 March 2000", "2000.061", secs_from_civil(2000, 3, 1)},
      {"day 60 of a common year", "1999.060", secs_from_civil(1999, 3, 1)},
      {"31 December leap year", "2000.366", secs_from_civil(2000, 12, 31)},
      {"day 366 common year is next 1 January", "1999.366", secs_from_civil(2000, 1, 1)},
      {"hour 24 is next day", "1995.123:24:00:00.000", secs_from_civil(1995, 5, 4)},
      {"second 60 is next minute", "2000.366:23:59:60.000", secs_from_civil(2001, 1, 1)},
      {"all fields", "1998.123:04:05:06.000", secs_from_civil(1998, 5, 3, 4, 5, 6)},
      {"partial day", "1998.045", secs_from_civil(1998, 2, 14)},
      {"day completed digit by digit", "1998.1", secs_from_civil(1998, 1, 1) + 100 * 86400},
      {"partial hour", "1998.045:1", secs_from_civil(1998, 2, 14, 10)},
      {"space ends the input", "1998.045 12:00", secs_from_civil(1998, 2, 14)},
      {"characters after 21 ignored", "1998.123:04:05:06.000999", secs_from_civil(1998, 5, 3, 4, 5, 6)},
      {"year 1911", "1911.365:23:59:59.000", secs_from_civil(1911, 12, 31, 23, 59, 59)},
      {"1 January 2048", "2048.001", secs_from_civil(2048, 1, 1)},
      {"ms are truncated away", "2048.019:03:14:06.999", INT_MAX - 1},
  };
  for (const Case &c : cases) {
    // The output is preset, so a success that left it unwritten still fails the comparison.
    int secs = 12345;
    EXPECT_EQ(0, time_str_2_int(c.str, &secs)) << c.name;
    EXPECT_EQ(c.secs, secs) << c.name;
  }
}

TEST(TimeRead, MillisecondsAreKept) {
  double secs = 0;
  ASSERT_EQ(0, time_str_2_dbl("1998.123:04:05:06.789", &secs));
  // A tolerance is used because .789 has no exact double; the Julian check below can be exact
  // because 0.5 is representable.
  EXPECT_NEAR(secs_from_civil(1998, 5, 3, 4, 5, 6) + 0.789, secs, 1e-4);
  double jul = 0;
  ASSERT_EQ(0, time_str_2_jul("1980.001:00:00:00.500", &jul));
  EXPECT_DOUBLE_EQ(kJul1980 + 0.5, jul);
}

TEST(TimeRead, RefusedStringsLeaveOutputsUntouched) {
  struct Case {
    const char *name;
    const char *str;
  };
  const Case cases[] = {
      {"one ms after max", "2048.019:03:14:07.001"},
      {"one ms before min", "1911.347:20:45:51.999"},
      {"year 2049", "2049"},
      {"year 1910", "1910.365"},
      {"empty", ""},
      {"leading space", " 1998.045"},
      {"letters", "abcd"},
      {"dash separator", "1998-045"},
      {"comma before ms", "1998.045:12:00:00,000"},
      {"semicolon separator", "1998.045;12"},
      {"day 0", "1998.000"},
      {"day 367", "1998.367"},
      {"day not a number", "1998.x01"},
      {"hour 25", "1998.045:25"},
      {"negative hour", "1998.045:-1"},
      {"minute 60", "1998.045:12:60"},
      {"second over 60", "1998.045:12:00:60.001"},
      {"seconds not a number", "1998.045:12:00:ab.000"},
      {"year with junk", "19a8.045"},
      {"marker string", TIME_STR_UNREPRESENTABLE},
      // Pass the byte-wise range check but name days beyond the int range.
      {"signed day after max", "2048.+99"},
      {"signed hour after max", "2048.019:+9"},
      {"junk day before min", "1911.4-1"},
      {"short day before min", "1911.5:1"},
  };
  for (const Case &c : cases) {
    // Every output is preset to -7, so a refusal that still wrote anything shows up.
    double jul = -7.0, dbl = -7.0;
    int secs = -7;
    EXPECT_EQ(1, time_str_2_jul(c.str, &jul)) << c.name;
    EXPECT_EQ(1, time_str_2_dbl(c.str, &dbl)) << c.name;
    EXPECT_EQ(1, time_str_2_int(c.str, &secs)) << c.name;
    EXPECT_EQ(-7.0, jul) << c.name;
    EXPECT_EQ(-7.0, dbl) << c.name;
    EXPECT_EQ(-7, secs) << c.name;
  }
  double jul = -7.0;
  // A null string is refused in the same way and leaves the output alone.
  EXPECT_EQ(1, time_str_2_jul(nullptr, &jul));
  EXPECT_EQ(-7.0, jul);
}

TEST(TimeRead, LeapYearsFollowTheGregorianRule) {
  struct Case {
    const char *name;
    int year;
    bool leap;
  };
  const Case cases[] = {
      {"2000 divisible by 400", 2000, true}, {"1996 divisible by 4", 1996, true},
      {"1999 common", 1999, false},          {"1912 first accepted leap", 1912, true},
      {"2044 last leap before max", 2044, true},
      {"1914 common", 1914, false},
  };
  for (const Case &c : cases) {
    // Day 60 is 29 February in a leap year and 1 March otherwise.
    char str[16];
    snprintf(str, sizeof str, "%04d.060", c.year);
    int secs = 0;
    ASSERT_EQ(0, time_str_2_int(str, &secs)) << c.name;
    // In a leap year day 60 must land on 29 February; in a common year it must land on 1 March.
    int64_t want = c.leap ? secs_from_civil(c.year, 2, 29) : secs_from_civil(c.year, 3, 1);
    EXPECT_EQ(want, secs) << c.name;
  }
}

// ---- Formatting ------------------------------------------------------------

TEST(TimeFormat, SecondsFormatAsGiven) {
  struct Case {
    const char *name;
    double secs;
    const char *str;
  };
  // Formatting rounds to the millisecond, unlike reading, which truncates. 123.4567 becomes
  // 02:03.457, and 86399.9996 rounds to 86400.000, which carries into day 002. The rounding
  // therefore happens before the value is split into fields.
  const Case cases[] = {
      {"zero", 0.0, "1980.001:00:00:00.000"},
      {"minus one", -1.0, "1979.365:23:59:59.000"},
      {"rounded to ms", 123.4567, "1980.001:00:02:03.457"},
      {"half second", 0.5, "1980.001:00:00:00.500"},
      {"int max", 2147483647.0, "2048.019:03:14:07.000"},
      {"int min", -2147483648.0, "1911.347:20:45:52.000"},
      {"rounds up into next day", 86399.9996, "1980.002:00:00:00.000"},
      {"29 February 2000", double(secs_from_civil(2000, 2, 29, 12)), "2000.060:12:00:00.000"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.str, format_dbl(c.secs)) << c.name;
}

TEST(TimeFormat, OverflowingFieldsComeBackNormalised) {
  struct Case {
    const char *name;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"day 366 of common year", "1999.366", "2000.001:00:00:00.000"},
      {"hour 24", "1995.123:24:00:00.000", "1995.124:00:00:00.000"},
      {"second 60 at year end", "2000.366:23:59:60.000", "2001.001:00:00:00.000"},
      {"partial string completed", "1998.1", "1998.101:00:00:00.000"},
  };
  // Each string is read to a Julian value and formatted back, so the output shows the normalised
  // fields, not the input text.
  for (const Case &c : cases) {
    double jul = 0;
    ASSERT_EQ(0, time_str_2_jul(c.in, &jul)) << c.name;
    EXPECT_EQ(c.out, format_jul(jul)) << c.name;
  }
}

TEST(TimeFormat, IntStringsAlwaysEndInZeroMilliseconds) {
  const int values[] = {INT_MIN, -86401, -1, 0, 1, 59, 3599, 86399, 123456789, INT_MAX};
  for (int v : values) {
    std::string s = format_int(v);
    // Each int string is 21 characters, and characters 18 to 20 hold the milliseconds field.
    ASSERT_EQ(21u, s.size()) << v;
    EXPECT_EQ("000", s.substr(18)) << v;
    EXPECT_EQ(expected_string(v), s) << v;
  }
}

// Formatting never writes past 22 bytes: bytes after them keep a sentinel.
TEST(TimeFormat, NeverWritesMoreThan22Bytes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> juls = {nan, -nan, inf, -inf, 0.0, -0.0,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::denorm_min()};
  // Multiplying by 7.3 on each pass covers magnitudes from 1 up to just below 1e308, with both
  // signs.
  for (double p = 1.0; p < 1e308; p *= 7.3) {
    juls.push_back(p);
    juls.push_back(-p);
  }
  for (double jul : juls) {
    unsigned char buf[64];
    memset(buf, 0x5a, sizeof buf);
    // The return value is ignored here: only how far the formatter writes is checked.
    time_jul_2_str(&jul, reinterpret_cast<char *>(buf));
    size_t len = strnlen(reinterpret_cast<char *>(buf), sizeof buf);
    EXPECT_LE(len, 21u) << jul;
    // Bytes from TIME_STR_SIZE onward must still hold the 0x5a sentinel.
    for (size_t k = TIME_STR_SIZE; k < sizeof buf; ++k) ASSERT_EQ(0x5a, buf[k]) << jul;

    memset(buf, 0x5a, sizeof buf);
    time_dbl_2_str(&jul, reinterpret_cast<char *>(buf));
    EXPECT_LE(strnlen(reinterpret_cast<char *>(buf), sizeof buf), 21u) << jul;
    for (size_t k = TIME_STR_SIZE; k < sizeof buf; ++k) ASSERT_EQ(0x5a, buf[k]) << jul;
  }
}

TEST(TimeFormat, YearsOutsideZeroTo9999GiveTheMarker) {
  // Julian dates in days of the first and last formatted instants: 1 January
  // of year 0 (Julian calendar) and the end of 9999 (Gregorian).
  const double first = 1721057.5 * 86400.0;
  const double after_last = 5373484.5 * 86400.0;
  const std::string marker = TIME_STR_UNREPRESENTABLE;
  struct Case {
    const char *name;
    double jul;
    std::string str;
  };
  // Each end of the formatted range is probed one millisecond on either side, and all out-of-range
  // or non-finite values give the marker.
  const Case cases[] = {
      {"NaN", std::nan(""), marker},
      {"+inf", std::numeric_limits<double>::infinity(), marker},
      {"-inf", -std::numeric_limits<double>::infinity(), marker},
      {"huge", 1e300, marker},
      {"huge negative", -1e300, marker},
      {"jul zero", 0.0, marker},
      {"first instant of year 0", first, "0000.001:00:00:00.000"},
      {"last ms of year -1", first - 0.001, marker},
      {"last ms of 9999", after_last - 0.001, "9999.365:23:59:59.999"},
      {"first instant of 10000", after_last, marker},
      {"1 January 1000 (Julian)", 2086307.5 * 86400.0, "1000.001:00:00:00.000"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.str, format_jul(c.jul)) << c.name;
  // The marker has the same length as a real time string, so it fits the same buffer.
  EXPECT_EQ(21u, marker.size());
}

// ---- Arithmetic conversions ------------------------------------------------

TEST(TimeConvert, SecondsAndJulianDatesDifferByTheOffset) {
  double jul = 0, secs = 0;
  double in = 123.25;
  ASSERT_EQ(0, time_dbl_2_jul(&in, &jul));
  // Seconds-to-Julian conversion is just the addition of kJul1980, so exact equality holds for
  // values a double represents exactly.
  EXPECT_EQ(kJul1980 + 123.25, jul);
  ASSERT_EQ(0, time_jul_2_dbl(&jul, &secs));
  EXPECT_EQ(123.25, secs);
  int i = -5;
  // The int path works the same way: -5 seconds gives kJul1980 - 5.
  ASSERT_EQ(0, time_int_2_jul(&i, &jul));
  EXPECT_EQ(kJul1980 - 5.0, jul);
}

TEST(TimeConvert, JulToIntTruncatesTowardZero) {
  struct Case {
    const char *name;
    double secs;
    int want;
  };
  // Truncation goes toward zero, so -1.75 gives -1, not -2, and 2147483647.5 still gives INT_MAX.
  const Case cases[] = {
      {"positive fraction", 1.75, 1},   {"negative fraction", -1.75, -1},
      {"int max", 2147483647.0, INT_MAX}, {"int min", -2147483648.0, INT_MIN},
      {"just below int max + 1", 2147483647.5, INT_MAX},
  };
  for (const Case &c : cases) {
    double jul = c.secs + kJul1980;
    int secs = 0;
    ASSERT_EQ(0, time_jul_2_int(&jul, &secs)) << c.name;
    EXPECT_EQ(c.want, secs) << c.name;
  }
}

TEST(TimeConvert, JulToIntRefusesWhatNoIntHolds) {
  // These lie just outside what an int holds: one second past INT_MAX and two seconds before
  // INT_MIN. They are followed by values that are not finite or are far out of range.
  const double juls[] = {kJul1980 + 2147483648.0, kJul1980 - 2147483650.0, 1e300,
                         std::nan(""), std::numeric_limits<double>::infinity()};
  for (double jul : juls) {
    // The preset shows that a refusal leaves the output unwritten.
    int secs = 77;
    EXPECT_EQ(1, time_jul_2_int(&jul, &secs)) << jul;
    EXPECT_EQ(77, secs) << jul;
  }
}

// ---- Round trip over the accepted range ------------------------------------

// One instant on every day of the accepted range, its time of day and
// milliseconds varying from day to day, formatted and read back; the
// strings are checked against the year-walking calendar above.
TEST(TimeRoundTrip, EveryDayOfTheRangeAgreesWithAnIndependentCalendar) {
  // These are the first and last day numbers from 1980 that hold INT_MIN and INT_MAX; the loop
  // visits every day between them.
  const int64_t first_day = floor_div(INT_MIN, 86400);
  const int64_t last_day = floor_div(INT_MAX, 86400);
  int failures = 0;
  // The walk stops after 20 failures, so a systematic slip does not flood the output.
  for (int64_t day = first_day; day <= last_day && failures < 20; ++day) {
    // Adding 86400 and taking the remainder again keeps the time of day in [0, 86399] for negative
    // days too, since C++ % keeps the dividend's sign. For day -1: -7919 + 86400 = 78481, so secs
    // = -86400 + 78481 = -7919.
    int64_t secs = day * 86400 + ((day * 7919) % 86400 + 86400) % 86400;
    // On the first and last days the chosen time of day can fall outside int range; those days are
    // skipped.
    if (secs < INT_MIN || secs > INT_MAX) continue;
    // The milliseconds are kept in [0, 999] the same way: day -1 gives -37 + 1000 = 963.
    int ms = static_cast<int>((day * 37) % 1000 + 1000) % 1000;
    const std::string want_int = expected_string(secs);
    const std::string want_ms = expected_string(secs, ms);

    std::string got = format_int(static_cast<int>(secs));
    if (got != want_int) {
      ADD_FAILURE() << "int " << secs << ": " << got << " != " << want_int;
      ++failures;
    }
    int back = 0;
    if (time_str_2_int(want_int.c_str(), &back) != 0 || back != secs) {
      ADD_FAILURE() << "read " << want_int << " gave " << back << ", not " << secs;
      ++failures;
    }

    // Whole seconds plus the day's milliseconds; formatting this must reproduce want_ms exactly.
    const double with_ms = static_cast<double>(secs) + ms / 1000.0;
    got = format_dbl(with_ms);
    if (got != want_ms) {
      ADD_FAILURE() << "dbl " << with_ms << ": " << got << " != " << want_ms;
      ++failures;
    }
    double back_ms = 0;
    // Reading back allows 1e-4 because the millisecond fraction is not exact in binary.
    if (time_str_2_dbl(want_ms.c_str(), &back_ms) != 0 || std::fabs(back_ms - with_ms) > 1e-4) {
      ADD_FAILURE() << "read " << want_ms << " gave " << back_ms;
      ++failures;
    }
  }
  // The ends of the range themselves.
  EXPECT_EQ(MIN_TIME_STR, expected_string(INT_MIN));
  // The package's range-end strings must match the independent calendar at INT_MIN and INT_MAX.
  EXPECT_EQ(MAX_TIME_STR, expected_string(INT_MAX));
}

// Midnight and the last second of the first and last day of every year,
// where a month table or leap rule slip shows first.
TEST(TimeRoundTrip, YearBoundariesAgreeWithCivilDates) {
  // 1912 to 2047 are the whole years inside the int range; 1911 and 2048 are only partly covered.
  for (int year = 1912; year <= 2047; ++year) {
    // These instants are 1 January, 1 March (just after February, where leap years differ) and the
    // last second of the year.
    const int64_t starts[] = {secs_from_civil(year, 1, 1), secs_from_civil(year, 3, 1),
                              secs_from_civil(year + 1, 1, 1) - 1};
    for (int64_t secs : starts) {
      std::string s = format_int(static_cast<int>(secs));
      EXPECT_EQ(expected_string(secs), s) << year;
      int back = 0;
      ASSERT_EQ(0, time_str_2_int(s.c_str(), &back)) << s;
      EXPECT_EQ(secs, back) << s;
    }
  }
}

// ---- Current time ----------------------------------------------------------

TEST(TimeCurrent, AgreesWithTheSystemClock) {
  const int64_t unix_1980 = 315532800;  // 1980-01-01 in Unix seconds
  // The calls below are bracketed by two clock readings, so each result must fall within [before,
  // after].
  const int64_t before = static_cast<int64_t>(time(nullptr)) - unix_1980;
  char str[TIME_STR_SIZE];
  ASSERT_EQ(0, time_current_str(str));
  int secs = 0;
  double dbl = 0, jul = 0;
  ASSERT_EQ(0, time_current_int(&secs));
  ASSERT_EQ(0, time_current_dbl(&dbl));
  ASSERT_EQ(0, time_current_jul(&jul));
  const int64_t after = static_cast<int64_t>(time(nullptr)) - unix_1980;

  EXPECT_EQ(21u, strlen(str));
  EXPECT_STREQ("000", str + 18);
  int from_str = 0;
  ASSERT_EQ(0, time_str_2_int(str, &from_str)) << str;
  // Subtracting kJul1980 turns the Julian result back into seconds since 1980 for the same range
  // check.
  for (int64_t v : {int64_t(from_str), int64_t(secs), int64_t(dbl), int64_t(jul - kJul1980)}) {
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
  }
  // The current time in seconds carries no fraction, which matches the "000" milliseconds in the
  // current string.
  EXPECT_EQ(dbl, std::trunc(dbl));
}

}  // namespace
