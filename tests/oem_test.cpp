// The OEM state source: numbers and epochs, one row per rule of the
// message in both forms (which files load, and the line named for those
// refused), interpolation by the method a segment names against a
// Keplerian truth, useable spans, and a fit from an OEM file. Expected
// times come from the independent calendar of tests/civil_date.h.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/oem/oem_model.h"
#include "sources/oem/oem_source.h"
#include "tests/civil_date.h"
#include "tests/kepler.h"
#include "tests/oem_support.h"
#include "tests/test_util.h"

namespace {

// Every time in the tests is an offset from kT0, so the data lines, START_TIME and STOP_TIME all
// stay on whole seconds and whole days of the test calendar.
const double kT0 = static_cast<double>(secs_from_civil(2024, 1, 1));

// Default orbit of every test message, whose epoch coincides with the first data line. The
// tolerances below take its units as km and km/s; fields not set here keep the defaults of
// kepler_orbit.
kepler_orbit leo() {
  kepler_orbit orbit;
  orbit.a = 6900.0;
  orbit.e = 0.01;
  orbit.epoch = kT0;
  return orbit;
}

// Binary mode keeps the text byte for byte, so the CR LF and byte-order-mark rows reach the loader
// as built. The stream is a temporary, so it is flushed and closed before the next statement loads
// the file.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ---- Numbers and epochs ----------------------------------------------------

TEST(OemNumber, OnlyPlainDecimalNumbersAreNumbers) {
  // value is compared only for rows that are accepted.
  struct row {
    const char* text;
    bool accepted;
    double value;
  };
  // The rows accept signs, a bare leading or trailing point and E or e exponents. They refuse NaN
  // and infinity in any spelling, doubled signs, hex, a comma, a Fortran d exponent, an
  // out-of-range exponent such as 1e999 and any surrounding blank, so callers must split fields
  // before calling.
  const row rows[] = {
      {"1", true, 1.0},          {"-1.5", true, -1.5},       {"+2.", true, 2.0},
      {".5", true, 0.5},         {"1e3", true, 1000.0},      {"1.0E-05", true, 1e-5},
      {"-0.0", true, 0.0},       {"6778.137", true, 6778.137},
      {"NaN", false, 0},         {"nan", false, 0},          {"inf", false, 0},
      {"-Infinity", false, 0},   {"+-1", false, 0},          {"--1", false, 0},
      {"1e", false, 0},          {"e5", false, 0},           {"0x10", false, 0},
      {"1.2.3", false, 0},       {"", false, 0},             {".", false, 0},
      {"1e999", false, 0},       {"1,5", false, 0},          {" 1", false, 0},
      {"1 ", false, 0},          {"1d0", false, 0},
  };
  // value starts at 17 so a refused text must leave the output untouched, while an accepted one
  // must store exactly the literal's double, since the comparison has no tolerance.
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    double value = 17.0;
    EXPECT_EQ(oem_number(r.text, &value), r.accepted);
    EXPECT_EQ(value, r.accepted ? r.value : 17.0);
  }
}

