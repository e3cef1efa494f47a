// cheby-orbit as a user runs it: the file it writes holds contiguous nodes
// of the asked degree over the asked span, and its series follow the
// Keplerian orbit the tool describes, evaluated here independently of the
// tool; bad arguments are refused without a file.
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "polynomial/mt_cheby.h"
#include "tests/kepler.h"
#include "tests/test_util.h"

namespace {

// The orbit cheby-orbit documents: a = 7000 km, e = 0.05, i = 51.6 deg,
// node 30 deg, perigee 45 deg, at perigee at 1388534400 s from 1980.
kepler_orbit demo_orbit() {
  kepler_orbit orbit;
  orbit.a = 7000.0;
  orbit.e = 0.05;
  orbit.i = 51.6 * M_PI / 180.0;
  orbit.raan = 30.0 * M_PI / 180.0;
  orbit.argp = 45.0 * M_PI / 180.0;
  orbit.m0 = 0.0;
  orbit.epoch = 1388534400.0;
  return orbit;
}

// Exit status of the tool run with args (a shell word list).
int run_orbit(const std::string& args) {
  const std::string command = std::string(CHEBY_ORBIT_PATH) + " " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct file_contents {
  cheby_error code = CHEBY_OK;
  char target[CHEBY_TARGET_NAME_LEN + 1] = "";
  char text[CHEBY_TEXT_LEN + 1] = "";
  int start = 0, end = 0;
  cheby_node* list = nullptr;
  ~file_contents() { mt_cheby::free(&list); }
};

void read_file(const std::string& path, file_contents* f) {
  std::string name = path;
  f->code = mt_cheby::file(CHEBY_READ, &name[0], f->target, f->text, &f->start, &f->end, &f->list);
}

TEST(ChebyOrbit, SeriesFollowTheOrbit) {
  TempDir dir;
  struct row {
    const char* what;
    std::string args;
    const char* target;
    int start, end, node, degree;
  };
  const row rows[] = {
      {"defaults", "", "DEMOSAT", 1388534400, 1388620800, 600, 12},
      {"a span that does not divide into nodes", "LEO 1388534400 1388538000 500 14", "LEO",
       1388534400, 1388538000, 500, 14},
  };
  std::mt19937 random(7);
  const kepler_orbit orbit = demo_orbit();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir.path("orbit.poly");
    ASSERT_EQ(run_orbit(path + " " + r.args), 0);
    file_contents f;
    read_file(path, &f);
    ASSERT_EQ(f.code, CHEBY_OK);
    EXPECT_STREQ(f.target, r.target);
    EXPECT_EQ(f.start, r.start);
    EXPECT_EQ(f.end, r.end);
    // Nodes in time order, each r.node long but the last, meeting end to end.
    int expected_start = r.start, count = 0;
    for (const cheby_node* n = f.list; n != nullptr; n = n->next, ++count) {
      EXPECT_EQ(n->start_time, expected_start);
      EXPECT_EQ(n->end_time, std::min(expected_start + r.node, r.end));
      EXPECT_EQ(n->degree, r.degree);
      expected_start = n->end_time;
    }
    EXPECT_EQ(expected_start, r.end);
    EXPECT_EQ(count, (r.end - r.start + r.node - 1) / r.node);

    std::uniform_real_distribution<double> when(r.start, r.end);
    double worst = 0.0;
    for (int k = 0; k < 500; ++k) {
      const double t = when(random);
      const cheby_node* n = f.list;
      while (n != nullptr && !(n->start_time <= t && t <= n->end_time)) n = n->next;
      ASSERT_NE(n, nullptr);
      // The direct sum c0/2 + sum ck Tk(x), Tk(x) = cos(k acos x).
      const double x = (2.0 * t - n->start_time - n->end_time) / (n->end_time - n->start_time);
      double want[6];
      orbit.state(t, want);
      for (int i = 0; i < 3; ++i) {
        double got = 0.5 * n->coef[i][0];
        for (int c = 1; c <= n->degree; ++c) got += n->coef[i][c] * std::cos(c * std::acos(x));
        worst = std::max(worst, std::fabs(got - want[i]));
      }
    }
    // The tool promises a millimetre at its checkpoints; anywhere else the
    // interpolant stays within two.
    EXPECT_LT(worst, 2e-6);
  }
}

TEST(ChebyOrbit, BadArgumentsWriteNothing) {
  TempDir dir;
  const std::string path = dir.path("bad.poly");
  const char* const cases[] = {
      "START_ONLY 1388534400",            // START without END
      "T 1388538000 1388534400",          // END before START
      "T 1388534400 1388538000 0",        // nodes of 0 s
      "T 1388534400 1388538000 600 26",   // degree above 25
      "SIXTEEN_CHARS_XX",                 // target over 15 characters
      "T 1388534400 1388538000x",         // not a number
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run_orbit(path + " " + args), 2);
    EXPECT_FALSE(std::ifstream(path).good());
  }
}

}  // namespace
