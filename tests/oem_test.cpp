// The OEM state source: reading well-formed messages of both versions,
// interpolation against a Keplerian truth, the useable span, refusals with
// file and line, and a fit from an OEM file.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sources/oem/oem_source.h"
#include "tests/kepler.h"
#include "tests/oem_support.h"
#include "tests/test_util.h"
#include "time/time_pkg.h"

namespace {

// 2024-01-01T00:00:00 in seconds from 1980.
double t2024() {
  double secs = 0.0;
  time_str_2_dbl("2024.001:00:00:00.000", &secs);
  return secs;
}

struct segment_spec {
  segment_spec(double first, double last) : start(first), stop(last) {}
  double start, stop;       // data span
  int spacing = 60;
  std::string extra_meta;   // lines added to the metadata
  bool accelerations = false;
  bool covariance = false;
};

std::string oem_text(const kepler_orbit& orbit, const std::vector<segment_spec>& segments,
                     const char* version = "2.0") {
  std::string out = std::string("CCSDS_OEM_VERS = ") + version + "\n";
  out += "COMMENT written by the OEM tests\nCREATION_DATE = 2024-01-01T00:00:00\n";
  out += "ORIGINATOR = TESTS\n\n";
  for (const segment_spec& seg : segments) {
    out += "META_START\nCOMMENT a segment\nOBJECT_NAME = SAT ONE\nOBJECT_ID = 2024-001A\n";
    out += "CENTER_NAME = EARTH\nREF_FRAME = EME2000\nTIME_SYSTEM = UTC\n";
    out += "START_TIME = " + oem_epoch(seg.start) + "\nSTOP_TIME = " + oem_epoch(seg.stop) + "\n";
    out += seg.extra_meta;
    out += "META_STOP\n\nCOMMENT data follow\n";
    for (double t = seg.start; t <= seg.stop; t += seg.spacing) {
      double s[6];
      orbit.state(t, s);
      char line[256];
      std::snprintf(line, sizeof line, "%s %.9f %.9f %.9f %.12f %.12f %.12f", oem_epoch(t).c_str(),
                    s[0], s[1], s[2], s[3], s[4], s[5]);
      out += line;
      if (seg.accelerations) out += " 0.001 -0.002 0.003";
      out += "\n";
    }
    if (seg.covariance) {
      out += "COVARIANCE_START\nEPOCH = " + oem_epoch(seg.start) +
             "\n1.0\n0.1 1.0\nCOVARIANCE_STOP\n";
    }
  }
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

kepler_orbit leo() {
  kepler_orbit orbit;
  orbit.a = 6900.0;
  orbit.e = 0.01;
  orbit.epoch = t2024();
  return orbit;
}

TEST(OemEpoch, FormsAgreeWithTheTimePackage) {
  double expected = 0.0;
  ASSERT_EQ(time_str_2_dbl("2024.060:12:34:56.789", &expected), 0);
  struct form {
    const char* text;
  };
  const form cases[] = {{"2024-02-29T12:34:56.789"}, {"2024-060T12:34:56.789"},
                        {"2024-02-29T12:34:56.789Z"}, {"2024-060T12:34:56.789000"}};
  for (const form& c : cases) {
    SCOPED_TRACE(c.text);
    double secs = 0.0;
    ASSERT_TRUE(oem_epoch_to_secs(c.text, &secs));
    EXPECT_NEAR(secs, expected, 1e-5);
  }
}

TEST(OemEpoch, JunkIsRefused) {
  const char* cases[] = {"2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-367T00:00:00",
                         "2024-01-01T24:00:00", "2024-01-01T00:60:00", "2024-01-01 00:00:00",
                         "2024-01-01T00:00:0",  "2024-01-01T00:00:00.1e3", "",
                         "2024-01-01T00:00:00ZZ"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    double secs = 17.0;
    EXPECT_FALSE(oem_epoch_to_secs(text, &secs));
    EXPECT_EQ(secs, 17.0);
  }
}

TEST(OemSource, InterpolatesBetweenDataLines) {
  TempDir dir;
  const kepler_orbit orbit = leo();
  const double t0 = t2024();
  write_text(dir.path("leo.oem"), oem_text(orbit, {{t0, t0 + 3600.0}}, "1.0"));
  oem_cheby source;
  ASSERT_EQ(source.load(dir.path("leo.oem").c_str()), CHEBY_OK) << source.message();
  EXPECT_EQ(source.version(), "1.0");
  EXPECT_EQ(source.object_name(), "SAT ONE");
  EXPECT_EQ(source.segment_count(), 1);
  EXPECT_DOUBLE_EQ(source.first_time(), t0);
  EXPECT_DOUBLE_EQ(source.last_time(), t0 + 3600.0);
  double worst_position = 0.0, worst_velocity = 0.0;
  for (double t = t0; t <= t0 + 3600.0; t += 7.3) {
    double state[6], truth[6];
    double asked = t;
    ASSERT_EQ(source.get_state(&asked, 19.0, CHEBY_POS_VEL, state), CHEBY_OK);
    EXPECT_EQ(asked, t);
    orbit.state(t, truth);
    for (int i = 0; i < 3; ++i) {
      worst_position = std::max(worst_position, std::fabs(state[i] - truth[i]));
      worst_velocity = std::max(worst_velocity, std::fabs(state[3 + i] - truth[3 + i]));
    }
  }
  // Degree 7 over 60 s steps of a low orbit: well below a millimetre.
  EXPECT_LT(worst_position, 1e-6);
  EXPECT_LT(worst_velocity, 1e-8);
}

TEST(OemSource, InterpolationDegreeIsObeyed) {
  TempDir dir;
  const kepler_orbit orbit = leo();
  const double t0 = t2024();
  double worst[2] = {0.0, 0.0};
  const char* degrees[2] = {"3", "9"};
  for (int k = 0; k < 2; ++k) {
    segment_spec seg{t0, t0 + 1800.0};
    seg.extra_meta = std::string("INTERPOLATION = HERMITE\nINTERPOLATION_DEGREE = ") + degrees[k] + "\n";
    write_text(dir.path("deg.oem"), oem_text(orbit, {seg}));
    oem_cheby source;
    ASSERT_EQ(source.load(dir.path("deg.oem").c_str()), CHEBY_OK) << source.message();
    for (double t = t0 + 30.0; t < t0 + 1800.0; t += 60.0) {
      double state[6], truth[6];
      ASSERT_EQ(source.get_state(&t, 0.0, CHEBY_POS, state), CHEBY_OK);
      orbit.state(t, truth);
      worst[k] = std::max(worst[k], angle_between(state, truth));
    }
  }
  EXPECT_GT(worst[0], 100.0 * worst[1]);
}

TEST(OemSource, SegmentsUseableSpansAndNoExtrapolation) {
  TempDir dir;
  const kepler_orbit orbit = leo();
  const double t0 = t2024();
  segment_spec first{t0, t0 + 1200.0};
  first.accelerations = true;
  first.covariance = true;
  first.extra_meta = "USEABLE_START_TIME = " + oem_epoch(t0 + 120.0) + "\n";
  // A gap of 600 s, then a segment whose useable stop lies past its data.
  segment_spec second{t0 + 1800.0, t0 + 3000.0};
  second.extra_meta = "USEABLE_STOP_TIME = " + oem_epoch(t0 + 3000.0) + "\n";
  write_text(dir.path("two.oem"), oem_text(orbit, {first, second}));
  oem_cheby source;
  ASSERT_EQ(source.load(dir.path("two.oem").c_str()), CHEBY_OK) << source.message();
  EXPECT_EQ(source.segment_count(), 2);
  EXPECT_DOUBLE_EQ(source.first_time(), t0 + 120.0);
  EXPECT_DOUBLE_EQ(source.last_time(), t0 + 3000.0);
  EXPECT_TRUE(source.covers(t0 + 120.0, t0 + 1200.0));
  EXPECT_FALSE(source.covers(t0 + 120.0, t0 + 2000.0));
  struct probe {
    const char* what;
    double offset;
    cheby_error result;
  };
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
    double t = t0 + c.offset;
    double state[6] = {};
    EXPECT_EQ(source.get_state(&t, 19.0, CHEBY_POS_VEL, state), c.result);
    if (c.result == CHEBY_OK) {
      double truth[6];
      orbit.state(t, truth);
      EXPECT_NEAR(state[0], truth[0], 1e-6);
    }
  }
}

TEST(OemSource, MalformedFilesNameTheLine) {
  const kepler_orbit orbit = leo();
  const double t0 = t2024();
  const std::string good = oem_text(orbit, {{t0, t0 + 600.0}});
  // Lines of the good text: 1 version, 2 comment, 3 date, 4 originator,
  // 5 blank, 6 META_START, 7 comment, 8 OBJECT_NAME, 9 OBJECT_ID,
  // 10 CENTER_NAME, 11 REF_FRAME, 12 TIME_SYSTEM, 13 START_TIME,
  // 14 STOP_TIME, 15 META_STOP, 16 blank, 17 comment, 18.. data every 60 s.
  auto replace_line = [&](int number, const std::string& text) {
    std::string out;
    int n = 0;
    size_t pos = 0;
    while (pos < good.size()) {
      const size_t next = good.find('\n', pos);
      ++n;
      out += (n == number ? text : good.substr(pos, next - pos)) + "\n";
      pos = next + 1;
    }
    return out;
  };
  auto drop_line = [&](int number) { return replace_line(number, ""); };
  struct bad {
    const char* what;
    std::string text;
    int line;
    const char* says;
  };
  const bad cases[] = {
      {"no version", drop_line(1), 3, "CCSDS_OEM_VERS"},
      {"version 3.0", replace_line(1, "CCSDS_OEM_VERS = 3.0"), 1, "not supported"},
      {"TIME_SYSTEM TAI", replace_line(12, "TIME_SYSTEM = TAI"), 15, "TIME_SYSTEM TAI"},
      {"metadata without '='", replace_line(11, "REF_FRAME EME2000"), 11, "malformed"},
      {"unknown metadata keyword", replace_line(11, "FRAME = EME2000"), 11, "FRAME"},
      {"missing OBJECT_ID", replace_line(9, "COMMENT no id"), 15, "OBJECT_ID"},
      {"data line of 5 numbers", replace_line(19, oem_epoch(t0 + 60.0) + " 1 2 3 4 5"), 19,
       "6 or 9"},
      {"number that is not one", replace_line(19, oem_epoch(t0 + 60.0) + " 1 2 3 4 5 x6"), 19,
       "x6"},
      {"bad epoch", replace_line(19, "2024-01-01X00:01:00 1 2 3 4 5 6"), 19, "epoch"},
      {"epochs going back", replace_line(20, oem_epoch(t0 + 30.0) + " 1 2 3 4 5 6"), 20,
       "increase"},
      {"epoch past STOP_TIME", replace_line(14, "STOP_TIME = " + oem_epoch(t0 + 300.0)), 24,
       "outside"},
      {"metadata not closed", replace_line(15, "COMMENT no stop"), 18, "malformed metadata"},
      {"file ends in metadata", good.substr(0, good.find("META_STOP")), 14, "META_STOP"},
      {"one data line", good.substr(0, good.find(oem_epoch(t0 + 60.0))), 6, "fewer than two"},
  };
  TempDir dir;
  for (const bad& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("bad.oem");
    write_text(path, c.text);
    oem_cheby source;
    ASSERT_EQ(source.load(path.c_str()), CHEBY_READ_ERROR);
    const std::string prefix = path + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(source.message().rfind(prefix, 0), 0u) << source.message();
    EXPECT_NE(source.message().find(c.says), std::string::npos) << source.message();
    double t = t0 + 60.0;
    double state[6];
    EXPECT_EQ(source.get_state(&t, 0.0, CHEBY_POS, state), CHEBY_NO_DATA);
  }
}

TEST(OemSource, SegmentsMustDescribeOneObject) {
  TempDir dir;
  const kepler_orbit orbit = leo();
  const double t0 = t2024();
  std::string text = oem_text(orbit, {{t0, t0 + 600.0}, {t0 + 600.0, t0 + 1200.0}});
  const size_t second = text.find("OBJECT_NAME = SAT ONE", text.find("META_STOP"));
  text.replace(second, 21, "OBJECT_NAME = SAT TWO");
  write_text(dir.path("two.oem"), text);
  oem_cheby source;
  EXPECT_EQ(source.load(dir.path("two.oem").c_str()), CHEBY_READ_ERROR);
  EXPECT_NE(source.message().find("another object"), std::string::npos) << source.message();
}

TEST(OemSource, MissingFileCannotBeOpened) {
  TempDir dir;
  oem_cheby source;
  const std::string path = dir.path("missing.oem");
  EXPECT_EQ(source.load(path.c_str()), CHEBY_OPEN_ERROR);
  EXPECT_EQ(source.message(), path + ": cannot be opened");
}

TEST(OemSource, FitFromAnOemFileFollowsTheOrbit) {
  TempDir dir;
  const kepler_orbit orbit = leo();
  const double t0 = t2024();
  write_text(dir.path("fit.oem"), oem_text(orbit, {{t0, t0 + 3 * 3600.0}}));
  oem_cheby source;
  ASSERT_EQ(source.load(dir.path("fit.oem").c_str()), CHEBY_OK) << source.message();
  char target[] = "OEMFIT";
  const int start = static_cast<int>(t0);
  const int end = start + 3 * 3600;
  cheby_node* list = nullptr;
  ASSERT_EQ(source.fit(target, start, end, 5, 20, 0.01 * kArcsec, 60, 0, &list), CHEBY_OK);
  double worst = 0.0;
  for (double t = start; t <= end; t += 13.7) {
    double state[6], truth[6];
    ASSERT_EQ(source.eval(target, CHEBY_POS, t, state), CHEBY_OK);
    orbit.state(t, truth);
    worst = std::max(worst, angle_between(state, truth));
  }
  EXPECT_LT(worst, 0.03 * kArcsec);
  // Past the file's span the source has nothing: the fit fails.
  EXPECT_EQ(source.fit(target, start, end + 60, 5, 20, 0.01 * kArcsec, 60, 0, nullptr),
            CHEBY_NO_DATA);
}

}  // namespace