// Day 060 of 2024 is 29 February (31 days of January plus 29), so both forms must give the same
// seconds. 2016-12-31T23:59:60 must give the seconds of 2017-01-01 00:00:00 with the leap flag
// set, and 1979-12-31T23:59:59 gives -1, one second before the 1980 origin.
TEST(OemEpoch, FormsGiveTheirCivilTimes) {
  const double feb29 = static_cast<double>(secs_from_civil(2024, 2, 29, 12, 34, 56));
  const double new_year = static_cast<double>(secs_from_civil(2017, 1, 1));
  struct row {
    const char* text;
    double secs;
    bool leap;
  };
  const row rows[] = {
      {"2024-02-29T12:34:56.789", feb29 + 0.789, false},
      {"2024-060T12:34:56.789", feb29 + 0.789, false},
      {"2024-02-29T12:34:56.789Z", feb29 + 0.789, false},
      {"2024-060T12:34:56.789000", feb29 + 0.789, false},
      {"2024-060T12:34:56", feb29, false},
      {"1980-001T00:00:00", 0.0, false},
      {"1979-12-31T23:59:59", -1.0, false},
      {"2016-12-31T23:59:60", new_year, true},
      {"2016-366T23:59:60.250", new_year + 0.25, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    double secs = 0.0;
    // leap starts at the opposite of the expected flag, so each row proves the parser wrote the
    // flag.
    bool leap = !r.leap;
    // This three-argument oem_epoch is the library's parser, not the formatter from oem_support.h.
    ASSERT_TRUE(oem_epoch(r.text, &secs, &leap));
    // The tolerance is needed because near kT0, about 1.4e9 s, adjacent doubles lie about 2.4e-7 s
    // apart, so 0.789 s cannot be added exactly.
    EXPECT_NEAR(secs, r.secs, 1e-6);
    EXPECT_EQ(leap, r.leap);
  }
}

// Each text breaks one rule. These are a non-leap 29 February, month 13, day 367, hour 24, minute
// 60, a space for T, a one-digit second, an exponent in the fraction, an empty string, two Z,
// second 60 away from 23:59, a bare trailing point, second 61 and a signed year.
TEST(OemEpoch, JunkIsRefused) {
  const char* cases[] = {"2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-367T00:00:00",
                         "2024-01-01T24:00:00", "2024-01-01T00:60:00", "2024-01-01 00:00:00",
                         "2024-01-01T00:00:0",  "2024-01-01T00:00:00.1e3", "",
                         "2024-01-01T00:00:00ZZ", "2024-01-01T12:00:60", "2024-01-01T00:00:00.",
                         "2024-01-01T00:00:61", "+024-01-01T00:00:00"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    double secs = 17.0;
    // secs starts at 17 and must still hold it after the refusal.
    EXPECT_FALSE(oem_epoch_to_secs(text, &secs));
    EXPECT_EQ(secs, 17.0);
  }
}

// ---- Messages written by the tests -------------------------------------------

// What a test message holds. Data lines run every `spacing` seconds from
// kT0 + first for `lines` lines, along the orbit.
struct message {
  // Written verbatim into CCSDS_OEM_VERS or the version attribute, so the version rules are tested
  // through this string.
  std::string version = "2.0";
  // kvn follows it with a blank line but adds nothing before it, so non-empty KVN text must end in
  // its own newline.
  std::string header_extra;  // lines (KVN) or elements (XML) after ORIGINATOR
  // Inserted with no newline of its own, so each KVN line here must end in one.
  std::string meta_extra;    // likewise before the end of the metadata
  // Offset in seconds of the first data line from kT0. It is also written as START_TIME.
  double first = 0.0;
  // With the default 60 s spacing the 11 lines cover 0..600 s, which rows such as the STOP_TIME
  // edits depend on.
  int lines = 11;
  int spacing = 60;
  // Adds three constant accelerations to every line, giving 9 columns instead of 6. They are not
  // derived from the orbit.
  bool accelerations = false;
  std::string data_extra;  // KVN lines or XML elements after the data lines
  // Both the numbers written and the truth the tests compare against come from this orbit.
  kepler_orbit orbit = leo();
  // Only the written velocities are scaled, so positions stay exact and a method that ignores
  // velocities serves unchanged states.
  double velocity_scale = 1.0;  // to spoil the velocities
};

// Positions carry 9 decimals and velocities 12. That rounding is why positions reproduced at data
// lines are checked to 1e-9.
std::string numbers(const message& m, double t) {
  double s[6];
  m.orbit.state(t, s);
  char line[256];
  std::snprintf(line, sizeof line, "%.9f %.9f %.9f %.12f %.12f %.12f", s[0], s[1], s[2],
                s[3] * m.velocity_scale, s[4] * m.velocity_scale, s[5] * m.velocity_scale);
  std::string out = line;
  if (m.accelerations) out += " 0.001 -0.002 0.003";
  return out;
}

// Line k lies k * spacing s after the first. With the defaults, k = 10 gives kT0 + 600, which is
// STOP_TIME.
double data_time(const message& m, int k) { return kT0 + m.first + k * m.spacing; }

// Builds a one-segment KVN message whose START_TIME and STOP_TIME equal its first and last data
// epochs, all formatted in the day-of-year form. Tests that need a second segment append the part
// of another kvn text from META_START on.
std::string kvn(const message& m) {
  std::string out = "CCSDS_OEM_VERS = " + m.version + "\n";
  out += "COMMENT written by the OEM tests\nCREATION_DATE = 2024-01-01T00:00:00\n";
  out += "ORIGINATOR = TESTS\n" + m.header_extra + "\n";
  out += "META_START\nCOMMENT a segment\nOBJECT_NAME = SAT ONE\nOBJECT_ID = 2024-001A\n";
  out += "CENTER_NAME = EARTH\nREF_FRAME = EME2000\nTIME_SYSTEM = UTC\n";
  out += "START_TIME = " + oem_epoch(kT0 + m.first) + "\n";
  out += "STOP_TIME = " + oem_epoch(data_time(m, m.lines - 1)) + "\n";
  // The comment line after META_STOP is the one place in the data section where a comment is
  // allowed. The comment-among-data rows are refused.
  out += m.meta_extra + "META_STOP\n\nCOMMENT data follow\n";
  for (int k = 0; k < m.lines; ++k) {
    out += oem_epoch(data_time(m, k)) + " " + numbers(m, data_time(m, k)) + "\n";
  }
  // data_extra follows the last data line, where covariance blocks go.
  return out + m.data_extra;
}

// Builds the same message as kvn in the XML form. The numbers of each line become X..Z_DOT and,
// with accelerations, X_DDOT..Z_DDOT in the order written.
std::string xml(const message& m) {
  static const char* const names[] = {"X", "Y", "Z", "X_DOT", "Y_DOT", "Z_DOT",
                                      "X_DDOT", "Y_DDOT", "Z_DDOT"};
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<oem id=\"CCSDS_OEM_VERS\" version=\"" + m.version + "\">\n<header>\n";
  out += "<COMMENT>written by the OEM tests</COMMENT>\n";
  out += "<CREATION_DATE>2024-01-01T00:00:00</CREATION_DATE>\n<ORIGINATOR>TESTS</ORIGINATOR>\n";
  out += m.header_extra + "</header>\n<body>\n<segment>\n<metadata>\n";
  out += "<OBJECT_NAME>SAT ONE</OBJECT_NAME>\n<OBJECT_ID>2024-001A</OBJECT_ID>\n";
  out += "<CENTER_NAME>EARTH</CENTER_NAME>\n<REF_FRAME>EME2000</REF_FRAME>\n";
  out += "<TIME_SYSTEM>UTC</TIME_SYSTEM>\n";
  out += "<START_TIME>" + oem_epoch(kT0 + m.first) + "</START_TIME>\n";
  out += "<STOP_TIME>" + oem_epoch(data_time(m, m.lines - 1)) + "</STOP_TIME>\n";
  out += m.meta_extra + "</metadata>\n<data>\n";
  for (int k = 0; k < m.lines; ++k) {
    out += "<stateVector>\n<EPOCH>" + oem_epoch(data_time(m, k)) + "</EPOCH>\n";
    char value[64];
    std::string text = numbers(m, data_time(m, k));
    size_t pos = 0;
    // Splits at single spaces. At the last number find returns npos, min clamps it to the size,
    // and pos then passes the end, stopping the loop. c never exceeds 8, because numbers() gives 6
    // or 9 values.
    for (int c = 0; pos < text.size(); ++c) {
      const size_t end = std::min(text.find(' ', pos), text.size());
      std::snprintf(value, sizeof value, "%s", text.substr(pos, end - pos).c_str());
      out += std::string("<") + names[c] + ">" + value + "</" + names[c] + ">\n";
      pos = end + 1;
    }
    out += "</stateVector>\n";
  }
  // data_extra lands inside <data> after the state vectors, where a covarianceMatrix belongs.
  return out + m.data_extra + "</data>\n</segment>\n</body>\n</oem>\n";
}

// text with its first occurrence of `from` replaced by `to`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  // An absent `from` leaves the text unchanged.
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// text with the rest of the line that starts at the first `marker`
// replaced by `rest`.
std::string with_line(std::string text, const std::string& marker, const std::string& rest) {
  // The marker itself is kept. For example, with the marker second_line the epoch stays and only
  // the numbers after it are replaced.
  const size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  const size_t end = text.find('\n', at);
  // If no newline follows, end is npos and the count overruns the string. replace clamps the
  // count, so the rest of the text is replaced.
  text.replace(at + marker.size(), end - at - marker.size(), rest);
  return text;
}

// 1-based line of the first line holding marker (its n-th occurrence).
int line_of(const std::string& text, const std::string& marker, int nth = 1) {
  size_t at = std::string::npos;
  for (int k = 0; k < nth; ++k) at = text.find(marker, at == std::string::npos ? 0 : at + 1);
  if (at == std::string::npos) return -1;
  int line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return line;
}

// KVN covariance block with 6 lower-triangular rows of 1 to 6 numbers, 21 values in all. Rows of
// the rules test edit it in place.
const std::string kCovariance =
    "COVARIANCE_START\nCOMMENT one matrix\nEPOCH = 2024-01-01T00:00:00\nCOV_REF_FRAME = RTN\n"
    "1.0\n0.1 1.0\n0.1 0.1 1.0\n0.0 0.0 0.0 1e-3\n0.0 0.0 0.0 0.0 1e-3\n"
    "0.0 0.0 0.0 0.0 0.0 1e-3\nCOVARIANCE_STOP\n";

// first_value replaces the first element's value to inject a bad number. drop_last stops at 20
// elements, leaving out CZ_DOT_Z_DOT. The other values are all 0.5.
std::string xml_covariance(const std::string& first_value = "1.0", bool drop_last = false) {
  static const char* const names[] = {
      "CX_X",     "CY_X",     "CY_Y",         "CZ_X",     "CZ_Y",     "CZ_Z",
      "CX_DOT_X", "CX_DOT_Y", "CX_DOT_Z",     "CX_DOT_X_DOT", "CY_DOT_X", "CY_DOT_Y",
      "CY_DOT_Z", "CY_DOT_X_DOT", "CY_DOT_Y_DOT", "CZ_DOT_X", "CZ_DOT_Y", "CZ_DOT_Z",
      "CZ_DOT_X_DOT", "CZ_DOT_Y_DOT", "CZ_DOT_Z_DOT"};
  std::string out = "<covarianceMatrix>\n<EPOCH>2024-01-01T00:00:00</EPOCH>\n"
                    "<COV_REF_FRAME>RTN</COV_REF_FRAME>\n";
  for (int k = 0; k < (drop_last ? 20 : 21); ++k) {
    out += std::string("<") + names[k] + ">" + (k == 0 ? first_value : "0.5") + "</" + names[k] +
           ">\n";
  }
  return out + "</covarianceMatrix>\n";
}

// One case for check_rows. Rows that load leave `at` and `says` empty.
struct rule_row {
  const char* rule;
  std::string text;
  bool loads;
  std::string at;  // refused: a marker of the line named (nth occurrence below)
  // Substring the refusal message must contain.
  const char* says;
  // Picks a later occurrence when the marker also appears earlier. For example, "FRAME = EME2000"
  // first matches inside REF_FRAME's line, so nth = 2 names the added line.
  int nth = 1;
};

// Loads each row's file; a refused one must name its file and line and say
// why, and leave no state behind.
void check_rows(const std::vector<rule_row>& rows) {
  // One path is rewritten for each row, and each row gets a fresh oem_cheby, so no row sees
  // another's state.
  TempDir dir;
  const std::string path = dir.path("rule.oem");
  for (const rule_row& r : rows) {
    SCOPED_TRACE(r.rule);
    write_text(path, r.text);
    oem_cheby source;
    const cheby_error rc = source.load(path.c_str());
    // kT0 + 60 lies inside the data of every row that loads, including the leap-second file, whose
    // data start a minute earlier.
    double t = kT0 + 60.0;
    double state[6];
    if (r.loads) {
      EXPECT_EQ(rc, CHEBY_OK) << source.message();
      EXPECT_EQ(source.get_state(&t, 0.0, CHEBY_POS_VEL, state), CHEBY_OK);
      continue;
    }
    EXPECT_EQ(rc, CHEBY_READ_ERROR);
    // "$" names the last line.
    const int line = r.at == "$" ? line_of(r.text + "$", "$") - 1 : line_of(r.text, r.at, r.nth);
    ASSERT_GT(line, 0) << "marker not in the text: " << r.at;
    const std::string prefix = path + ":" + std::to_string(line) + ": ";
    // rfind with position 0 is a starts-with test, so the message must begin with path:line: .
    EXPECT_EQ(source.message().rfind(prefix, 0), 0u) << source.message() << "\nwanted " << prefix;
    EXPECT_NE(source.message().find(r.says), std::string::npos) << source.message();
    // A refused load must leave nothing to serve.
    EXPECT_EQ(source.get_state(&t, 0.0, CHEBY_POS, state), CHEBY_NO_DATA);
  }
}

TEST(OemRules, KeyValueForm) {
  message v1, v2, v3;
  v1.version = "1.0";
  v3.version = "3.0";
  const std::string good = kvn(v2);
  message accel = v2;
  accel.accelerations = true;
  accel.data_extra = kCovariance;
  message v3_keys = v3;
  v3_keys.header_extra = "MESSAGE_ID = A-1\nCLASSIFICATION = none\n";
  message v1_accel = v1;
  v1_accel.accelerations = true;
  message v1_cov = v1;
  v1_cov.data_extra = kCovariance;
  // Fresh default message with the given metadata lines and version.
  auto meta = [&](const std::string& lines, const std::string& version = "2.0") {
    message m;
    m.version = version;
    m.meta_extra = lines;
    return kvn(m);
  };
  auto data = [&](const std::string& lines) {
    message m;
    m.data_extra = lines;
    return kvn(m);
  };
  // Epoch of the second data line, followed by its space. It is the marker for edits of that
  // line's numbers.
  const std::string second_line = oem_epoch(kT0 + 60.0) + " ";
  // START_TIME moves back to 23:59:00 of the day before, and two lines, at 23:59:00 and 23:59:60,
  // are put ahead of the first data line. By the OemEpoch rows the 23:59:60 line has the same
  // seconds as the midnight line after it, so the file loads only if that line is skipped.
  const std::string leap_file =
      edit(edit(good, "START_TIME = " + oem_epoch(kT0), "START_TIME = 2023-12-31T23:59:00"),
           "\nCOMMENT data follow\n",
           "\nCOMMENT data follow\n2023-12-31T23:59:00 7000 0 0 0 7.5 0\n"
           "2023-12-31T23:59:60 7000 1 0 0 7.5 0\n");
  std::string crlf;
  // Every newline becomes CR LF.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Covariance opening with an EPOCH but no frame or close, for rows that add their own rows.
  const std::string cov_head = "COVARIANCE_START\nEPOCH = 2024-01-01T00:00:00\n";

  // Rules checked only when the metadata or header closes are named at META_STOP or META_START
  // rather than at the offending keyword. A NaN in a covariance is named at that block's EPOCH
  // line. The epoch-past-STOP_TIME row moves STOP_TIME to 300 s, so 360 s is the first line
  // outside it.
  const std::vector<rule_row> rows = {
      {"version 1.0", kvn(v1), true, "", ""},
      {"version 2.0 with accelerations and covariance", kvn(accel), true, "", ""},
      {"version 3.0 with its header keywords", kvn(v3_keys), true, "", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + good, true, "", ""},
      {"CR LF line ends", crlf, true, "", ""},
      {"leap second line skipped", leap_file, true, "", ""},
      {"interpolation given", meta("INTERPOLATION = HERMITE\nINTERPOLATION_DEGREE = 5\n"), true,
       "", ""},
      {"REF_FRAME_EPOCH in 2.0", meta("REF_FRAME_EPOCH = 2000-01-01T12:00:00\n"), true, "", ""},
      {"version 4.0", edit(good, "= 2.0", "= 4.0"), false, "CCSDS_OEM_VERS", "not supported"},
      {"version missing", edit(good, "CCSDS_OEM_VERS = 2.0", "ORIGINATOR = X"), false,
       "ORIGINATOR = X", "CCSDS_OEM_VERS"},
      {"comment before the version", "COMMENT first\n" + good, false, "COMMENT first",
       "COMMENT"},
      {"header lacks ORIGINATOR", edit(good, "ORIGINATOR = TESTS\n", ""), false, "META_START",
       "ORIGINATOR"},
      {"duplicate header keyword", edit(good, "ORIGINATOR = TESTS\n",
                                        "ORIGINATOR = TESTS\nORIGINATOR = AGAIN\n"),
       false, "ORIGINATOR = AGAIN", "duplicate keyword ORIGINATOR"},
      {"MESSAGE_ID in version 2.0", edit(good, "ORIGINATOR = TESTS\n",
                                         "ORIGINATOR = TESTS\nMESSAGE_ID = A-1\n"),
       false, "MESSAGE_ID", "version 3.0 keyword"},
      {"bad CREATION_DATE", edit(good, "CREATION_DATE = 2024-01-01T00:00:00",
                                 "CREATION_DATE = yesterday"),
       false, "CREATION_DATE", "CREATION_DATE"},
      {"unknown metadata keyword", meta("FRAME = EME2000\n"), false, "FRAME = EME2000",
       "unknown metadata keyword FRAME", 2},
      {"duplicate metadata keyword", meta("OBJECT_ID = AGAIN\n"), false, "OBJECT_ID = AGAIN",
       "duplicate keyword OBJECT_ID"},
      {"keyword without a value", meta("INTERPOLATION =\nINTERPOLATION_DEGREE = 5\n"), false,
       "INTERPOLATION =", "no value"},
      {"metadata line without '='", edit(good, "REF_FRAME = EME2000", "REF_FRAME EME2000"), false,
       "REF_FRAME EME2000", "malformed"},
      {"REF_FRAME_EPOCH in 1.0", meta("REF_FRAME_EPOCH = 2000-01-01T12:00:00\n", "1.0"), false,
       "REF_FRAME_EPOCH", "version 2.0 keyword"},
      {"OBJECT_ID missing", edit(good, "OBJECT_ID = 2024-001A\n", ""), false, "META_STOP",
       "lacks OBJECT_ID"},
      {"time system TAI", edit(good, "TIME_SYSTEM = UTC", "TIME_SYSTEM = TAI"), false,
       "META_STOP", "TIME_SYSTEM TAI"},
      {"useable start after useable stop",
       meta("USEABLE_START_TIME = " + oem_epoch(kT0 + 300.0) + "\nUSEABLE_STOP_TIME = " +
            oem_epoch(kT0 + 200.0) + "\n"),
       false, "META_STOP", "after USEABLE_STOP_TIME"},
      {"only the useable start", meta("USEABLE_START_TIME = " + oem_epoch(kT0 + 60.0) + "\n"),
       false, "META_STOP", "go together"},
      {"only the useable stop", meta("USEABLE_STOP_TIME = " + oem_epoch(kT0 + 60.0) + "\n"),
       false, "META_STOP", "go together"},
      {"useable span past STOP_TIME",
       meta("USEABLE_START_TIME = " + oem_epoch(kT0) + "\nUSEABLE_STOP_TIME = " +
            oem_epoch(kT0 + 9000.0) + "\n"),
       false, "META_STOP", "outside START_TIME..STOP_TIME"},
      {"STOP_TIME before START_TIME",
       edit(good, "STOP_TIME = " + oem_epoch(kT0 + 600.0), "STOP_TIME = 2023-06-01T00:00:00"),
       false, "META_STOP", "before START_TIME"},
      {"INTERPOLATION without its degree", meta("INTERPOLATION = LAGRANGE\n"), false,
       "META_STOP", "INTERPOLATION without INTERPOLATION_DEGREE"},
      {"unknown interpolation", meta("INTERPOLATION = CUBIC\nINTERPOLATION_DEGREE = 3\n"), false,
       "META_STOP", "CUBIC"},
      {"degree 0", meta("INTERPOLATION = LAGRANGE\nINTERPOLATION_DEGREE = 0\n"), false,
       "META_STOP", "INTERPOLATION_DEGREE"},
      {"degree not an integer", meta("INTERPOLATION = LAGRANGE\nINTERPOLATION_DEGREE = 7.0\n"),
       false, "META_STOP", "INTERPOLATION_DEGREE"},
      {"LINEAR of degree 3", meta("INTERPOLATION = LINEAR\nINTERPOLATION_DEGREE = 3\n"), false,
       "META_STOP", "degree 1"},
      {"accelerations in 1.0", kvn(v1_accel), false, oem_epoch(kT0) + " ", "version 2.0"},
      {"column count changes", with_line(good, second_line, "1 2 3 4 5 6 7 8 9"), false,
       second_line, "the segment's first 6"},
      {"data line of 5 numbers", with_line(good, second_line, "1 2 3 4 5"), false, second_line,
       "6 or 9"},
      {"NaN in a data line", with_line(good, second_line, "1 2 NaN 4 5 6"), false, second_line,
       "bad number NaN"},
      {"infinity in a data line", with_line(good, second_line, "1 2 3 inf 5 6"), false,
       second_line, "bad number inf"},
      {"+-1 in a data line", with_line(good, second_line, "1 2 3 4 +-1 6"), false, second_line,
       "bad number +-1"},
      {"overflowing number", with_line(good, second_line, "1 2 3 4 5 1e999"), false, second_line,
       "bad number 1e999"},
      {"bad epoch", edit(good, second_line, "2024-01-01X00:01:00 "), false, "2024-01-01X",
       "bad epoch"},
      {"epochs going back", edit(good, oem_epoch(kT0 + 120.0), oem_epoch(kT0 + 30.0)), false,
       oem_epoch(kT0 + 30.0) + " ", "increase"},
      {"epoch past STOP_TIME",
       edit(good, "STOP_TIME = " + oem_epoch(kT0 + 600.0), "STOP_TIME = " + oem_epoch(kT0 + 300.0)),
       false, oem_epoch(kT0 + 360.0) + " ", "outside"},
      {"second 60 not at 23:59", edit(good, second_line, "2024-01-01T00:00:60 "), false,
       "T00:00:60", "bad epoch"},
      {"comment among the data", edit(good, second_line, "COMMENT late\n" + second_line), false,
       "COMMENT late", "COMMENT"},
      {"covariance in 1.0", kvn(v1_cov), false, "COVARIANCE_START", "version 2.0"},
      {"covariance row too long", data(cov_head + "1.0\n0.1 1.0 2.0\n"), false, "0.1 1.0 2.0",
       "row 2"},
      {"covariance of 5 rows", data(cov_head + "1\n1 1\n1 1 1\n1 1 1 1\n1 1 1 1 1\n"
                                               "COVARIANCE_STOP\n"),
       false, "COVARIANCE_STOP", "5 rows"},
      {"covariance row before its EPOCH", data("COVARIANCE_START\n1.0\nCOVARIANCE_STOP\n"),
       false, "1.0\nCOV", "before its EPOCH"},
      {"empty covariance block", data("COVARIANCE_START\nCOVARIANCE_STOP\n"), false,
       "COVARIANCE_STOP", "without a matrix"},
      {"NaN in a covariance", edit(data(kCovariance), "0.1 1.0\n", "0.1 NaN\n"), false,
       "EPOCH = 2024", "bad number NaN"},
      {"covariance not closed", data(cov_head + "1\n"), false, "$", "COVARIANCE_STOP"},
      {"data after a covariance block", data(kCovariance + second_line + "1 2 3 4 5 6\n"), false,
       second_line, "new segment", 2},
      {"one data line", good.substr(0, good.find(second_line)), false, "META_START",
       "fewer than two"},
      {"file ends in metadata", good.substr(0, good.find("META_STOP")), false, "$", "META_STOP"},
      {"second segment of another object",
       good + edit(good.substr(good.find("META_START")), "SAT ONE", "SAT TWO"),
       false, "META_STOP", "another object", 2},
  };
  check_rows(rows);
}

TEST(OemRules, XmlForm) {
  message v1, v2, v3;
  v1.version = "1.0";
  v3.version = "3.0";
  // The 3.0 header keyword that the 2.0 rules refuse, given to the 3.0 message.
  v3.header_extra = "<MESSAGE_ID>A-1</MESSAGE_ID>\n";
  const std::string good = xml(v2);
  message accel = v2;
  accel.accelerations = true;
  accel.data_extra = xml_covariance();
  message v1_accel = v1;
  v1_accel.accelerations = true;
  // Unlike the KVN lambda, this one always uses version 2.0.
  auto meta = [&](const std::string& elements) {
    message m;
    m.meta_extra = elements;
    return xml(m);
  };
  // Text from the first <X> up to, but not including, its </X>. Adding "</X>\n" removes the whole
  // element; replacing the text alone swaps in a bad value.
  const std::string first_x = good.substr(good.find("<X>"), good.find("</X>") - good.find("<X>"));
  // XML refusals are named at the start tag of the enclosing element, such as <metadata>,
  // <stateVector>, <covarianceMatrix> or <oem>. The column-count row names the second
  // <stateVector>, the first to carry 9 values. The document type declaration is named at the line
  // of <?xml.
  const std::vector<rule_row> rows = {
      {"version 1.0", xml(v1), true, "", ""},
      {"version 2.0 with accelerations and covariance", xml(accel), true, "", ""},
      {"version 3.0 with MESSAGE_ID", xml(v3), true, "", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + good, true, "", ""},
      {"namespaced elements", edit(edit(good, "<oem ", "<n:oem xmlns:n=\"urn:x\" "), "</oem>",
                                   "</n:oem>"),
       true, "", ""},
      {"not well-formed", edit(good, "</ORIGINATOR>", "</ORIGINATR>"), false, "</ORIGINATR>",
       "well-formed"},
      {"root is not <oem>", edit(edit(good, "<oem ", "<opm "), "</oem>", "</opm>"), false,
       "<opm", "<oem>"},
      {"id missing", edit(good, " id=\"CCSDS_OEM_VERS\"", ""), false, "<oem", "id="},
      {"version 4.0", edit(good, "version=\"2.0\"", "version=\"4.0\""), false, "<oem",
       "not supported"},
      {"document type declaration", edit(good, "<oem ", "<!DOCTYPE oem>\n<oem "), false,
       "<?xml", "document type"},
      {"duplicate header keyword", edit(good, "</header>", "<ORIGINATOR>X</ORIGINATOR>\n</header>"),
       false, "<ORIGINATOR>X", "duplicate keyword ORIGINATOR"},
      {"text outside elements", edit(good, "<body>", "<body>stray"), false, "stray", "text"},
      {"unknown metadata element", meta("<FRAME>X</FRAME>\n"), false, "<FRAME>", "FRAME"},
      {"INTERPOLATION without its degree", meta("<INTERPOLATION>HERMITE</INTERPOLATION>\n"),
       false, "<metadata>", "INTERPOLATION without INTERPOLATION_DEGREE"},
      {"only the useable start",
       meta("<USEABLE_START_TIME>" + oem_epoch(kT0 + 60.0) + "</USEABLE_START_TIME>\n"), false,
       "<metadata>", "go together"},
      {"time system TT", edit(good, ">UTC<", ">TT<"), false, "<metadata>", "TIME_SYSTEM TT"},
      {"state vector without Z_DOT", edit(edit(good, "<Z_DOT>", "<W_DOT>"), "</Z_DOT>", "</W_DOT>"),
       false, "<W_DOT>", "<Z_DOT> belongs"},
      {"state vector missing an element", edit(good, first_x + "</X>\n", ""), false,
       "<stateVector>", "EPOCH and 6 or 9"},
      {"NaN in a state vector", edit(good, first_x, "<X>NaN"), false, "<stateVector>",
       "bad number NaN"},
      {"accelerations in 1.0", xml(v1_accel), false, "<stateVector>", "version 2.0"},
      {"column count changes",
       edit(good, "</Z_DOT>\n</stateVector>\n<stateVector>",
            "</Z_DOT>\n<X_DDOT>0</X_DDOT>\n<Y_DDOT>0</Y_DDOT>\n<Z_DDOT>0</Z_DDOT>\n"
            "</stateVector>\n<stateVector>"),
       false, "<stateVector>", "the segment's first 9", 2},
      {"covariance lacking a value", edit(good, "</data>", xml_covariance("1.0", true) + "</data>"),
       false, "<covarianceMatrix>", "lacks <CZ_DOT_Z_DOT>"},
      {"NaN in a covariance", edit(good, "</data>", xml_covariance("NaN") + "</data>"), false,
       "<covarianceMatrix>", "bad number NaN"},
      {"comment among the data",
       edit(good, "</stateVector>\n<stateVector>",
            "</stateVector>\n<COMMENT>late</COMMENT>\n<stateVector>"),
       false, "<COMMENT>late", "COMMENT"},
  };
  check_rows(rows);
}

TEST(OemSource, LeapSecondLineIsSkippedWithOneWarning) {
  TempDir dir;
  message m;
  // The 5 lines fall at -120, -60, 0, 60 and 120 s, so midnight of kT0 has a 23:59:00 line before
  // it.
  m.first = -120.0;
  m.lines = 5;
  std::string text = kvn(m);
  // A line at 23:59:60 between 23:59:00 and the next day's 00:00:00.
  const std::string midnight = oem_epoch(kT0) + " ";
  // The inserted numbers (7000, 0, 0 and so on) are far from the orbit, so serving them at
  // midnight would fail the check below.
  text = edit(text, midnight, "2023-12-31T23:59:60.000 7000 0 0 0 7.5 0\n" + midnight);
  const std::string path = dir.path("leap.oem");
  write_text(path, text);
  oem_cheby source;
  ASSERT_EQ(source.load(path.c_str()), CHEBY_OK) << source.message();
  // Exactly one warning, prefixed with the path and line of the 23:59:60 line.
  ASSERT_EQ(source.warnings().size(), 1u);
  const std::string prefix = path + ":" + std::to_string(line_of(text, "23:59:60")) + ": ";
  EXPECT_EQ(source.warnings()[0].rfind(prefix, 0), 0u) << source.warnings()[0];
  EXPECT_NE(source.warnings()[0].find("leap second"), std::string::npos);
  // Midnight is served from its own line, not the skipped one.
  double t = kT0, state[6], truth[6];
  ASSERT_EQ(source.get_state(&t, 0.0, CHEBY_POS, state), CHEBY_OK);
  m.orbit.state(kT0, truth);
  EXPECT_NEAR(state[0], truth[0], 1e-6);
}

// ---- Interpolation -------------------------------------------------------------

// States of a source at `times`.
std::vector<std::vector<double>> states_at(oem_cheby& source, const std::vector<double>& times) {
  std::vector<std::vector<double>> out;
  for (double t : times) {
    std::vector<double> s(6, 0.0);
    double asked = t;
    EXPECT_EQ(source.get_state(&asked, 0.0, CHEBY_POS_VEL, s.data()), CHEBY_OK);
    EXPECT_EQ(asked, t);
    out.push_back(s);
  }
  return out;
}

// A fresh source per call, so each text is loaded and sampled on its own.
std::vector<std::vector<double>> load_and_sample(const std::string& text,
                                                 const std::vector<double>& times) {
  TempDir dir;
  write_text(dir.path("i.oem"), text);
  oem_cheby source;
  EXPECT_EQ(source.load(dir.path("i.oem").c_str()), CHEBY_OK) << source.message();
  return states_at(source, times);
}

// Largest position and velocity differences from the orbit.
void worst_error(const kepler_orbit& orbit, const std::vector<double>& times,
                 const std::vector<std::vector<double>>& states, double* position,
                 double* velocity) {
  *position = *velocity = 0.0;
  for (size_t k = 0; k < times.size(); ++k) {
    double truth[6];
    orbit.state(times[k], truth);
    for (int i = 0; i < 3; ++i) {
      *position = std::max(*position, std::fabs(states[k][i] - truth[i]));
      *velocity = std::max(*velocity, std::fabs(states[k][3 + i] - truth[3 + i]));
    }
  }
}

// The 61 lines cover 0..3600 s, and sampling every 7.3 s falls mostly between lines. The empty row
// holds the source's default method to the same limits as degree 7.
TEST(OemInterpolation, EachMethodFollowsTheOrbit) {
  message m;
  m.lines = 61;
  std::vector<double> times;
  for (double t = kT0; t <= kT0 + 3600.0; t += 7.3) times.push_back(t);
  struct row {
    const char* meta;
    double position, velocity;  // km, km/s
  };
  // Degree 7 over 60 s steps of a low orbit: well below a millimetre; a
  // straight line between 60 s lines: the chord's sag, r (n 60 s)^2 / 8, about
  // 4 km.
  const row rows[] = {
      {"", 1e-6, 1e-8},
      {"INTERPOLATION = LAGRANGE\nINTERPOLATION_DEGREE = 7\n", 1e-6, 1e-8},
      {"INTERPOLATION = HERMITE\nINTERPOLATION_DEGREE = 7\n", 1e-6, 1e-8},
      {"INTERPOLATION = LINEAR\nINTERPOLATION_DEGREE = 1\n", 5.0, 1e-2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.meta);
    m.meta_extra = r.meta;
    double position = 0.0, velocity = 0.0;
    worst_error(m.orbit, times, load_and_sample(kvn(m), times), &position, &velocity);
    EXPECT_LT(position, r.position);
    EXPECT_LT(velocity, r.velocity);
  }
  // Linear is no better than it should be: the chord of a 60 s arc.
  m.meta_extra = rows[3].meta;
  double position = 0.0, velocity = 0.0;
  worst_error(m.orbit, times, load_and_sample(kvn(m), times), &position, &velocity);
  EXPECT_GT(position, 1.0);
}

// Velocities spoiled by half change nothing, bit for bit and velocities included, under Lagrange.
// Under Hermite they must move some component by more than 1e-3.
TEST(OemInterpolation, LagrangeIgnoresVelocitiesHermiteUsesThem) {
  std::vector<double> times;
  for (double t = kT0 + 10.0; t < kT0 + 600.0; t += 23.0) times.push_back(t);
  for (const char* method : {"LAGRANGE", "HERMITE"}) {
    SCOPED_TRACE(method);
    message m;
    m.meta_extra = std::string("INTERPOLATION = ") + method + "\nINTERPOLATION_DEGREE = 5\n";
    const auto honest = load_and_sample(kvn(m), times);
    m.velocity_scale = 1.5;
    const auto spoiled = load_and_sample(kvn(m), times);
    double largest = 0.0;
    for (size_t k = 0; k < times.size(); ++k) {
      for (int i = 0; i < 6; ++i) largest = std::max(largest, std::fabs(spoiled[k][i] - honest[k][i]));
    }
    if (std::string(method) == "LAGRANGE") {
      EXPECT_EQ(largest, 0.0);
    } else {
      EXPECT_GT(largest, 1e-3);
    }
  }
}

// Sampling exactly at the 11 data epochs, the interpolant must return the written positions. Their
// rounding to 9 decimals is at most 5e-10 from the truth.
TEST(OemInterpolation, LagrangeAndLinearReproduceTheFilesPositions) {
  message m;
  std::vector<double> times;
  for (int k = 0; k < m.lines; ++k) times.push_back(data_time(m, k));
  for (const char* meta : {"INTERPOLATION = LAGRANGE\nINTERPOLATION_DEGREE = 9\n",
                           "INTERPOLATION = LINEAR\nINTERPOLATION_DEGREE = 1\n"}) {
    SCOPED_TRACE(meta);
    m.meta_extra = meta;
    const auto states = load_and_sample(kvn(m), times);
    for (size_t k = 0; k < times.size(); ++k) {
      double truth[6];
      m.orbit.state(times[k], truth);
      // The file holds 9 decimals: the interpolant passes through them.
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(states[k][i], truth[i], 1e-9);
    }
  }
}

// Samples at the midpoints between 60 s lines, where interpolation error is largest. Degree 3 must
// be more than 100 times worse than degree 9.
TEST(OemInterpolation, DegreeIsObeyed) {
  const char* degrees[2] = {"3", "9"};
  double worst[2] = {0.0, 0.0};
  for (int k = 0; k < 2; ++k) {
    message m;
    m.lines = 31;
    m.meta_extra = std::string("INTERPOLATION = LAGRANGE\nINTERPOLATION_DEGREE = ") + degrees[k] + "\n";
    std::vector<double> times;
    for (double t = kT0 + 30.0; t < kT0 + 1800.0; t += 60.0) times.push_back(t);
    double velocity = 0.0;
    worst_error(m.orbit, times, load_and_sample(kvn(m), times), &worst[k], &velocity);
  }
  EXPECT_GT(worst[0], 100.0 * worst[1]);
}

// The same numbers in either form must give identical states, since the comparison is exact.
TEST(OemInterpolation, XmlAndKeyValueFormsServeTheSameStates) {
  message m;
  m.meta_extra = "INTERPOLATION = HERMITE\nINTERPOLATION_DEGREE = 5\n";
  std::vector<double> times;
  for (double t = kT0; t <= kT0 + 600.0; t += 17.0) times.push_back(t);
  const auto from_kvn = load_and_sample(kvn(m), times);
  m.meta_extra = "<INTERPOLATION>HERMITE</INTERPOLATION>\n"
                 "<INTERPOLATION_DEGREE>5</INTERPOLATION_DEGREE>\n";
  const auto from_xml = load_and_sample(xml(m), times);
  ASSERT_EQ(from_kvn.size(), from_xml.size());
  for (size_t k = 0; k < times.size(); ++k) EXPECT_EQ(from_kvn[k], from_xml[k]) << k;
}

// t = 100 s lies between the 60 s and 120 s lines, so the huge line enters the interpolation. A
// non-finite result must come back as no data.
TEST(OemInterpolation, OverflowIsNoState) {
  TempDir dir;
  message m;
  std::string text = kvn(m);
  // A finite line whose differences with its neighbours overflow a double.
  text = with_line(text, oem_epoch(kT0 + 120.0) + " ", "1e308 -1e308 1e308 0 0 0");
  write_text(dir.path("big.oem"), text);
  oem_cheby source;
  ASSERT_EQ(source.load(dir.path("big.oem").c_str()), CHEBY_OK) << source.message();
  double t = kT0 + 100.0, state[6] = {};
  EXPECT_EQ(source.get_state(&t, 0.0, CHEBY_POS_VEL, state), CHEBY_NO_DATA);
}

// ---- Spans and fitting -----------------------------------------------------------

TEST(OemSource, SegmentsUseableSpansAndNoExtrapolation) {
  TempDir dir;
  message first;
  // A useable span of 120..1200 s inside the data's 0..1200 s, plus accelerations and a covariance
  // block, so both kinds of extra lines sit inside a segment.
  first.lines = 21;  // 0..1200 s
  first.accelerations = true;
  first.data_extra = kCovariance;
  first.meta_extra = "USEABLE_START_TIME = " + oem_epoch(kT0 + 120.0) +
                     "\nUSEABLE_STOP_TIME = " + oem_epoch(kT0 + 1200.0) + "\n";
  // A gap of 600 s, then a segment from 1800 to 3000 s.
  message second = first;
  second.first = 1800.0;
  second.meta_extra.clear();
  second.data_extra.clear();
  // Only the first text's header is kept. The second message contributes its metadata and data
  // from META_START on, giving two segments of one object.
  const std::string text = kvn(first) + kvn(second).substr(kvn(second).find("META_START"));
  write_text(dir.path("two.oem"), text);
  oem_cheby source;
  ASSERT_EQ(source.load(dir.path("two.oem").c_str()), CHEBY_OK) << source.message();
  EXPECT_EQ(source.segment_count(), 2);
  EXPECT_EQ(source.version(), "2.0");
  EXPECT_EQ(source.object_name(), "SAT ONE");
  EXPECT_EQ(source.object_id(), "2024-001A");
  // first_time is the useable start, not the first data line at 0 s.
  EXPECT_DOUBLE_EQ(source.first_time(), kT0 + 120.0);
  EXPECT_DOUBLE_EQ(source.last_time(), kT0 + 3000.0);
  const std::vector<std::pair<double, double>> spans = {{kT0 + 120.0, kT0 + 1200.0},
                                                         {kT0 + 1800.0, kT0 + 3000.0}};
  EXPECT_EQ(source.spans(), spans);
  EXPECT_TRUE(source.covers(kT0 + 120.0, kT0 + 1200.0));
  // The 1200..1800 s gap breaks coverage.
  EXPECT_FALSE(source.covers(kT0 + 120.0, kT0 + 2000.0));
  struct probe {
    const char* what;
    double offset;
    cheby_error result;
  };
  // 119 s has data but lies before the useable start. 3000.5 s is past the last line, and no
  // extrapolation is done.
  const probe cases[] = {{"before the useable start", 119.0, CHEBY_NO_DATA},
                         {"at the useable start", 120.0, CHEBY_OK},
                         {"end of the first segment", 1200.0, CHEBY_OK},
                         {"in the gap", 1500.0, CHEBY_NO_DATA},
                         {"start of the second segment", 1800.0, CHEBY_OK},
                         {"last data line", 3000.0, CHEBY_OK},
                         {"past the last data line", 3000.5, CHEBY_NO_DATA},
                         {"long before", -86400.0, CHEBY_NO_DATA}};
  for (const probe& c : cases) {
    SCOPED_TRACE(c.what);
    double t = kT0 + c.offset;
    double state[6] = {};
    EXPECT_EQ(source.get_state(&t, 19.0, CHEBY_POS_VEL, state), c.result);
    if (c.result == CHEBY_OK) {
      double truth[6];
      // Both segments are written from the same orbit, so one truth checks all probes.
      first.orbit.state(t, truth);
      EXPECT_NEAR(state[0], truth[0], 1e-6);
    }
  }
}

TEST(OemSource, MissingFileCannotBeOpened) {
  TempDir dir;
  oem_cheby source;
  const std::string path = dir.path("missing.oem");
  EXPECT_EQ(source.load(path.c_str()), CHEBY_OPEN_ERROR);
  // An open failure names no line, only the path.
  EXPECT_EQ(source.message(), path + ": cannot be opened");
}

TEST(OemSource, FitFromAnOemFileFollowsTheOrbit) {
  TempDir dir;
  message m;
  // 181 lines at 60 s span exactly 3 h, the fit interval below.
  m.lines = 3 * 60 + 1;
  write_text(dir.path("fit.oem"), xml(m));
  oem_cheby source;
  ASSERT_EQ(source.load(dir.path("fit.oem").c_str()), CHEBY_OK) << source.message();
  char target[] = "OEMFIT";
  const int start = static_cast<int>(kT0);
  const int end = start + 3 * 3600;
  cheby_node* list = nullptr;
  // The fit starts and ends on the first and last data lines. The samples below test the result
  // against the orbit every 13.7 s.
  ASSERT_EQ(source.fit(target, start, end, 5, 20, 0.01 * kArcsec, 60, 0, &list), CHEBY_OK);
  double worst = 0.0;
  for (double t = start; t <= end; t += 13.7) {
    double state[6], truth[6];
    ASSERT_EQ(source.eval(target, CHEBY_POS, t, state), CHEBY_OK);
    m.orbit.state(t, truth);
    worst = std::max(worst, angle_between(state, truth));
  }
  EXPECT_LT(worst, 0.03 * kArcsec);
  // Past the file's span the source has nothing: the fit fails.
  EXPECT_EQ(source.fit(target, start, end + 60, 5, 20, 0.01 * kArcsec, 60, 0, nullptr),
            CHEBY_NO_DATA);
}

}  // namespace
