// The rules an OEM obeys whatever its form: numbers, epochs, the keywords of
// each version, useable spans, interpolation settings and data lines.
#include "sources/oem/oem_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so February and any leap day end the year; January and February
  // count toward the previous year.
  y -= m <= 2 ? 1 : 0;
  // An era is a 400-year cycle of 146097 days. Subtracting 399 for negative years makes the
  // division round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // doy is the day within the March-based year: March 1 gives 0, and January 1 (m=1) gives
  // (153*10+2)/5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 gives y=1969, era 4, yoe 369, doy 306 and doe 135080. Then 4*146097+135080
  // = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `width` decimal digits at text[pos].
bool digits(const std::string& text, size_t pos, size_t width, int* value) {
  // Fails when the field runs past the end of the text, so callers need no separate length check
  // for the digits themselves.
  if (pos + width > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Keywords each version allows, with the first version that has them.
struct allowed_keyword {
  const char* name;
  int since;
  bool required;
};

const allowed_keyword kHeaderKeywords[] = {
    {"CLASSIFICATION", 3, false},
    {"CREATION_DATE", 1, true},
    {"ORIGINATOR", 1, true},
    {"MESSAGE_ID", 3, false},
};

const allowed_keyword kMetaKeywords[] = {
    {"OBJECT_NAME", 1, true},          {"OBJECT_ID", 1, true},
    {"CENTER_NAME", 1, true},          {"REF_FRAME", 1, true},
    {"REF_FRAME_EPOCH", 2, false},     {"TIME_SYSTEM", 1, true},
    {"START_TIME", 1, true},           {"USEABLE_START_TIME", 1, false},
    {"USEABLE_STOP_TIME", 1, false},   {"STOP_TIME", 1, true},
    {"INTERPOLATION", 1, false},       {"INTERPOLATION_DEGREE", 1, false},
};

// Interpolation degrees beyond this buy nothing but rounding error.
constexpr int kMaxInterpolationDegree = 63;

// Linear search by exact, case-sensitive name; nullptr means the keyword is unknown.
template <size_t N>
const allowed_keyword* find_keyword(const allowed_keyword (&table)[N], const std::string& key) {
  for (const allowed_keyword& k : table) {
    if (key == k.name) return &k;
  }
  return nullptr;
}

// Example: 2 becomes "2.0" for error messages.
std::string version_name(int since) { return std::to_string(since) + ".0"; }

}  // namespace

// The whole text is first checked against the grammar by hand, and only then converted.
bool oem_number(const std::string& text, double* value) {
  size_t i = 0;
  const size_t n = text.size();
  // Example: "+-1" takes the '+', finds no digit, keeps mantissa_digits at 0 and is refused. ".5"
  // counts one mantissa digit and passes.
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa_digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  // An empty text also stops here, before text[0] is read below.
  if (mantissa_digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < n && is_digit(text[i])) ++i, ++exponent_digits;
    // "1e" and "1e+" have no exponent digits and are refused.
    if (exponent_digits == 0) return false;
  }
  // Any leftover character refuses the text, e.g. "1.0x", or "0x1p3" after its leading 0.
  if (i != n) return false;
  // from_chars ignores the locale (strtod would stop at a '.' where the
  // locale's point is a comma) but takes no leading '+'.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + n;
  double v = 0.0;
  const auto result = std::from_chars(first, last, v);
  // Values beyond double range, e.g. "1e400", fail through from_chars's error code or through the
  // finiteness check.
  if (result.ec != std::errc() || result.ptr != last || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool oem_epoch(const std::string& input, double* secs, bool* leap_second) {
  std::string text = input;
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  const size_t t = text.find('T');
  if (t == std::string::npos) return false;
  int year = 0, month = 0, day = 0;
  // Both epoch forms open with a four-digit year followed by '-'.
  if (!digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-') return false;
  int64_t days = 0;
  // 'T' at index 10 with '-' at index 7 is the calendar form YYYY-MM-DD. 'T' at index 8 is the
  // day-of-year form YYYY-DDD.
  if (t == 10 && text[7] == '-') {
    if (!digits(text, 5, 2, &month) || !digits(text, 8, 2, &day)) return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return false;
    // February gets 29 days in leap years: 2023-02-29 fails and 2024-02-29 passes.
    const int last = lengths[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    if (day < 1 || day > last) return false;
    days = days_from_civil(year, month, day);
  } else if (t == 8) {
    int doy = 0;
    if (!digits(text, 5, 3, &doy)) return false;
    if (doy < 1 || doy > (is_leap_year(year) ? 366 : 365)) return false;
    // Example: 2024-060 is January 1 plus 59 days, i.e. 29 February.
    days = days_from_civil(year, 1, 1) + doy - 1;
  } else {
    return false;
  }
  int hour = 0, minute = 0, second = 0;
  const size_t h = t + 1;
  if (!digits(text, h, 2, &hour) || text.size() < h + 8 || text[h + 2] != ':' ||
      !digits(text, h + 3, 2, &minute) || text[h + 5] != ':' || !digits(text, h + 6, 2, &second)) {
    return false;
  }
  double fraction = 0.0;
  const size_t f = h + 8;
  if (f < text.size()) {
    // A '.' must be followed by at least one digit, so "...:05." fails.
    if (text[f] != '.' || f + 1 == text.size()) return false;
    double scale = 0.1;
    for (size_t i = f + 1; i < text.size(); ++i) {
      if (!is_digit(text[i])) return false;
      // Fraction digits add up by falling powers of ten: ".25" gives 0.2 + 0.05.
      fraction += scale * (text[i] - '0');
      scale *= 0.1;
    }
  }
  // Ranges are checked only after all fields are parsed, and second 60 is then held to 23:59.
  if (hour > 23 || minute > 59 || second > 60) return false;
  const bool leap = second == 60;
  if (leap && (hour != 23 || minute != 59)) return false;
  // Seconds count from 1980-01-01T00:00:00 with no leap seconds. So 23:59:60 lands on the next
  // day's 00:00:00, and 1980-01-02T00:00:01 gives 86401.
  const int64_t epoch_1980 = days_from_civil(1980, 1, 1);
  *secs = static_cast<double>((days - epoch_1980) * 86400 + hour * 3600 + minute * 60 + second) +
          fraction;
  *leap_second = leap;
  return true;
}

bool oem_builder::fail(const std::string& why, int line) {
  // Only the first failure is kept, so a caller's later fail cannot overwrite the error a nested
  // call already set. The constant false lets readers write "return b.fail(...)".
  if (error_.empty()) error_ = file_ + ":" + std::to_string(line) + ": " + why;
  return false;
}

// Only these exact strings are taken; "2" or "2.00" is refused. The major version set here is what
// every "since" check compares against.
bool oem_builder::version(const std::string& value, int line) {
  if (value == "1.0") {
    major_ = 1;
  } else if (value == "2.0") {
    major_ = 2;
  } else if (value == "3.0") {
    major_ = 3;
  } else {
    return fail("OEM version " + value + " is not supported (1.0, 2.0 and 3.0 are)", line);
  }
  contents_.version = value;
  return true;
}

bool oem_builder::keyword(std::vector<std::pair<std::string, std::string>>* seen,
                          const std::string& key, const std::string& value, int line) {
  // A key is stored only when it is new and has a value.
  for (const auto& kv : *seen) {
    if (kv.first == key) return fail("duplicate keyword " + key, line);
  }
  if (value.empty()) return fail(key + " has no value", line);
  seen->emplace_back(key, value);
  return true;
}

bool oem_builder::header_keyword(const std::string& key, const std::string& value, int line) {
  const allowed_keyword* k = find_keyword(kHeaderKeywords, key);
  if (k == nullptr) return fail("unknown header keyword " + key, line);
  if (k->since > major_) {
    return fail(key + " is a version " + version_name(k->since) + " keyword, in a version " +
                    contents_.version + " message", line);
  }
  // CREATION_DATE is only checked for shape; the value is stored as written.
  if (key == "CREATION_DATE") {
    double secs = 0.0;
    bool leap = false;
    if (!oem_epoch(value, &secs, &leap)) return fail("bad CREATION_DATE " + value, line);
  }
  return keyword(&header_, key, value, line);
}

bool oem_builder::end_header(int line) {
  // Runs when the header closes, so a missing required keyword is reported at the line that closed
  // it.
  for (const allowed_keyword& k : kHeaderKeywords) {
    const bool present = std::any_of(header_.begin(), header_.end(),
                                     [&](const auto& kv) { return kv.first == k.name; });
    if (k.required && !present) return fail(std::string("header lacks ") + k.name, line);
  }
  return true;
}

bool oem_builder::begin_segment(int line) {
  // Closes the previous segment first, so its checks fail at the next META_START; the first call
  // finds no segment open. meta_line_ is kept for the "fewer than two data lines" error.
  if (!end_segment(line)) return false;
  meta_.clear();
  meta_line_ = line;
  return true;
}

bool oem_builder::meta_keyword(const std::string& key, const std::string& value, int line) {
  const allowed_keyword* k = find_keyword(kMetaKeywords, key);
  if (k == nullptr) return fail("unknown metadata keyword " + key, line);
  if (k->since > major_) {
    return fail(key + " is a version " + version_name(k->since) + " keyword, in a version " +
                    contents_.version + " message", line);
  }
  return keyword(&meta_, key, value, line);
}

const std::string* oem_builder::find_meta(const char* key) const {
  for (const auto& kv : meta_) {
    if (kv.first == key) return &kv.second;
  }
  return nullptr;
}

// Callers pass only keys known to be present: required ones after end_metadata's check, or
// optional ones after a find_meta test.
bool oem_builder::meta_time(const char* key, double* secs, int line) {
  const std::string* v = find_meta(key);
  bool leap = false;
  if (!oem_epoch(*v, secs, &leap)) return fail(std::string("bad ") + key + " " + *v, line);
  return true;
}

bool oem_builder::end_metadata(int line) {
  for (const allowed_keyword& k : kMetaKeywords) {
    if (k.required && find_meta(k.name) == nullptr) {
      return fail(std::string("metadata lacks ") + k.name, line);
    }
  }
  // Every time is read by oem_epoch as UTC seconds from 1980, and only UTC is accepted here.
  const std::string& system = *find_meta("TIME_SYSTEM");
  if (system != "UTC") return fail("TIME_SYSTEM " + system + " is not supported; only UTC is", line);
  // The first segment fixes the object, center and frame; later segments must repeat them exactly.
  if (contents_.segments.empty()) {
    contents_.object_name = *find_meta("OBJECT_NAME");
    contents_.object_id = *find_meta("OBJECT_ID");
    contents_.center_name = *find_meta("CENTER_NAME");
    contents_.ref_frame = *find_meta("REF_FRAME");
  } else if (*find_meta("OBJECT_NAME") != contents_.object_name ||
             *find_meta("OBJECT_ID") != contents_.object_id ||
             *find_meta("CENTER_NAME") != contents_.center_name ||
             *find_meta("REF_FRAME") != contents_.ref_frame) {
    // get_state has no target name: one source stands for one object.
    return fail("segment describes another object, center or frame than the first", line);
  }

  // A fresh segment starts with Lagrange interpolation of degree 7, which apply when INTERPOLATION
  // is absent.
  seg_ = oem_segment();
  if (!meta_time("START_TIME", &seg_.start, line) || !meta_time("STOP_TIME", &seg_.stop, line)) {
    return false;
  }
  if (seg_.stop < seg_.start) return fail("STOP_TIME lies before START_TIME", line);
  const bool has_start = find_meta("USEABLE_START_TIME") != nullptr;
  const bool has_stop = find_meta("USEABLE_STOP_TIME") != nullptr;
  if (has_start != has_stop) {
    return fail("USEABLE_START_TIME and USEABLE_STOP_TIME go together", line);
  }
  // Without the USEABLE pair, the useable span is all of START_TIME..STOP_TIME. end_segment trims
  // it to the data lines later.
  seg_.useable_start = seg_.start;
  seg_.useable_stop = seg_.stop;
  if (has_start) {
    if (!meta_time("USEABLE_START_TIME", &seg_.useable_start, line) ||
        !meta_time("USEABLE_STOP_TIME", &seg_.useable_stop, line)) {
      return false;
    }
    if (seg_.useable_stop < seg_.useable_start) {
      return fail("USEABLE_START_TIME lies after USEABLE_STOP_TIME", line);
    }
    if (seg_.useable_start < seg_.start || seg_.useable_stop > seg_.stop) {
      return fail("the useable span reaches outside START_TIME..STOP_TIME", line);
    }
  }

  const std::string* method = find_meta("INTERPOLATION");
  const std::string* degree = find_meta("INTERPOLATION_DEGREE");
  // A degree without a method is allowed, and it then goes with the default Lagrange method.
  if (method != nullptr && degree == nullptr) {
    return fail("INTERPOLATION without INTERPOLATION_DEGREE", line);
  }
  if (method != nullptr) {
    if (*method == "LAGRANGE") {
      seg_.method = oem_interpolation::lagrange;
    } else if (*method == "HERMITE") {
      seg_.method = oem_interpolation::hermite;
    } else if (*method == "LINEAR") {
      seg_.method = oem_interpolation::linear;
    } else {
      return fail("INTERPOLATION " + *method + " is not LAGRANGE, HERMITE or LINEAR", line);
    }
  }
  if (degree != nullptr) {
    // At most three digits keeps atoi far from overflow. Anything else, such as "+7" or "7.0",
    // becomes 0 and fails the range check, while "007" reads as 7.
    const bool all_digits = !degree->empty() && degree->size() <= 3 &&
                            std::all_of(degree->begin(), degree->end(), is_digit);
    seg_.degree = all_digits ? std::atoi(degree->c_str()) : 0;
    if (seg_.degree < 1 || seg_.degree > kMaxInterpolationDegree) {
      return fail("INTERPOLATION_DEGREE must be an integer from 1 to " +
                      std::to_string(kMaxInterpolationDegree), line);
    }
    if (seg_.method == oem_interpolation::linear && seg_.degree != 1) {
      return fail("LINEAR interpolation has degree 1", line);
    }
  }
  // From here data lines go into seg_, and covariances_ counts the matrices of this segment.
  in_segment_ = true;
  covariances_ = 0;
  meta_.clear();
  return true;
}

bool oem_builder::data_line(const std::string& epoch, const std::vector<std::string>& numbers,
                            int line) {
  // Covariance blocks follow all of a segment's data lines, so once a matrix is accepted no data
  // line may come after it.
  if (covariances_ > 0) return fail("a data line after the covariance data", line);
  const int columns = static_cast<int>(numbers.size());
  if (columns != 6 && columns != 9) return fail("a data line holds an epoch and 6 or 9 numbers", line);
  if (columns == 9 && major_ < 2) {
    return fail("accelerations are a version 2.0 feature, in a version " + contents_.version +
                    " message", line);
  }
  // The first data line fixes the column count, so a 6-number line after 9-number lines fails.
  if (seg_.columns != 0 && columns != seg_.columns) {
    return fail("this data line has " + std::to_string(columns) + " numbers, the segment's first " +
                    std::to_string(seg_.columns), line);
  }
  double secs = 0.0;
  bool leap = false;
  if (!oem_epoch(epoch, &secs, &leap)) return fail("bad epoch " + epoch, line);
  // Sized for nine values, but only the first six, position and velocity, are stored.
  // Accelerations are checked as numbers and then dropped.
  double values[9];
  for (int i = 0; i < columns; ++i) {
    if (!oem_number(numbers[i], &values[i])) return fail("bad number " + numbers[i], line);
  }
  // The count is fixed even by a leap-second line that is skipped below.
  seg_.columns = columns;
  if (leap) {
    // 23:59:60 and the next day's 00:00:00 are the same second from 1980:
    // keeping both would give one instant two states.
    contents_.warnings.push_back(file_ + ":" + std::to_string(line) + ": leap second " + epoch +
                                 " skipped: it has no instant of its own in seconds from 1980");
    return true;
  }
  // Checked against the full START_TIME..STOP_TIME span, not the useable one.
  if (secs < seg_.start || secs > seg_.stop) {
    return fail("epoch " + epoch + " lies outside START_TIME..STOP_TIME", line);
  }
  // Strictly increasing: an epoch equal to the previous one fails.
  if (!seg_.t.empty() && secs <= seg_.t.back()) return fail("epochs do not increase", line);
  seg_.t.push_back(secs);
  for (int i = 0; i < 6; ++i) seg_.state[i].push_back(values[i]);
  return true;
}

bool oem_builder::covariance(const std::string& epoch, const std::string& frame,
                             const std::vector<std::string>& values, int line) {
  if (major_ < 2) {
    return fail("covariance data are a version 2.0 feature, in a version " + contents_.version +
                    " message", line);
  }
  double secs = 0.0;
  bool leap = false;
  if (!oem_epoch(epoch, &secs, &leap)) return fail("bad covariance EPOCH " + epoch, line);
  (void)frame;
  // 21 is the lower triangle of a 6-by-6 matrix.
  if (values.size() != 21) return fail("a covariance matrix holds 21 numbers", line);
  // The numbers are parsed only to check them. No matrix is kept, just the count that data_line
  // consults.
  for (const std::string& v : values) {
    double x = 0.0;
    if (!oem_number(v, &x)) return fail("bad number " + v, line);
  }
  ++covariances_;
  return true;
}

bool oem_builder::end_segment(int line) {
  // With no segment open (before the first META_START, or on a second call) this is not an error.
  // in_segment_ is cleared before the checks so that a failed segment is not checked again.
  if (!in_segment_) return true;
  in_segment_ = false;
  // The error points at the segment's META_START line.
  if (seg_.t.size() < 2) return fail("segment holds fewer than two data lines", meta_line_);
  // Nothing is extrapolated: the span served is cut to the data lines.
  seg_.useable_start = std::max(seg_.useable_start, seg_.t.front());
  seg_.useable_stop = std::min(seg_.useable_stop, seg_.t.back());
  // Example: data lines at 10..90 cut a useable span of 0..100 to 10..90. A useable span of 0..5
  // becomes 10..5, which is empty and fails.
  if (seg_.useable_start > seg_.useable_stop) {
    return fail("the useable span holds no data line", line);
  }
  contents_.segments.push_back(std::move(seg_));
  seg_ = oem_segment();
  return true;
}

bool oem_builder::finish(int line) {
  // Closes the last segment before checking that at least one was stored.
  if (!end_segment(line)) return false;
  if (contents_.segments.empty()) return fail("no segment", line);
  return true;
}
