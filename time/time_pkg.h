/* Time conversion between three representations of a UTC instant:
 *   - seconds from 1980-01-01 00:00:00 ("secs"), as a double (fractions
 *     allowed) or as a signed 32-bit int;
 *   - the Julian date in seconds ("jul"): the Julian date in days times
 *     86400, so jul = secs + 211182292800.0;
 *   - a time string YYYY.DDD:HH:MM:SS.mmm (year, day of year with 001 for
 *     1 January, hour, minute, second, millisecond), 21 characters.
 * and reading of the current time from the system clock.
 *
 * Plain C linkage; data arguments go by address and must point to valid
 * storage. Every function returns 0 on success and 1 on failure, and on
 * failure leaves its output untouched. Output strings need TIME_STR_SIZE
 * (22) bytes, and no function ever writes more than that, whatever its
 * input.
 *
 * Accepted time strings. A string is first completed by DEFAULT_TIME_STR:
 * its characters are copied over the template from the start, stopping at
 * the first space, at its end, or after 21 characters, so "1998" reads as
 * 1998.001:00:00:00.000 and "1998.1" as 1998.101:00:00:00.000. The result
 * must lie, compared byte by byte, between MIN_TIME_STR and MAX_TIME_STR,
 * carry its separators "." ":" ":" ":" "." at positions 4, 8, 11, 14 and
 * 17, and hold a year 1911..2048, a day 1..366, an hour 0..24, a minute
 * 0..59 and seconds 0.0..60.0 (read with milliseconds, as by strtod in the
 * C locale, whatever the program's locale). Overflowing fields carry on:
 * day 366 of a common year is 1 January of the next, hour 24 the next day,
 * second 60 the next minute. Finally the instant itself must lie between
 * -2147483648 and 2147483647 seconds from 1980: a string such as
 * "1911.4-1" passes the byte-wise check yet names a day of 1911 before
 * MIN_TIME_STR, and is refused.
 *
 * Formatted time strings. Instants are rounded to the nearest millisecond.
 * No range check is made: any instant whose year is 0..9999 is formatted
 * (dates before 1582-10-15 come out of the Julian calendar, counted with
 * the Gregorian leap rule). An instant outside those years, or a NaN or
 * infinite input, yields TIME_STR_UNREPRESENTABLE, which is 21 characters
 * long and refused by every parsing function.
 *
 * The functions keep no state and are safe to call from several threads. */
#ifndef CHEBY_TIME_TIME_PKG_H_
#define CHEBY_TIME_TIME_PKG_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a time string buffer: 21 characters and the terminating NUL. */
#define TIME_STR_SIZE 22

/* Template completing a partial time string: "0000.001:00:00:00.000". */
extern const char DEFAULT_TIME_STR[];
/* Earliest accepted time string, -2147483648 seconds from 1980:
 * "1911.347:20:45:52.000". */
extern const char MIN_TIME_STR[];
/* Latest accepted time string, 2147483647 seconds from 1980:
 * "2048.019:03:14:07.000". */
extern const char MAX_TIME_STR[];
/* Written in place of a time that cannot be formatted in 21 characters
 * (year outside 0..9999, NaN or infinity): "****.***:**:**:**.***". */
extern const char TIME_STR_UNREPRESENTABLE[];

/* time_str_2_jul: reads a time string.
 *   str  in   NUL-terminated time string, possibly partial (see above);
 *             a null pointer is refused
 *   jul  out  the instant as a Julian date in seconds
 * Returns 0, or 1 when the string is not an accepted time. */
int time_str_2_jul(const char *str, double *jul);

/* time_jul_2_str: formats a Julian date.
 *   jul  in   Julian date in seconds; any value, NaN and infinities included
 *   str  out  TIME_STR_SIZE bytes: the time string, rounded to the
 *             millisecond, or TIME_STR_UNREPRESENTABLE (see above)
 * Returns 0. */
int time_jul_2_str(const double *jul, char *str);

/* time_str_2_dbl: reads a time string as seconds from 1980.
 *   str   in   time string, as for time_str_2_jul
 *   secs  out  seconds from 1980 (double)
 * Returns 0, or 1 when the string is not an accepted time. */
int time_str_2_dbl(const char *str, double *secs);

/* time_str_2_int: reads a time string as whole seconds from 1980.
 *   str   in   time string, as for time_str_2_jul
 *   secs  out  seconds from 1980, truncated toward zero; always within
 *              the int range since the accepted range is
 * Returns 0, or 1 when the string is not an accepted time. */
int time_str_2_int(const char *str, int *secs);

/* time_dbl_2_str: formats seconds from 1980.
 *   secs  in   seconds from 1980 (double); any value
 *   str   out  TIME_STR_SIZE bytes, as for time_jul_2_str
 * Returns 0. */
int time_dbl_2_str(const double *secs, char *str);

/* time_int_2_str: formats whole seconds from 1980.
 *   secs  in   seconds from 1980 (int); any value
 *   str   out  TIME_STR_SIZE bytes: the time string, whose millisecond
 *              field is always "000"
 * Returns 0. */
int time_int_2_str(const int *secs, char *str);

/* time_dbl_2_jul: seconds from 1980 to Julian date in seconds.
 *   secs  in   seconds from 1980
 *   jul   out  secs + 211182292800.0
 * Returns 0. */
int time_dbl_2_jul(const double *secs, double *jul);

/* time_int_2_jul: whole seconds from 1980 to Julian date in seconds.
 *   secs  in   seconds from 1980 (int)
 *   jul   out  secs + 211182292800.0
 * Returns 0. */
int time_int_2_jul(const int *secs, double *jul);

/* time_jul_2_dbl: Julian date in seconds to seconds from 1980.
 *   jul   in   Julian date in seconds
 *   secs  out  jul - 211182292800.0
 * Returns 0. */
int time_jul_2_dbl(const double *jul, double *secs);

/* time_jul_2_int: Julian date in seconds to whole seconds from 1980.
 *   jul   in   Julian date in seconds
 *   secs  out  jul - 211182292800.0, truncated toward zero
 * Returns 0, or 1 when the truncated seconds do not fit in an int (or jul
 * is NaN); *secs is then left untouched rather than given an arbitrary
 * value. */
int time_jul_2_int(const double *jul, int *secs);

/* time_current_str: the current UTC time, to the second.
 *   str  out  TIME_STR_SIZE bytes: the time string with milliseconds
 *             "000"; a leap second 60 is written as 59. When the clock
 *             cannot be read or its year is outside 0..9999,
 *             TIME_STR_UNREPRESENTABLE.
 * Returns 0. */
int time_current_str(char *str);

/* time_current_jul: the current time as a Julian date in seconds.
 *   jul  out  Julian date in seconds, to the second
 * Returns 0, or 1 when the clock's time is not an accepted time (outside
 * MIN_TIME_STR..MAX_TIME_STR, or the clock cannot be read). */
int time_current_jul(double *jul);

/* time_current_dbl: the current time as seconds from 1980.
 *   secs  out  seconds from 1980 (double), whole
 * Returns 0, or 1 as time_current_jul. */
int time_current_dbl(double *secs);

/* time_current_int: the current time as whole seconds from 1980.
 *   secs  out  seconds from 1980 (int)
 * Returns 0, or 1 as time_current_jul. */
int time_current_int(int *secs);

#ifdef __cplusplus
}
#endif

#endif /* CHEBY_TIME_TIME_PKG_H_ */
